/*
 * Turns a secret string into storable text and back. Both directions go through the one encryptor
 * the object holds, whichever constructor supplied it, and work on a byte copy that is zeroed
 * after use. Decryption runs base64 decoding, then opening the blob, then a UTF-8 check, so each
 * step sees only what the previous one accepted.
 */
#include "ai_adapters/credential_crypto.h"

#include "common/base64.h"
#include "common/errors.h"

namespace corvane {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(const Bytes& b) {
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so a sequence cut short by the end is refused
    // before the loop reads past it.
    if (i + n >= b.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    static const std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Indexed by continuation count: C0 80 decodes to 0, below kMin[1] = 0x80, so it is overlong.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

CredentialCrypto::CredentialCrypto(ByteSpan deviceKey) : encryptor_(createAesGcmEncryptor(deviceKey)) {}

CredentialCrypto::CredentialCrypto(std::unique_ptr<AesGcmEncryptor> encryptor) : encryptor_(std::move(encryptor)) {}

std::string CredentialCrypto::encryptSecret(const std::string& plainText) {
  Bytes plain = toBytes(plainText);
  Bytes blob = encryptor_->encrypt(plain);
  secureZero(plain);
  return base64Encode(blob);
}

std::string CredentialCrypto::decryptSecret(const std::string& encrypted) {
  std::optional<Bytes> blob = tryBase64Decode(encrypted);
  if (!blob) throw FormatError("Encrypted credential is not valid base64");
  Bytes plain = encryptor_->decrypt(*blob);
  if (!validUtf8(plain)) {
    // The throw skips the wipe further down, so this path needs its own.
    secureZero(plain);
    throw FormatError("Decrypted credential is not valid UTF-8");
  }
  std::string out = toString(plain);
  secureZero(plain);
  return out;
}

}  // namespace corvane
