/*
 * Tests the parameter record, the key derivation that uses it, and the base64 coding its salt is
 * stored in. The JSON tests start from one valid record and change a single aspect of it,
 * expecting either a tolerant reading or a particular error. The Argon2id tests first check the
 * linked library directly, then deriveKey through known answers, so a failure shows whether the
 * library or the passing of parameters is at fault.
 */
#include "services/keys/kdf_params.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/errors.h"
#include "services/keys/argon2_kdf.h"
#include "common/base64.h"
#include "services/keys/encryption_key_error.h"

namespace corvane {
namespace {

Json validJson() {
  return Json::parse(R"({"algorithm":"argon2id","version":1,"salt":"AAECAwQFBgcICQoLDA0ODw==",)"
                     R"("memory_kib":65536,"iterations":3,"parallelism":1,"hash_length":32})");
}

TEST(KdfParamsJson, SetupRecordHasKeysInOrderAndRoundTrips) {
  Bytes salt(16);
  for (int i = 0; i < 16; ++i) salt[i] = std::uint8_t(i);
  KdfParams p = KdfParams::owasp2024Default(salt);
  Json j = p.toJson();
  // Pins the stored text itself, key order included, which a round trip alone would not notice.
  EXPECT_EQ(j.dump(),
            R"({"algorithm":"argon2id","version":1,"salt":"AAECAwQFBgcICQoLDA0ODw==","memory_kib":65536,)"
            R"("iterations":3,"parallelism":1,"hash_length":32})");
  // 16 bytes fill six groups of three, the last one padded, and each group gives four characters:
  // 24.
  EXPECT_EQ(j["salt"].get<std::string>().size(), 24u);
  // The defaulted operator== compares all fields, the decoded salt among them.
  EXPECT_EQ(KdfParams::fromJson(j), p);
}

TEST(KdfParamsJson, LenientReads) {
  Json noVersion = validJson();
  noVersion.erase("version");
  EXPECT_EQ(KdfParams::fromJson(noVersion).version, 1);

  Json nullVersion = validJson();
  nullVersion["version"] = nullptr;
  EXPECT_EQ(KdfParams::fromJson(nullVersion).version, 1);

  Json fractional = validJson();
  // The fraction is dropped, not rounded: 65536.9 reads as 65536, where rounding would give 65537.
  fractional["memory_kib"] = 65536.9;
  EXPECT_EQ(KdfParams::fromJson(fractional).memoryKib, 65536);
}

TEST(KdfParamsJson, RefusedRecords) {
  // `edit` damages a new copy of the valid record. `keyError` selects the expected type:
  // EncryptionKeyError with its exact message, or just FormatError.
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string message;  // empty: any FormatError
    bool keyError;
  };
  // Derived numbers: 64 * 1024 * 1024 KiB is 67108864, four lanes raise the memory minimum to 8 *
  // 4 = 32, and the four characters "AAEC" decode to 3 bytes. 1e30 has no allowed range in its
  // message because requireInteger refuses it before the limits are checked.
  std::vector<Case> cases = {
      {"argon2i", [](Json& j) { j["algorithm"] = "argon2i"; },
       "Unsupported KDF algorithm \"argon2i\" (only argon2id is supported)", true},
      {"capitals", [](Json& j) { j["algorithm"] = "ARGON2ID"; },
       "Unsupported KDF algorithm \"ARGON2ID\" (only argon2id is supported)", true},
      {"absent algorithm", [](Json& j) { j.erase("algorithm"); },
       "Unsupported KDF algorithm \"null\" (only argon2id is supported)", true},
      {"numeric salt", [](Json& j) { j["salt"] = 5; }, "KDF params missing salt", true},
      {"missing salt", [](Json& j) { j.erase("salt"); }, "KDF params missing salt", true},
      {"bad base64", [](Json& j) { j["salt"] = "not base64!"; }, "", false},
      {"text iterations", [](Json& j) { j["iterations"] = "3"; }, "", false},
      {"missing hash_length", [](Json& j) { j.erase("hash_length"); }, "", false},
      // A hostile manifest must not be able to ask for huge costs.
      {"64 GiB", [](Json& j) { j["memory_kib"] = 64LL * 1024 * 1024; },
       "KDF params out of range: memory_kib=67108864 (allowed 8..1048576)", true},
      {"1e30 memory", [](Json& j) { j["memory_kib"] = 1e30; }, "KDF params out of range: memory_kib=1e+30", true},
      {"a million passes", [](Json& j) { j["iterations"] = 1000000; },
       "KDF params out of range: iterations=1000000 (allowed 1..64)", true},
      {"zero passes", [](Json& j) { j["iterations"] = 0; },
       "KDF params out of range: iterations=0 (allowed 1..64)", true},
      {"4096 lanes", [](Json& j) { j["parallelism"] = 4096; },
       "KDF params out of range: parallelism=4096 (allowed 1..64)", true},
      {"too little memory per lane", [](Json& j) { j["parallelism"] = 4, j["memory_kib"] = 16; },
       "KDF params out of range: memory_kib=16 (allowed 32..1048576)", true},
      {"short output", [](Json& j) { j["hash_length"] = 3; },
       "KDF params out of range: hash_length=3 (allowed 4..1024)", true},
      {"short salt", [](Json& j) { j["salt"] = "AAEC"; },
       "KDF params out of range: salt length=3 (allowed 8..1024)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = validJson();
    c.edit(j);
    if (c.keyError) {
      try {
        KdfParams::fromJson(j);
        // Reached when nothing was thrown; without it an accepted record would pass unnoticed.
        ADD_FAILURE() << "accepted";
      } catch (const EncryptionKeyError& e) {
        EXPECT_EQ(e.kind(), EncryptionUnlockError::corruptKdfParams);
        EXPECT_EQ(e.message(), c.message);
      }
    } else {
      EXPECT_THROW(KdfParams::fromJson(j), FormatError);
    }
  }
}

// what() puts class and kind before the message, while message(), used above, returns the bare
// text.
TEST(EncryptionKeyErrorText, NamesKindAndMessage) {
  EncryptionKeyError e(EncryptionUnlockError::wrongPassphrase, "Passphrase does not match the stored verifier");
  EXPECT_STREQ(e.what(), "EncryptionKeyError(wrongPassphrase): Passphrase does not match the stored verifier");
  EXPECT_EQ(errorClassName(e), "EncryptionKeyError");
}

// RFC 9106 section 5.3: checks that the linked libargon2 is Argon2id v0x13.
TEST(Argon2id, LibraryMatchesRfc9106Vector) {
  std::uint8_t pwd[32], salt[16], secret[8], ad[12], out[32];
  std::memset(pwd, 1, 32);
  std::memset(salt, 2, 16);
  std::memset(secret, 3, 8);
  std::memset(ad, 4, 12);
  // Zero-initialised, so the allocation callbacks are null and the library uses its own allocator.
  // The context call is needed since this vector has a secret and associated data.
  argon2_context ctx{};
  ctx.out = out;
  ctx.outlen = 32;
  ctx.pwd = pwd;
  ctx.pwdlen = 32;
  ctx.salt = salt;
  ctx.saltlen = 16;
  ctx.secret = secret;
  ctx.secretlen = 8;
  ctx.ad = ad;
  ctx.adlen = 12;
  ctx.t_cost = 3;
  // In KiB, and the least that 4 lanes allow: 8 * 4.
  ctx.m_cost = 32;
  ctx.lanes = 4;
  ctx.threads = 4;
  ctx.version = ARGON2_VERSION_13;
  ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
  EXPECT_EQ(toHex(ByteSpan(out, 32)), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// `m` is memory in KiB, `t` passes and `p` lanes; the three share a type, so a mixed-up order
// would compile. The hash length stays at its default of 32.
KdfParams params(std::string salt, std::int64_t m, std::int64_t t, std::int64_t p) {
  KdfParams k = KdfParams::owasp2024Default(toBytes(salt));
  k.memoryKib = m;
  k.iterations = t;
  k.parallelism = p;
  return k;
}

TEST(Argon2id, DeriveKeyKnownAnswers) {
  // Reference-suite vector (64 MiB, 2 passes, 1 lane) and one with 2 lanes,
  // so memory, passes and lanes all reach libargon2 in the right places.
  EXPECT_EQ(toHex(deriveKey("password", params("somesalt", 65536, 2, 1)).span()),
            "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
  EXPECT_EQ(toHex(deriveKey("password", params("somesalt", 256, 2, 2)).span()),
            "6d093c501fd5999645e0ea3bf620d7b8be7fd2db59c20d9fff9539da2bf57037");
}

TEST(Argon2id, PassphraseIsTakenExactly) {
  // Lowest costs the limits accept, which keeps three derivations quick.
  KdfParams p = params("0123456789abcdef", 8, 1, 1);
  SecretBytes a = deriveKey("correct horse", p);
  SecretBytes b = deriveKey("correct horse", p);
  SecretBytes c = deriveKey("correct horse ", p);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(constantTimeEquals(a.span(), b.span()));
  // The passphrases differ by one trailing space, so trimming the input would make the keys equal
  // and fail here.
  EXPECT_FALSE(constantTimeEquals(a.span(), c.span()));
}

TEST(Argon2id, HandBuiltParametersAreRangeCheckedToo) {
  // 2 * 1024 * 1024 KiB is twice the maximum. The record never went through fromJson, so deriveKey
  // has to refuse it itself.
  EXPECT_THROW(deriveKey("x", params("0123456789abcdef", 2 * 1024 * 1024, 1, 1)), EncryptionKeyError);
}

TEST(Argon2id, SetupDefaultsDeriveOnce) {
  // Runs at the full setup cost of 64 MiB and 3 passes, unlike the cheap parameters above.
  SecretBytes key = deriveKey("pass phrase", KdfParams::owasp2024Default(Bytes(16, 7)));
  EXPECT_EQ(key.size(), 32u);
}

TEST(Base64, EncodesAndRefusesNonCanonicalText) {
  EXPECT_EQ(base64Encode(toBytes("")), "");
  EXPECT_EQ(base64Encode(toBytes("f")), "Zg==");
  EXPECT_EQ(base64Encode(toBytes("fo")), "Zm8=");
  EXPECT_EQ(base64Encode(toBytes("foobar")), "Zm9vYmFy");
  // Lengths 0 to 6 cover each remainder modulo 3, and with it each amount of padding.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(toString(base64Decode(base64Encode(toBytes(s)))), s);
  }
  // "Zh==" would give the same byte as "Zg==" but has a spare bit set. Refusing it, along with
  // missing padding, a trailing newline and padding in the middle, leaves one accepted text per
  // byte string.
  for (std::string bad : {"Zg", "Zg=", "Zh==", "Z===", "====", "Zm9v\n", "Zm9*", "Zg==Zg=="}) {
    EXPECT_THROW(base64Decode(bad), FormatError) << bad;
  }
}

}  // namespace
}  // namespace corvane
