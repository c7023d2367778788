#pragma once
// AES-256-GCM over whole byte arrays. Every blob any encryptor writes or reads
// is: a 12-byte random IV, the ciphertext (as long as the plaintext), and the
// 16-byte tag; no additional authenticated data, no version or key id.
//
// An encryptor is used by one thread at a time. Each holds its own copy of the
// 32-byte key (zeroed when it is disposed or destroyed), so a caller that wipes
// its key array does not change an encryptor it handed out. Threads never share
// an encryptor: a worker builds its own from keyBytes().
//
// After dispose() the key copy is gone: encrypt, decrypt and keyBytes raise a
// StateError instead of working under a wiped key.

#include <memory>
#include <optional>
#include <string>

#include "common/bytes.h"

namespace corvane {

class AesGcmEncryptor {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kIvSize = 12;
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kOverhead = kIvSize + kTagSize;
  // GCM with a 96-bit IV can encrypt at most 2^32 - 2 blocks under one IV;
  // a longer plaintext is an InvalidArgumentError rather than a reused
  // keystream.
  static constexpr std::uint64_t kMaxPlaintextSize = (std::uint64_t{1} << 36) - 32;

  virtual ~AesGcmEncryptor() = default;
  // Encrypts under a fresh IV from generateIv(). Any length up to
  // kMaxPlaintextSize, also zero.
  virtual Bytes encrypt(ByteSpan plaintext) = 0;
  // A blob shorter than 28 bytes: InvalidArgumentError "Data too short to
  // contain IV and auth tag". A tag that does not verify raises and returns
  // nothing: no unauthenticated plaintext ever leaves this call (a StateError;
  // the portable and native encryptors word it differently).
  virtual Bytes decrypt(ByteSpan blob) = 0;
  // The 32-byte key, to hand to a worker that builds its own encryptor.
  virtual Bytes keyBytes() const = 0;
  // Zeroes the key copy and releases native memory and key handles; harmless
  // when repeated. The destructor does the same.
  virtual void dispose() = 0;

  // 12 bytes from the operating system's secure random source.
  static Bytes generateIv();
};

// The factory: a key that is not 32 bytes is an InvalidArgumentError "Key must
// be 32 bytes (256 bits)". Returns the native encryptor when this thread's
// native backend works, else the portable one (the first native failure on a
// thread switches that thread to the portable one for good).
std::unique_ptr<AesGcmEncryptor> createAesGcmEncryptor(ByteSpan key);

// The native encryptor for the key, or nothing (see createAesGcmEncryptor).
// A key that is not 32 bytes is the same InvalidArgumentError as the
// factory's; it does not count as a native failure.
std::unique_ptr<AesGcmEncryptor> tryCreateNative(ByteSpan key);

// "native=bcrypt-windows (candidate)" while this thread's native backend is
// not disabled, else "native=unavailable (<reason>)".
std::string nativeStatus();

}  // namespace corvane
