/*
 * Checks the manifest envelope in both directions: wrapping and resolving back, classifying, and
 * the exact text of refusals. The helpers build a small body and a valid envelope, which the tests
 * then alter before passing it to readEncryptionState, unwrapEncryptedBody or resolveManifestBody.
 * Messages are compared word for word in nearly all refusal checks, so a change of wording in the
 * implementation has to be matched here. Keys, salts and wrapped keys are fixed byte patterns,
 * which lets expected values be rebuilt instead of stored.
 */
#include "services/keys/encryption_manifest_fields.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/base64.h"
#include "services/keys/encryption_key_error.h"

namespace corvane {
namespace {

// The salt is the same on each call, so parameters built separately compare equal.
KdfParams testParams() { return KdfParams::owasp2024Default(Bytes(16, 9)); }

// "z" stands before "a" on purpose for the comparisons by dump(): a step that sorted the keys
// would change the text.
Json body() { return Json::parse(R"({"set_id":"s1","files":[{"path":"a.txt","storage_key":"k1"}],"z":1,"a":2})"); }

std::string b64(const Bytes& b) { return base64Encode(b); }

// A manifest carrying the envelope fields around `extra`.
Json envelope(int version, Json extra = Json::object()) {
  Json m = Json::object();
  m["encryption_version"] = version;
  m["kdf_params"] = testParams().toJson();
  // Other versions get no key envelope. envelope(3) is still refused for its version, as that is
  // judged before the envelope is looked for.
  if (version == 2) m["master_key_envelope"] = {{"wrapped_b64", b64(Bytes(60, 5))}};
  // Runs last, so a key in `extra` replaces the valid field of the same name; the refusal cases
  // use this to damage master_key_envelope.
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

// Returns the error text, or "no error", which matches none of the expected messages, so an
// accepted manifest fails the comparison. EncryptionKeyError is caught as well because
// KdfParams::fromJson raises it through readEncryptionState; a FormatError would escape and fail
// the test.
std::string classifyError(const Json& manifest) {
  try {
    readEncryptionState(manifest);
  } catch (const StateError& e) {
    return e.what();
  } catch (const EncryptionKeyError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ManifestEnvelope, WrapsInKeyOrderAndResolvesBack) {
  Bytes key(32, 1);
  auto enc = createAesGcmEncryptor(key);
  Bytes wrapped(60, 7);
  Json env = wrapManifestWithBodyEncryption(*enc, body(), testParams(), wrapped);
  std::vector<std::string> keys;
  for (auto& [k, v] : env.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"encryption_version", "kdf_params", "master_key_envelope",
                                            "manifest_body_encryption", "encrypted_body"}));
  EXPECT_EQ(env["encryption_version"], 2);
  EXPECT_EQ(env["master_key_envelope"]["wrapped_b64"], b64(wrapped));
  EXPECT_EQ(env["manifest_body_encryption"], "v1");

  // The three outer fields are expected after the body's own keys, since the body had none of
  // them. Comparing dump() text checks that order as well as the values.
  Json resolved = resolveManifestBody(env, enc.get());
  Json expected = body();
  expected["encryption_version"] = 2;
  expected["kdf_params"] = testParams().toJson();
  expected["master_key_envelope"] = env["master_key_envelope"];
  EXPECT_EQ(resolved.dump(), expected.dump());

  // A different key must fail authentication in AES-GCM. The exception type belongs to the
  // encryptor, so any type is accepted.
  auto other = createAesGcmEncryptor(Bytes(32, 2));
  EXPECT_ANY_THROW(resolveManifestBody(env, other.get()));
  EXPECT_THROW(resolveManifestBody(env, nullptr), StateError);
}

// Without a wrapped key the record is version 1, and the classifier must report the same
// parameters that went in.
TEST(ManifestEnvelope, VersionOneHasNoMasterKeyEnvelope) {
  auto enc = createAesGcmEncryptor(Bytes(32, 1));
  Json env = wrapManifestWithBodyEncryption(*enc, body(), testParams(), std::nullopt);
  EXPECT_EQ(env["encryption_version"], 1);
  EXPECT_FALSE(env.contains("master_key_envelope"));
  ManifestEncryptionState s = readEncryptionState(env);
  EXPECT_EQ(s.version, 1);
  EXPECT_TRUE(s.bodyEncrypted);
  EXPECT_FALSE(s.wrappedMasterKey);
  EXPECT_EQ(s.kdfParams, testParams());
}

TEST(ManifestEnvelope, PreviousEnvelopeIsWrittenLastAndNotCopiedIntoTheBody) {
  auto enc = createAesGcmEncryptor(Bytes(32, 1));
  Json env = wrapManifestWithBodyEncryption(*enc, body(), testParams(), Bytes(60, 7));
  // Called after wrapping, because a new key is appended: this is what puts it last.
  injectPreviousMasterKeyEnvelope(env, Bytes(60, 8), std::string("2026-01-02T03:04:05.000Z"));
  EXPECT_EQ(std::prev(env.end()).key(), "previous_master_key_envelope");
  ManifestEncryptionState s = readEncryptionState(env);
  EXPECT_EQ(s.previousWrappedMasterKey, Bytes(60, 8));
  EXPECT_EQ(s.rotatedAt, "2026-01-02T03:04:05.000Z");
  EXPECT_FALSE(resolveManifestBody(env, enc.get()).contains("previous_master_key_envelope"));

  // In nested braces the JSON library turns a list of pairs that start with a string into an
  // object, so these literals build objects, not arrays. A missing rotated_at and a numeric one
  // both read as no time, without an error.
  Json noTime = envelope(2, {{"previous_master_key_envelope", {{"wrapped_b64", b64(Bytes(60, 8))}}}});
  EXPECT_FALSE(readEncryptionState(noTime).rotatedAt);
  Json numericTime = envelope(2, {{"previous_master_key_envelope", {{"wrapped_b64", b64(Bytes(60, 8))}, {"rotated_at", 5}}}});
  EXPECT_FALSE(readEncryptionState(numericTime).rotatedAt);
}

TEST(ManifestEnvelope, ClassifiesValidForms) {
  Json plainWithBody = body();
  // A stray encrypted_body does not matter without encryption_version: the version is tested
  // first, and its absence alone means plaintext.
  plainWithBody["encrypted_body"] = "xyz";
  EXPECT_TRUE(readEncryptionState(plainWithBody).isPlaintext);
  Json nullVersion = body();
  nullVersion["encryption_version"] = nullptr;
  EXPECT_TRUE(readEncryptionState(nullVersion).isPlaintext);

  // Key fields beside a readable body: encrypted as a state, yet with bodyEncrypted false, as
  // there is no marker.
  Json fieldsOnly = envelope(2, body());
  ManifestEncryptionState s = readEncryptionState(fieldsOnly);
  EXPECT_FALSE(s.isPlaintext);
  EXPECT_FALSE(s.bodyEncrypted);
  EXPECT_EQ(s.wrappedMasterKey, Bytes(60, 5));

  // 2.0 is stored as a floating-point number, and truncation gives version 2.
  Json fractional = envelope(2);
  fractional["encryption_version"] = 2.0;
  EXPECT_EQ(readEncryptionState(fractional).version, 2);
}

TEST(ManifestEnvelope, ClassificationRefusals) {
  struct Case {
    Json manifest;
    std::string message;
  };
  // Text is refused even when it spells a valid version. The message shows it without quotes, so
  // it ends in 2 and not "2".
  Json versionText = envelope(2);
  versionText["encryption_version"] = "2";
  Json noKdf = envelope(2);
  noKdf.erase("kdf_params");
  Json badAlgorithm = envelope(2);
  badAlgorithm["kdf_params"]["algorithm"] = "scrypt";
  Json noEnvelope = envelope(2);
  noEnvelope.erase("master_key_envelope");
  // Apart from envelope(3), the cases damage a valid version 2 envelope in one place, so that the
  // check under test is the one that answers. "@@@@" has a valid length and so reaches the
  // character check at offset 0, while "abc" already fails on its length of 3.
  std::vector<Case> cases = {
      {versionText, "Manifest has encryption_version but value is not a number: 2"},
      {envelope(3), "Manifest encryption_version=3 is not supported by this agent (expected 1 or 2). Upgrade the "
                    "agent to restore."},
      {noKdf, "Manifest declares encryption_version=2 but kdf_params is missing or malformed"},
      {badAlgorithm, "EncryptionKeyError(corruptKdfParams): Unsupported KDF algorithm \"scrypt\" (only argon2id is "
                     "supported)"},
      {envelope(2, {{"encrypted_body", "AAAA"}}),
       "Manifest has encrypted_body but no manifest_body_encryption marker — refusing to restore (possible tampering "
       "or partial write)."},
      {envelope(2, {{"manifest_body_encryption", 1}, {"encrypted_body", "AAAA"}}),
       "Manifest manifest_body_encryption must be a string, got: 1"},
      {envelope(2, {{"manifest_body_encryption", "v2"}, {"encrypted_body", "AAAA"}}),
       "Manifest manifest_body_encryption=\"v2\" is not supported by this agent (expected \"v1\"). Upgrade the agent "
       "to restore."},
      {envelope(2, {{"manifest_body_encryption", "v1"}}),
       "Manifest declares manifest_body_encryption but encrypted_body is missing"},
      {noEnvelope, "Manifest declares encryption_version=2 but master_key_envelope is missing or malformed"},
      {envelope(2, {{"master_key_envelope", "x"}}),
       "Manifest declares encryption_version=2 but master_key_envelope is missing or malformed"},
      {envelope(2, {{"master_key_envelope", {{"wrapped", "x"}}}}), "Manifest master_key_envelope is missing wrapped_b64"},
      {envelope(2, {{"master_key_envelope", {{"wrapped_b64", "@@@@"}}}}),
       "Manifest master_key_envelope wrapped_b64 is not valid base64: invalid character at offset 0"},
      {envelope(2, {{"previous_master_key_envelope", 5}}), "Manifest previous_master_key_envelope is malformed"},
      {envelope(2, {{"previous_master_key_envelope", Json::object()}}),
       "Manifest previous_master_key_envelope is missing wrapped_b64"},
      {envelope(2, {{"previous_master_key_envelope", {{"wrapped_b64", "abc"}}}}),
       "Manifest previous_master_key_envelope wrapped_b64 is not valid base64: length 3 is not a multiple of 4"},
  };
  // The streamed dump names the failing manifest, since the loop gives the cases no other label.
  for (const auto& c : cases) EXPECT_EQ(classifyError(c.manifest), c.message) << c.manifest.dump();
}

// Encrypts `plaintext` as the body of an otherwise valid envelope.
Json envelopeWithBody(AesGcmEncryptor& enc, const std::string& plaintext) {
  // Takes text that wrapManifestWithBodyEncryption could not produce, such as broken JSON.
  // Decryption succeeds with the same `enc`, so the checks behind it are reached.
  Json m = envelope(2);
  m["manifest_body_encryption"] = "v1";
  m["encrypted_body"] = b64(enc.encrypt(toBytes(plaintext)));
  return m;
}

TEST(ManifestEnvelope, UnwrapRefusals) {
  auto enc = createAesGcmEncryptor(Bytes(32, 3));
  auto message = [&](const Json& m) {
    try {
      unwrapEncryptedBody(m, *enc);
    } catch (const StateError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // No marker means an empty result, not an error.
  EXPECT_FALSE(unwrapEncryptedBody(body(), *enc));
  // This wording is shorter than the one readEncryptionState gives for the same fault; the two are
  // separate messages.
  EXPECT_EQ(message(envelope(2, {{"manifest_body_encryption", "v9"}})),
            "Manifest manifest_body_encryption=\"v9\" is not supported (expected \"v1\")");
  EXPECT_EQ(message(envelope(2, {{"manifest_body_encryption", "v1"}, {"encrypted_body", 4}})),
            "Manifest declares manifest_body_encryption but encrypted_body is missing or not a string");
  EXPECT_EQ(message(envelope(2, {{"manifest_body_encryption", "v1"}, {"encrypted_body", "@"}})),
            "Manifest encrypted_body is not valid base64: length 1 is not a multiple of 4");
  // C3 announces a two-byte sequence, and 0x28 is not a continuation byte, hence offset 1.
  EXPECT_EQ(message(envelopeWithBody(*enc, "\xC3\x28")),
            "Decrypted manifest body is not valid UTF-8: bad continuation byte at offset 1");
  EXPECT_EQ(message(envelopeWithBody(*enc, "[1,2]")), "Decrypted manifest body is not a JSON object (got List)");
  // rfind with position 0 tests for a prefix; what follows is the JSON parser's own wording and is
  // not pinned.
  EXPECT_EQ(message(envelopeWithBody(*enc, "{")).rfind("Decrypted manifest body is not valid JSON: ", 0), 0u);
}

TEST(ManifestEnvelope, TamperedBodyFailsInDecryption) {
  auto enc = createAesGcmEncryptor(Bytes(32, 1));
  Json env = wrapManifestWithBodyEncryption(*enc, body(), testParams(), Bytes(60, 7));
  Bytes blob = base64Decode(env["encrypted_body"].get<std::string>());
  // Flips one bit at the start, inside and at the end, each time on a new copy, so each position
  // has to be detected by itself.
  for (std::size_t pos : {std::size_t(0), std::size_t(20), blob.size() - 1}) {
    Bytes bad = blob;
    bad[pos] ^= 0x01;
    Json tampered = env;
    tampered["encrypted_body"] = b64(bad);
    EXPECT_ANY_THROW(unwrapEncryptedBody(tampered, *enc)) << pos;
  }
  // Swapping the envelope's key does not change what decrypts: the outer
  // fields are copied over the body as the manifest states them.
  Json swapped = env;
  swapped["master_key_envelope"]["wrapped_b64"] = b64(Bytes(60, 9));
  EXPECT_EQ(resolveManifestBody(swapped, enc.get())["master_key_envelope"]["wrapped_b64"], b64(Bytes(60, 9)));
}

}  // namespace
}  // namespace corvane
