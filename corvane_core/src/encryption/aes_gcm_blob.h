#pragma once
// Checks and messages shared by the AES-GCM implementations of this folder, so
// that both raise the same errors for the same bad input. Internal to the
// encryption folder.

#include "common/errors.h"
#include "encryption/aes_gcm_encryptor.h"

namespace corvane::aes_gcm {

inline void requireKeySize(ByteSpan key) {
  if (key.size() != AesGcmEncryptor::kKeySize) throw InvalidArgumentError("Key must be 32 bytes (256 bits)");
}

inline void requireBlobSize(ByteSpan blob) {
  if (blob.size() < AesGcmEncryptor::kOverhead) {
    throw InvalidArgumentError("Data too short to contain IV and auth tag");
  }
}

inline void requireIvSize(ByteSpan iv) {
  if (iv.size() != AesGcmEncryptor::kIvSize) throw InvalidArgumentError("iv", "IV must be 12 bytes");
}

inline void requirePlaintextLimit(std::uint64_t size) {
  if (size > AesGcmEncryptor::kMaxPlaintextSize) {
    throw InvalidArgumentError("plaintext", "Too long for one AES-GCM message", std::to_string(size));
  }
}

// The three parts of a blob already checked by requireBlobSize.
struct BlobParts {
  ByteSpan iv;
  ByteSpan ciphertext;
  ByteSpan tag;
};

inline BlobParts splitBlob(ByteSpan blob) {
  const std::size_t n = blob.size() - AesGcmEncryptor::kOverhead;
  return {blob.first(AesGcmEncryptor::kIvSize), blob.subspan(AesGcmEncryptor::kIvSize, n),
          blob.last(AesGcmEncryptor::kTagSize)};
}

}  // namespace corvane::aes_gcm
