/*
 * Checks the worker through its public calls: the plain and enveloped output, the three failure
 * texts, and what happens to late replies and to the key copy. The production entry covers
 * encoding and its own errors, while small lambdas passed to encodeManifestWithWorker force a
 * throw, a silent exit or several replies.
 */
#include "services/keys/manifest_encrypt_worker.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "encryption/aes_gcm_encryptor.h"
#include "services/keys/encryption_manifest_fields.h"

namespace corvane {
namespace {

// The members are deliberately out of alphabetical order: ordered_json keeps insertion order, so
// the exact text comparisons would fail with a map that sorts its keys.
Json manifest() { return Json::parse(R"({"set_id":"s","b":1,"a":[1,2,3]})"); }
KdfParams params() { return KdfParams::owasp2024Default(Bytes(16, 4)); }

// Gives the text of a StateError, or "no error" if nothing was thrown. An exception of another
// type passes through and fails the test.
std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const StateError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ManifestEncoder, WithoutKeyWritesThePlainJson) {
  Bytes out = encodeManifestIsolated(manifest(), params(), std::nullopt, std::nullopt);
  EXPECT_EQ(toString(out), R"({"set_id":"s","b":1,"a":[1,2,3]})");
}

TEST(ManifestEncoder, WithKeyWritesAnEnvelopeThatDecryptsBack) {
  Bytes key(32, 6);
  Bytes v2 = encodeManifestIsolated(manifest(), params(), key, Bytes(60, 1));
  Json env = Json::parse(toString(v2));
  EXPECT_EQ(env["encryption_version"], 2);
  auto enc = createAesGcmEncryptor(key);
  EXPECT_EQ(unwrapEncryptedBody(env, *enc)->dump(), manifest().dump());

  // Leaving out the wrapped key is the one change from the call above, and it alone moves the
  // version from 2 to 1.
  Json v1 = Json::parse(toString(encodeManifestIsolated(manifest(), params(), key, std::nullopt)));
  EXPECT_EQ(v1["encryption_version"], 1);
  EXPECT_FALSE(v1.contains("master_key_envelope"));
}

TEST(ManifestEncoder, FailureMessages) {
  EXPECT_EQ(failure([] { encodeManifestIsolated(manifest(), std::nullopt, Bytes(32, 1), std::nullopt); }),
            "manifest encode failed: manifest encrypt requested without kdf_params — worker cannot stamp v2 envelope "
            "without them");
  // One byte short of 32: the encryptor's exception is caught inside the production entry and sent
  // as a reply, hence "failed" and not "crashed".
  EXPECT_EQ(failure([] { encodeManifestIsolated(manifest(), params(), Bytes(31, 1), std::nullopt); }),
            "manifest encode failed: Key must be 32 bytes (256 bits)");
  EXPECT_EQ(failure([] {
              encodeManifestWithWorker(manifest(), std::nullopt, std::nullopt, std::nullopt,
                                       [](ManifestEncodeRequest&) { throw std::runtime_error("boom"); });
            }),
            "manifest encode isolate crashed: boom");
  EXPECT_EQ(failure([] {
              encodeManifestWithWorker(manifest(), std::nullopt, std::nullopt, std::nullopt,
                                       [](ManifestEncodeRequest&) {});
            }),
            "manifest encode isolate exited before producing a result");
}

// Success is queued first, then an error, a crash and the exit; the later three are discarded
// whether they arrive before or after the pop.
TEST(ManifestEncoder, OnlyTheFirstReplyCounts) {
  Bytes out = encodeManifestWithWorker(manifest(), std::nullopt, std::nullopt, std::nullopt,
                                       [](ManifestEncodeRequest& r) {
                                         r.reply(true, toBytes("first"), "");
                                         r.reply(false, {}, "second");
                                         throw std::runtime_error("late");
                                       });
  EXPECT_EQ(toString(out), "first");
}

TEST(ManifestEncoder, WorkerDropsItsKeyCopy) {
  const SecretBytes* seen = nullptr;
  bool wipedAfterEntry = false;
  encodeManifestWithWorker(manifest(), params(), Bytes(32, 9), std::nullopt, [&](ManifestEncodeRequest& r) {
    seen = &*r.dataKey;
    manifestEncodeWorkerEntry(r);
    // Read inside the worker, while the request still exists. After the call the pointer is only
    // compared with null, because the key it pointed to is gone.
    wipedAfterEntry = r.dataKey->empty();
  });
  EXPECT_NE(seen, nullptr);
  EXPECT_TRUE(wipedAfterEntry);
}

}  // namespace
}  // namespace corvane
