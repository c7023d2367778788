#include "services/housekeeping/backup_run_start.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "runtime/run_log_lines_test_fixture.h"
#include "services/housekeeping/newest_manifest.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/keys/key_service_test_fixture.h"
#include "services/storage/local_backend.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

class BackupRunStartTest : public testing_support::KeyServiceTest {
 protected:
  std::vector<std::string> linesWith(const std::string& text) const { return lines_.with(text); }

  testing_support::RunLogLines lines_;
  RunLogger& log_ = lines_.log();
};

TEST_F(BackupRunStartTest, TheRunsKeyFollowsTheKeyServiceAndALockedSetupRefusesTheRun) {
  // Nothing set up: plaintext, said so.
  BackupRunKey none = takeBackupRunKey(*keys_, log_);
  EXPECT_FALSE(none.refusal);
  EXPECT_FALSE(none.dataKey);
  EXPECT_EQ(linesWith("Backup encryption: none (passphrase not set)").size(), 1u);

  // Set up and unlocked: the run's own copy of the data key.
  keys_->setPassphrase("correct horse battery staple");
  BackupRunKey unlocked = takeBackupRunKey(*keys_, log_);
  EXPECT_FALSE(unlocked.refusal);
  ASSERT_TRUE(unlocked.dataKey);
  EXPECT_EQ(unlocked.dataKey->copy(), keys_->encryptor()->keyBytes());
  ASSERT_TRUE(unlocked.kdfParams);
  EXPECT_EQ(linesWith("Backup encryption: v1 with Argon2id params salt-length=" +
                      std::to_string(unlocked.kdfParams->salt.size()))
                .size(),
            1u);

  // Locking the service later leaves the run's copy intact.
  keys_->lock();
  EXPECT_EQ(unlocked.dataKey->span().size(), 32u);

  // Set up but locked: refused before anything is read or stored.
  BackupRunKey locked = takeBackupRunKey(*keys_, log_);
  EXPECT_EQ(locked.refusal,
            "Backup encryption is locked. Unlock it from Settings → Security before running this backup.");
  EXPECT_FALSE(locked.dataKey);
  EXPECT_EQ(linesWith("encryption configured but locked — refusing to run").size(), 1u);
}

// A run whose newest earlier point names a key this machine's set-up no
// longer holds (a rotation finished without it) is told so, with the set
// and the folder; not while that key is still held (the rotation is open),
// nor over a point under the key in force, nor while locked.
TEST_F(BackupRunStartTest, ANewestPointUnderAnEarlierKeyOfThisMachineGivesTheRunItsWarning) {
  keys_->setPassphrase("pw");
  const std::filesystem::path folder = scratch_.root() / "dest";
  LocalBackend backend(folder, "Local PC");
  const std::string key = "users/u1/sets/s1/manifests/1767300000000.json";
  const Json point = wrapManifestWithBodyEncryption(*keys_->encryptor(), Json{{"type", "hyperv"}},
                                                    *keys_->kdfParams(), keys_->masterKeyEnvelope());
  ASSERT_TRUE(backend.put(key, toBytes(point.dump())));
  auto warningNow = [&] {
    return earlierKeyWarning(newestManifestState(backend, "u1", "s1", log_).keyNames, *keys_, "Docs", backend, log_);
  };

  EXPECT_FALSE(warningNow()) << "under the key in force";
  keys_->beginDekRotation("pw");
  EXPECT_FALSE(warningNow()) << "the rotation is open: its previous key is held";
  keys_->completeDekRotation();
  const std::optional<std::string> warning = warningNow();
  EXPECT_EQ(warning, "The earlier restore points of \"Docs\" on Local PC (" + folder.string() +
                         ") are encrypted under an earlier key that this machine no longer has. This run stored "
                         "everything again; those points can be restored only with that earlier key (pass phrase).");
  EXPECT_EQ(linesWith("previous point under an earlier key: The earlier restore points").size(), 1u);
  keys_->lock();
  EXPECT_FALSE(warningNow()) << "locked";
}

TEST_F(BackupRunStartTest, PlaintextIsRefusedOnlyOverAnEncryptedNewestBackup) {
  struct Case {
    bool holdsKey;
    bool newestEncrypted;
    bool refused;
  };
  for (const Case c : {Case{true, true, false}, Case{true, false, false}, Case{false, false, false},
                       Case{false, true, true}}) {
    SCOPED_TRACE(std::string("holdsKey=") + (c.holdsKey ? "1" : "0") + " encrypted=" + (c.newestEncrypted ? "1" : "0"));
    lines_.clear();
    const std::optional<std::string> refusal =
        plaintextRefusal(c.holdsKey, c.newestEncrypted, std::string("m/17.json"), "Office NAS", log_);
    EXPECT_EQ(refusal.has_value(), c.refused);
    EXPECT_EQ(lines_.empty(), !c.refused);
  }
  lines_.clear();
  EXPECT_EQ(plaintextRefusal(false, true, std::string("m/17.json"), "Office NAS", log_, " on Office NAS"),
            "The newest backup of this set on Office NAS is encrypted, but backup encryption is not unlocked in "
            "this process. Unlock it from Settings → Security (or set it up on this machine) before running this "
            "backup; nothing was stored unencrypted.");
  EXPECT_EQ(linesWith("newest manifest m/17.json on Office NAS is encrypted but this run holds no data key — "
                      "refusing to store plaintext")
                .size(),
            1u);
}

TEST_F(BackupRunStartTest, AWaitForACleanupIsLoggedAndShownAndTheLockIsHeldAfterIt) {
  LocalBackend backend(scratch_.root() / "dest", "Local PC");
  StoreLockOptions options;
  options.pollInterval = 5ms;
  std::unique_ptr<StoreLock> cleanup =
      StoreLock::acquire(backend, "u1", "s1", StoreLockKind::gc, "1600", options);

  std::promise<std::string> shown;
  auto backup = std::async(std::launch::async, [&] {
    return holdStoreForBackupRun(
        backend, "u1", "s1", "1700", std::nullopt, log_, [&](const std::string& m) { shown.set_value(m); }, options);
  });
  auto message = shown.get_future();
  ASSERT_EQ(message.wait_for(10s), std::future_status::ready);
  const std::string text = message.get();
  EXPECT_NE(text.find("Waiting for the chunk cleanup of "), std::string::npos);
  EXPECT_EQ(backup.wait_for(20ms), std::future_status::timeout);

  cleanup->release();
  ASSERT_EQ(backup.wait_for(10s), std::future_status::ready);
  std::unique_ptr<StoreLock> held = backup.get();
  EXPECT_TRUE(backend.get(held->key()).has_value());
  EXPECT_EQ(linesWith(text).size(), 1u);
}

}  // namespace
}  // namespace corvane
