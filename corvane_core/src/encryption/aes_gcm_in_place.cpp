/*
 * Chooses the way to decrypt in place by the encryptor's dynamic type.
 */
#include "encryption/aes_gcm_in_place.h"

#include <algorithm>

#include "encryption/aes_gcm_portable.h"

namespace corvane {

std::span<std::uint8_t> decryptInPlace(AesGcmEncryptor& encryptor, std::span<std::uint8_t> blob) {
  if (auto* portable = dynamic_cast<PortableAesGcmEncryptor*>(&encryptor)) return portable->decryptInPlace(blob);
  // Throws on a bad tag before the copy below, so the blob then still holds its ciphertext.
  Bytes plaintext = encryptor.decrypt(blob);
  const std::span<std::uint8_t> out = blob.subspan(AesGcmEncryptor::kIvSize, plaintext.size());
  std::copy(plaintext.begin(), plaintext.end(), out.begin());
  secureZero(plaintext);
  return out;
}

}  // namespace corvane
