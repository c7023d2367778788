#pragma once
// PortableAesGcmEncryptor: AES-256-GCM in software (Nettle), the fallback of
// the factory wherever the native backend is unavailable. Produces and reads
// the same blobs as the native encryptor.
//
// One thread at a time. Each call sets up its own cipher state (one AES key
// schedule, about a microsecond) and allocates its result (decryptInPlace()
// writes over its input instead); the key schedule
// is wiped when the call ends. The 32-byte key copy is wiped on dispose() and
// in the destructor.

#include <array>
#include <span>

#include "encryption/aes_gcm_encryptor.h"

namespace corvane {

class PortableAesGcmEncryptor final : public AesGcmEncryptor {
 public:
  // InvalidArgumentError "Key must be 32 bytes (256 bits)" for any other size.
  explicit PortableAesGcmEncryptor(ByteSpan key);
  ~PortableAesGcmEncryptor() override;
  PortableAesGcmEncryptor(const PortableAesGcmEncryptor&) = delete;
  PortableAesGcmEncryptor& operator=(const PortableAesGcmEncryptor&) = delete;

  Bytes encrypt(ByteSpan plaintext) override;
  // A tag that does not verify: StateError "AES-GCM authentication failed".
  Bytes decrypt(ByteSpan blob) override;
  // decrypt() over the blob's own ciphertext, with no buffer of its own
  // (aes_gcm_in_place.h); the plaintext written is wiped when the tag fails.
  std::span<std::uint8_t> decryptInPlace(std::span<std::uint8_t> blob);
  Bytes keyBytes() const override;
  void dispose() override;

  // Tests only (known-answer vectors): encrypts under the given 12-byte IV.
  // Production code calls encrypt(), which never reuses an IV.
  Bytes encryptWithIvForTesting(ByteSpan iv, ByteSpan plaintext) { return seal(iv, plaintext); }

 private:
  Bytes seal(ByteSpan iv, ByteSpan plaintext);
  void requireLive() const;

  std::array<std::uint8_t, kKeySize> key_{};
  bool disposed_ = false;
};

}  // namespace corvane
