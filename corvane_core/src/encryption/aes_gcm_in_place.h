#pragma once
// Decrypting a blob where it lies: the plaintext replaces the ciphertext
// (after the 12-byte IV, before the 16-byte tag) in the caller's buffer, so a
// reader that keeps one buffer for blob after blob allocates nothing per
// blob. The portable encryptor decrypts over its input; any other encryptor
// decrypts into a buffer of its own, which is copied back and wiped.
//
// Raises as AesGcmEncryptor::decrypt() does. When the tag does not verify, no
// unauthenticated plaintext stays in the buffer: what was written is wiped
// (or the ciphertext was never overwritten). Same threads as the encryptor.

#include <cstdint>
#include <span>

#include "encryption/aes_gcm_encryptor.h"

namespace corvane {

// The plaintext, a view of `blob`.
std::span<std::uint8_t> decryptInPlace(AesGcmEncryptor& encryptor, std::span<std::uint8_t> blob);

}  // namespace corvane
