// CredentialCrypto: the stored form of a provider key and every way a stored
// form can be refused.

#include "ai_adapters/credential_crypto.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/base64.h"
#include "common/errors.h"

namespace corvane {
namespace {

Bytes key(std::uint8_t fill) { return Bytes(32, fill); }

TEST(CredentialCrypto, EncryptsToFreshBase64BlobsThatDecryptBack) {
  CredentialCrypto crypto(key(7));
  // Sizes count bytes, not characters: the Cyrillic sample is 12 bytes long.
  for (const std::string& secret : {std::string(), std::string("pc-abc123"), std::string("ключ-✓"), std::string(100, 'k')}) {
    std::string a = crypto.encryptSecret(secret), b = crypto.encryptSecret(secret);
    EXPECT_NE(a, b);
    // For the 9-byte "pc-abc123" the blob is 9 + 28 = 37 bytes, and its padded base64 is 4 * ((37
    // + 2) / 3) = 52 characters.
    const std::size_t blob = secret.size() + 28;
    EXPECT_EQ(a.size(), 4 * ((blob + 2) / 3));
    EXPECT_EQ(base64Decode(a).size(), blob);
    EXPECT_EQ(crypto.decryptSecret(a), secret);
    EXPECT_EQ(crypto.decryptSecret(b), secret);
  }
}

TEST(CredentialCrypto, RefusesWrongKeysAndDamagedText) {
  CredentialCrypto crypto(key(7));
  const std::string stored = crypto.encryptSecret("pc-abc123");
  EXPECT_ANY_THROW(CredentialCrypto(key(8)).decryptSecret(stored));
  EXPECT_THROW(crypto.decryptSecret("not base64!"), FormatError);
  // One byte less than the 12-byte IV and 16-byte tag need together.
  EXPECT_THROW(crypto.decryptSecret(base64Encode(Bytes(27, 1))), InvalidArgumentError);
  Bytes blob = base64Decode(stored);
  // Index 14 lies past the IV, in the third ciphertext byte, so the blob keeps its length and only
  // authentication can refuse it.
  blob[14] ^= 1;
  EXPECT_ANY_THROW(crypto.decryptSecret(base64Encode(blob)));

  // Authenticated bytes that are not UTF-8.
  auto encryptor = createAesGcmEncryptor(key(7));
  // C3 announces one continuation byte, but 28 lacks the leading 10 bits; the matching key lets
  // the blob open, leaving the refusal to the UTF-8 check.
  EXPECT_THROW(crypto.decryptSecret(base64Encode(encryptor->encrypt(Bytes{0xC3, 0x28}))), FormatError);

  try {
    CredentialCrypto bad(Bytes(31, 1));
    FAIL();
  } catch (const InvalidArgumentError& e) {
    EXPECT_STREQ(e.what(), "Key must be 32 bytes (256 bits)");
  }
}

}  // namespace
}  // namespace corvane
