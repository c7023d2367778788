#pragma once
// Internal to the key service's source files: the key state it holds and the
// helpers its operations share.

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "encryption/aes_gcm_encryptor.h"
#include "services/keys/encryption_key_service.h"

namespace corvane {

struct EncryptionKeyService::HeldKeys {
  std::optional<SecretBytes> activeDek;
  std::shared_ptr<AesGcmEncryptor> encryptor;
  std::optional<KdfParams> kdfParams;
  std::optional<Bytes> wrappedDek;
  std::optional<SecretBytes> previousDek;
  std::optional<Bytes> previousWrappedDek;
  std::optional<std::string> rotationStartedAt;
};

namespace key_service_detail {

inline std::shared_ptr<AesGcmEncryptor> makeEncryptor(ByteSpan key) { return createAesGcmEncryptor(key); }

// One diagnostic line on standard error; never carries key bytes.
inline void diagnostic(const std::string& line) { std::cerr << line << std::endl; }

// Decrypts a blob under `encryptor`, or nothing when it does not open (wrong
// key, altered bytes, wrong length).
inline std::optional<SecretBytes> tryDecrypt(AesGcmEncryptor& encryptor, ByteSpan blob) {
  try {
    return SecretBytes(encryptor.decrypt(blob));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A fresh v2 verifier: the wrapped key and a check blob of 32 random bytes,
// both under the KEK.
inline Bytes buildV2Verifier(AesGcmEncryptor& kek, ByteSpan wrappedDek) {
  SecretBytes check(randomBytes(32));
  Bytes checkBlob = kek.encrypt(check.span());
  return packV2Verifier(wrappedDek, checkBlob);
}

}  // namespace key_service_detail
}  // namespace corvane
