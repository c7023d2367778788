#pragma once
// AES-256-GCM blobs written and read a piece at a time, for content too large
// to hold whole (a file stored as one chunk can be gigabytes). The bytes are
// exactly those of AesGcmEncryptor's blob: a 12-byte IV, the ciphertext, the
// 16-byte tag; either side can read what the other wrote.
//
// Reading a blob as a stream hands out plaintext before the tag is checked:
// the caller must treat everything it got as unauthenticated until finish()
// returns (write it to a temporary file, rename only afterwards).
//
// One object serves one blob on one thread. The key is copied into the
// cipher context only; the context is wiped when the object is destroyed.

#include <cstdint>

#include "common/bytes.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace corvane {

class AesGcmStreamEncryptor {
 public:
  // A key that is not 32 bytes: InvalidArgumentError "Key must be 32 bytes
  // (256 bits)". The IV is drawn fresh from the secure random source.
  explicit AesGcmStreamEncryptor(ByteSpan key);
  ~AesGcmStreamEncryptor();
  AesGcmStreamEncryptor(const AesGcmStreamEncryptor&) = delete;
  AesGcmStreamEncryptor& operator=(const AesGcmStreamEncryptor&) = delete;

  // The blob's first 12 bytes.
  const Bytes& iv() const { return iv_; }
  // Encrypts the next piece into `out`, which holds at least `in.size()`
  // bytes (it may be `in.data()` itself). More than kMaxPlaintextSize bytes in
  // all: InvalidArgumentError.
  void update(ByteSpan in, std::uint8_t* out);
  // The blob's last 16 bytes; no update afterwards (StateError).
  Bytes finish();
  // Starts the next blob under the same key with a fresh IV, at any point
  // of the current one (which is abandoned). Keeps the key schedule: many
  // small blobs cost one context instead of one each.
  void restart();

 private:
  EVP_CIPHER_CTX* ctx_;
  Bytes iv_;
  std::uint64_t total_ = 0;
  bool finished_ = false;
};

class AesGcmStreamDecryptor {
 public:
  // `iv` is the blob's first 12 bytes (InvalidArgumentError otherwise).
  AesGcmStreamDecryptor(ByteSpan key, ByteSpan iv);
  ~AesGcmStreamDecryptor();
  AesGcmStreamDecryptor(const AesGcmStreamDecryptor&) = delete;
  AesGcmStreamDecryptor& operator=(const AesGcmStreamDecryptor&) = delete;

  // Decrypts the next piece of ciphertext into `out` (at least `in.size()`
  // bytes; may be `in.data()`). Not yet authenticated.
  void update(ByteSpan in, std::uint8_t* out);
  // Checks the blob's last 16 bytes: StateError "AES-GCM authentication
  // failed" when they do not verify (wrong key, altered or cut blob).
  void finish(ByteSpan tag);

 private:
  EVP_CIPHER_CTX* ctx_;
  bool finished_ = false;
};

}  // namespace corvane
