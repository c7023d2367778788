/*
 * Checks the text helpers against fixed byte strings and against the JSON library, and then checks
 * that an encrypted manifest envelope decrypts to the text it was given. The expected JSON comes
 * from dump(), so appendJsonString is held to that library's exact output. The envelope test
 * decrypts with an encryptor made from the same key it passed in.
 */
#include "services/backup/utf8_text.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "encryption/aes_gcm_encryptor.h"
#include "models/json_reading.h"
#include "services/backup/file_manifest.h"

namespace corvane {
namespace {

TEST(Utf8TextTest, ValidityAndEscapes) {
  struct Case {
    std::string text;
    bool valid;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"plain/ascii.txt", true, "plain/ascii.txt"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"back\\slash", true, "back\\\\slash"},
      {"caf\xE9", false, "caf\\xE9"},                      // Latin-1
      {"\xC0\xAF", false, "\\xC0\\xAF"},                    // overlong "/"
      {"\xE0\x80\xAF", false, "\\xE0\\x80\\xAF"},           // overlong, three bytes
      {"\xED\xA0\x80", false, "\\xED\\xA0\\x80"},           // surrogate half
      {"\xF4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
      {"a\xC3", false, "a\\xC3"},                           // cut short
      {"\x80x", false, "\\x80x"},                           // lone continuation byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.escaped;
    EXPECT_EQ(escapeInvalidUtf8(c.text), c.escaped);
    // The escaped form must itself be valid, whether or not the input was.
    EXPECT_TRUE(isValidUtf8(escapeInvalidUtf8(c.text)));
    EXPECT_EQ(displayName(c.text), c.valid ? c.text : c.escaped);
  }
}

TEST(Utf8TextTest, JsonStringsAreWrittenAsTheJsonLibraryWritesThem) {
  std::vector<std::string> texts = {"", "plain", "quote\" back\\ slash/", "caf\xC3\xA9 \xF0\x9F\x98\x80", "\x7F"};
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  texts.push_back(controls);
  for (const std::string& t : texts) {
    std::string out;
    appendJsonString(out, t);
    EXPECT_EQ(out, Json(t).dump());
  }
}

TEST(Utf8TextTest, EncryptedEnvelopeCarriesTheTextForEveryLength) {
  const Bytes key(32, 9);
  auto encryptor = createAesGcmEncryptor(key);
  const KdfParams params = KdfParams::owasp2024Default(Bytes(16, 1));
  // The lengths 0, 1, 2 and 7 leave different remainders when divided by three, the group size of
  // base64.
  for (const std::string& text : {std::string(), std::string("{"), std::string("{}"), std::string("{\"a\":1}")}) {
    for (const std::optional<Bytes>& wrapped : {std::optional<Bytes>(), std::optional<Bytes>(Bytes(60, 2))}) {
      const std::string envelopeText = encryptedManifestEnvelope(text, key, params, wrapped);
      const Json envelope = Json::parse(envelopeText);
      // Parsing and dumping again must give the same text, which pins key order and spacing as
      // well as the values.
      EXPECT_EQ(envelopeText, envelope.dump());
      // Version 2 goes with a wrapped key in the envelope, version 1 with none.
      EXPECT_EQ(envelope["encryption_version"], wrapped ? 2 : 1);
      const Bytes blob = base64Decode(envelope["encrypted_body"].get<std::string>());
      // Encoding the decoded bytes again shows that the body was in canonical base64, padding
      // included.
      EXPECT_EQ(base64Encode(blob), envelope["encrypted_body"].get<std::string>());
      const Bytes plain = encryptor->decrypt(blob);
      EXPECT_EQ(std::string(plain.begin(), plain.end()), text);
    }
  }
}

}  // namespace
}  // namespace corvane
