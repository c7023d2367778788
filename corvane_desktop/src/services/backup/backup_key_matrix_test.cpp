// Runs across changes of the data key: encryption turned on, a key reset and
// an import of another machine's setup. Every restore point must restore
// byte-identical afterwards, which holds only if no run reused a chunk stored
// in plaintext or under another key.

#include <gtest/gtest.h>

#include "services/backup/runner_test_fixture.h"

namespace corvane {
namespace {

using namespace backup_testing;

TEST_F(RunnerTest, EveryRestorePointRestoresAcrossKeyChanges) {
  const fs::path root = data_ / "Docs";
  writeFile(root / "stable.txt", "content that never changes");
  writeFile(root / "big.bin", std::string(5 * 1024 * 1024 + 1, 'q'));
  const BackupSet set = makeSet({root.string()});

  struct Point {
    std::string label;
    std::string manifestKey;
    std::optional<Bytes> key;
    std::map<std::string, Bytes> expected;
  };
  std::vector<Point> points;
  auto backUp = [&](const std::string& label, const std::string& versionText) {
    writeFile(root / "changing.txt", versionText);
    RunnerResult result = runBackup(set);
    ASSERT_TRUE(result.success) << label << ": " << result.errorMessage.value_or("");
    // The unchanged files are stored again whenever the key differs.
    EXPECT_GT(result.bytesUploaded, 5 * 1024 * 1024) << label;
    points.push_back({label, result.manifestKey, currentKey(),
                      contentOf({{"Docs/stable.txt", root / "stable.txt"},
                                 {"Docs/big.bin", root / "big.bin"},
                                 {"Docs/changing.txt", root / "changing.txt"}})});
  };

  backUp("plaintext", "v1");

  keys_->setPassphrase("first pass phrase");
  backUp("encryption turned on", "v2");

  keys_->factoryReset();
  keys_->setPassphrase("second pass phrase");
  backUp("after reset", "v3");

  // Another machine's setup, adopted from its manifest fields.
  auto other = makeService();
  other->setStorageRoot(scratch_.root() / "other-machine");
  other->setPassphrase("their pass phrase");
  const KdfParams theirParams = *other->kdfParams();
  const Bytes theirEnvelope = *other->masterKeyEnvelope();
  keys_->factoryReset();
  keys_->importFromManifest(theirParams, "their pass phrase", theirEnvelope);
  backUp("after import", "v4");

  // A run under the same key again reuses what that key stored.
  RunnerResult again = runBackup(set);
  EXPECT_EQ(again.bytesUploaded, 0);

  for (const Point& p : points) {
    EXPECT_EQ(restore(p.manifestKey, p.key), p.expected) << p.label;
  }
  EXPECT_NE(points[1].key, points[2].key);
  EXPECT_NE(points[2].key, points[3].key);
}

TEST_F(RunnerTest, LockedKeyRefusesToRun) {
  keys_->setPassphrase("pw");
  keys_->lock();
  writeFile(data_ / "Docs" / "a.txt", "alpha");
  RunnerResult result = runBackup(makeSet({(data_ / "Docs").string()}));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.errorMessage,
            "Backup encryption is locked. Unlock it from Settings → Security before running this backup.");
  EXPECT_TRUE(backend_->list("users/").empty());
}

TEST_F(RunnerTest, NoKeyNeverWritesPlaintextOverAnEncryptedSet) {
  keys_->setPassphrase("pw");
  writeFile(data_ / "Docs" / "a.txt", "alpha");
  const BackupSet set = makeSet({(data_ / "Docs").string()});
  ASSERT_TRUE(runBackup(set).success);
  const auto packsBefore = keysUnder("packs");

  // A process that sees no key files: not configured, no key.
  keys_->factoryReset();
  writeFile(data_ / "Docs" / "b.txt", "bravo");
  RunnerResult refused = runBackup(set);
  EXPECT_FALSE(refused.success);
  ASSERT_TRUE(refused.errorMessage);
  EXPECT_NE(refused.errorMessage->find("is encrypted, but backup encryption is not unlocked"), std::string::npos)
      << *refused.errorMessage;
  EXPECT_EQ(keysUnder("manifests").size(), 1u);
  EXPECT_EQ(keysUnder("packs"), packsBefore);
}

}  // namespace
}  // namespace corvane
