#pragma once
// CredentialCrypto: a provider's API key encrypted on this device under the
// device key (32 bytes) before it is stored with the account. The stored
// text is standard base64 (with "=" padding) of one AES-256-GCM blob: a
// 12-byte random IV, the ciphertext of the key's UTF-8 bytes and a 16-byte
// tag, no associated data; a key of n bytes gives n + 28 bytes. Two
// encryptions of one key differ.
//
// One instance per caller and thread (it holds an encryptor). Cheap.

#include <memory>
#include <string>

#include "common/bytes.h"
#include "encryption/aes_gcm_encryptor.h"

namespace corvane {

class CredentialCrypto {
 public:
  // A key that is not 32 bytes: InvalidArgumentError "Key must be 32 bytes (256 bits)".
  explicit CredentialCrypto(ByteSpan deviceKey);
  // Over an encryptor of the caller's (one that also opens blobs of earlier
  // keys, for one).
  explicit CredentialCrypto(std::unique_ptr<AesGcmEncryptor> encryptor);

  std::string encryptSecret(const std::string& plainText);
  // Raises for text that is not base64 (FormatError), a blob shorter than
  // 28 bytes (InvalidArgumentError), one that does not authenticate under
  // the device key, and plain bytes that are not UTF-8 (FormatError).
  std::string decryptSecret(const std::string& encrypted);

 private:
  std::unique_ptr<AesGcmEncryptor> encryptor_;
};

}  // namespace corvane
