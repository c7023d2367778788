/*
 * Checks that each restore guard raises the expected text and leaves the run's log closed, and
 * that a passing prefix or decryption check writes nothing to it. Closing is proved indirectly: a
 * test writes one more line afterwards and expects it to be missing. The decryption tests encrypt
 * a real manifest with the fixture's key service, then lock that service to bring about the
 * refusals.
 */
#include "services/wsb/image_restore_refusals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "runtime/run_log_lines_test_fixture.h"
#include "services/keys/key_service_test_fixture.h"
#include "services/keys/manifest_encrypt_worker.h"

namespace corvane {
namespace {

using testing_support::RunLogLines;

// The text of the StateError `fn` raised, or nothing.
template <typename Fn>
std::optional<std::string> refusalOf(Fn&& fn) {
  // Only StateError is caught. Another exception type escapes and fails the test, so the callers
  // check the type as well as the text.
  try {
    fn();
  } catch (const StateError& e) {
    return e.message();
  }
  return std::nullopt;
}

// A bare-metal restore point of a set with its default destination.
ManifestInfo pointWithPrefix(std::optional<std::string> prefix) {
  const IsoTime t = IsoTime::localNow();
  return ManifestInfo{.key = "users/u1/sets/s1/manifests/1.json", .type = "bmr", .backupSetId = "s1",
                      .backupSetName = "Server", .destinationId = "", .destination = "",
                      .backupSet = BackupSet(BackupSetFields{.id = "s1", .name = "Server"}), .startedAt = t,
                      .completedAt = t, .files = {}, .includePaths = {}, .storagePrefix = std::move(prefix),
                      .manifest = Json::object()};
}

// A refusal leaves its reason as the log's last line and the log closed:
// a later line is dropped.
void expectRefusedLog(RunLogLines& log, const std::string& line) {
  // The raised message also contains "refusing", so logging it besides the reason would make this
  // count 2.
  EXPECT_EQ(log.with("refusing").size(), 1u);
  EXPECT_TRUE(log.has(line)) << line;
  log.log().error("written after the refusal");
  EXPECT_FALSE(log.has("written after the refusal"));
}

TEST(ImageRestoreRefusals, StoragePrefixes) {
  struct Case {
    std::string prefix;
    bool refused;
  };
  // Dots and spaces inside a name pass, while a ".." part, a backslash or a semicolon is refused.
  // The empty row also stands for a manifest without a prefix, which reaches the check as "".
  const std::vector<Case> cases = {
      {"", false},
      {"users/u1/sets/Server 2022.v2", false},
      {"users/../x", true},
      {"../x", true},
      {"users\\u1", true},
      {"users/u1;rm", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const ManifestInfo point = pointWithPrefix(c.prefix);
    RunLogLines log;
    const auto refusal = refusalOf([&] { refuseUnsafeStoragePrefix(point, log.log()); });
    if (!c.refused) {
      // The message part is evaluated only when the expectation fails, so an empty refusal is
      // never dereferenced.
      EXPECT_FALSE(refusal) << *refusal;
      EXPECT_TRUE(log.empty());
      continue;
    }
    EXPECT_EQ(refusal, "Manifest storage_prefix contains characters that look like path injection — refusing to "
                       "restore. Prefix: " + c.prefix);
    expectRefusedLog(log, "refusing manifest with suspicious storage_prefix: " + c.prefix);
  }
}

// The text of the error `fn` raised, or nothing.
template <typename Fn>
std::optional<std::string> errorOf(Fn&& fn) {
  // Wider than refusalOf: it takes any standard exception, as the backend's error need not be a
  // StateError.
  try {
    fn();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

TEST(ImageRestoreRefusals, BackendThatCannotBeOpenedPassesItsErrorOnAndClosesTheLog) {
  // The set's own destination is the built-in cloud, which has no endpoint here.
  const ManifestInfo point = pointWithPrefix(std::nullopt);
  // The expected text comes from the direct call, so the test doesn't depend on its wording. The
  // assertion after it is needed because two calls that both succeed would compare equal as well.
  const auto direct = errorOf([&] { restoreBackendFor(point, {}); });
  ASSERT_TRUE(direct);
  RunLogLines log;
  EXPECT_EQ(errorOf([&] { openImageRestoreBackend(point, {}, log.log()); }), direct);
  log.log().error("written after the refusal");
  // Shows two things at once: the opener logged nothing itself, and it closed the log, or the line
  // just written would be here.
  EXPECT_TRUE(log.empty());
}

class ImageRestoreDecryptionTest : public testing_support::KeyServiceTest {
 protected:
  // A plaintext manifest: it has no encryption fields, so the plan for it needs no key.
  static Json body() { return Json::parse(R"({"set_id":"s1","files":[{"relative_path":"a","chunk_hashes":[]}]})"); }

  // What a backup run with the key unlocked stores.
  Json encrypted() {
    // Must run while the key is unlocked; without an encryptor no key would be handed to the
    // encoder.
    auto enc = keys_->encryptor();
    std::optional<Bytes> key;
    if (enc) key = enc->keyBytes();
    return Json::parse(toString(encodeManifestIsolated(body(), keys_->kdfParams(), key, keys_->masterKeyEnvelope())));
  }
};

TEST_F(ImageRestoreDecryptionTest, PlansOrRefusesWithTheGuardsReason) {
  keys_->setPassphrase("alpha");
  const Json v2 = encrypted();
  // The same manifest as version 1 without its key envelope. Once the service is locked, this
  // difference decides the refusal: v2 asks for the key to be imported, v1 for it to be unlocked.
  Json v1 = v2;
  v1["encryption_version"] = 1;
  v1.erase("master_key_envelope");
  ImageRestoreOptions options;
  options.keys = keys_.get();

  {
    // Both plans share one log, so its being empty covers the plaintext and the encrypted case.
    RunLogLines log;
    EXPECT_TRUE(planImageRestoreDecryption(body(), options, log.log()).isPlaintext);
    EXPECT_EQ(planImageRestoreDecryption(v2, options, log.log()).encryptor, keys_->encryptor());
    EXPECT_TRUE(log.empty());
  }

  // From here on the v2 manifest that was planned above is refused, though neither it nor the
  // options changed.
  keys_->lock();
  struct Case {
    const char* name;
    Json manifest;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another machine's key", v2, kCrossMachineImportMessage},
      {"key locked", v1, kUnlockBeforeRestoreMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunLogLines log;
    EXPECT_EQ(refusalOf([&] { planImageRestoreDecryption(c.manifest, options, log.log()); }), c.message);
    expectRefusedLog(log, "refusing to restore: " + c.message);
  }
}

}  // namespace
}  // namespace corvane
