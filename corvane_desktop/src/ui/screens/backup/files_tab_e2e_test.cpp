// The Files tab end to end: a set made in the editor and run by the real
// file runner through Run Now, to a local folder and the built-in cloud on
// the S3 peer, restored byte for byte; a second run stores no new pack
// (every file unchanged); with a key set up and unlocked nothing stored holds a file's
// plaintext; and a set the command line made for an S3-compatible bucket,
// edited here, still runs and restores.
#include <QtWidgets/QLineEdit>

#include "services/keys/encryption_key_service.h"
#include "ui/screens/backup/files_tab_test_fixture.h"

namespace corvane::ui::testing {
namespace {

namespace fs = std::filesystem;

class FilesTabE2eTest : public FilesTabTest {
 protected:
  // 2,000 files: nested folders, names outside ASCII, empty files and one of 64 MiB.
  std::map<std::string, std::string> bigTree() {
    std::map<std::string, std::string> files;
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    std::string big(64u << 20, '\0');
    for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
      const std::uint64_t v = next();
      std::memcpy(&big[i], &v, 8);
    }
    files["media/big.bin"] = std::move(big);
    for (int i = 1; i < 2000; ++i) {
      std::string name;
      if (i % 10 == 0) {
        name = "Документы/übersicht-日本-" + std::to_string(i) + ".txt";
      } else {
        name = "dir" + std::to_string(i % 37) + "/file-" + std::to_string(i) + ".txt";
      }
      files[name] = i % 25 == 0 ? std::string() : "content of file " + std::to_string(i) + std::string(i % 300, 'x');
    }
    return files;
  }
  // Makes a set in the editor as a user does; answers its id.
  std::string createInEditor(const std::string& name, const fs::path& source, const fs::path& localDest) {
    openTab();
    pressNamed("backup.newSet");
    auto* field = inPage<QLineEdit>("editor.name");
    field->setFocus();
    QTest::keyClicks(field, QString::fromStdString(name));
    presenter_.pickerAnswers.push_back(QString::fromStdString(source.string()));
    pressNamed("editor.addFolder");
    if (!localDest.empty()) {
      press(inPage("editor.dest.local_pc.check"));
      QTest::keyClicks(inPage<QLineEdit>("editor.dest.local_pc.path"), QString::fromStdString(localDest.string()));
    }
    pump();
    pressNamed("editor.save");
    EXPECT_EQ(lastMessage(), QStringLiteral("Backup set \"%1\" created successfully").arg(QString::fromStdString(name)));
    for (const BackupSet& s : appState().backupSets())
      if (s.name() == name) return s.id();
    ADD_FAILURE() << "no set named " << name;
    return {};
  }
  // Run Now on the card; true when the run completed.
  bool runNow(const std::string& id) {
    const std::size_t jobs = db_.getBackupJobs(100).size();
    pressIn(id, "setCard.runNow");
    if (!pumpUntil([&] { return db_.getBackupJobs(100).size() > jobs; })) return false;
    if (!pumpUntil([&] { return appState().runningCount() == 0; }, std::chrono::seconds(240))) return false;
    return db_.getBackupSet(id)->lastRunStatus() == std::optional<std::string>("completed");
  }
  std::size_t manifestsOn(const DestinationConfig& d, const std::string& id) {
    std::size_t n = 0;
    for (const auto& key : objectsUnder(d, setPrefix(id)))
      if (key.find("/manifests/") != std::string::npos) ++n;
    return n;
  }
};

TEST_F(FilesTabE2eTest, ASetMadeHereRunsToAFolderAndTheCloudAndRestoresByteForByte) {
  const fs::path source = writeSource("tree", bigTree());
  const fs::path dest = scratch() / "dest-local";
  const std::string id = createInEditor("Big tree", source, dest);
  ASSERT_FALSE(id.empty());
  const BackupSet set = *db_.getBackupSet(id);
  ASSERT_EQ(set.destinations().size(), 2u);
  EXPECT_EQ(set.destinations()[0].destination(), BackupDestination::cloud);

  ASSERT_TRUE(runNow(id));
  EXPECT_EQ(manifestsOn(set.destinations()[0], id), 1u);
  EXPECT_EQ(manifestsOn(set.destinations()[1], id), 1u);
  EXPECT_EQ(restoreDiffers(set, 0, source), "");
  EXPECT_EQ(restoreDiffers(set, 1, source), "");

  // A second run finds every file unchanged: it stores a manifest (and the
  // mark naming its writer) and no pack.
  auto withoutManifests = [&](const DestinationConfig& d) {
    std::vector<std::string> keys;
    for (const auto& key : objectsUnder(d, setPrefix(id)))
      if (key.find("/manifests/") == std::string::npos && key.find("/writers/") == std::string::npos)
        keys.push_back(key);
    return keys;
  };
  const auto cloudBefore = withoutManifests(set.destinations()[0]);
  const auto localBefore = withoutManifests(set.destinations()[1]);
  ASSERT_TRUE(runNow(id));
  EXPECT_EQ(manifestsOn(set.destinations()[0], id), 2u);
  EXPECT_EQ(manifestsOn(set.destinations()[1], id), 2u);
  EXPECT_EQ(withoutManifests(set.destinations()[0]), cloudBefore);
  EXPECT_EQ(withoutManifests(set.destinations()[1]), localBefore);
}

TEST_F(FilesTabE2eTest, WithAnUnlockedKeyNothingStoredHoldsAFilesPlaintext) {
  EncryptionKeyService& keys = EncryptionKeyService::instance();
  keys.setStorageRoot(scratch() / "keys");
  keys.setPassphrase("correct horse battery staple");
  ASSERT_TRUE(keys.isUnlocked());
  const std::string secret = "PLAINTEXT-MARKER-7f3a9c1e ";
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) files["f" + std::to_string(i) + ".txt"] = secret + std::string(500 + i, 'q');
  const fs::path source = writeSource("secret", files);
  const fs::path dest = scratch() / "dest-enc";
  ownKeys_ = false;  // the runner and the pages share the process's key service
  encryptionConfigured_ = true;
  const std::string id = createInEditor("Secret", source, dest);
  ASSERT_TRUE(runNow(id));
  std::size_t stored = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    if (!entry.is_regular_file()) continue;
    ++stored;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("PLAINTEXT-MARKER"), std::string::npos) << entry.path();
  }
  EXPECT_GT(stored, 0u);
  EXPECT_EQ(restoreDiffers(*db_.getBackupSet(id), 1, source), "");
  keys.resetForDebug();
}

TEST_F(FilesTabE2eTest, ABucketSetFromTheCommandLineEditedHereStillRunsAndRestores) {
  const fs::path source = writeSource("bucket", {{"a.txt", "alpha"}, {"ü/b.bin", std::string(300000, 'b')}, {"e", ""}});
  // The row `corvane sets create file … --dest s3-compat` writes.
  BackupSetFields f;
  f.id = std::to_string(QDateTime::currentMSecsSinceEpoch());
  f.name = "Bucket";
  f.includePaths = {source.string()};
  f.scheduleType = "manual";
  f.destinations = {s3Destination()};
  f.emailNotification = false;
  f.emailOnlyOnFailure = false;
  startApp();
  // The new set's id is the clock id with this installation's id.
  const std::optional<BackupSet> stored = db_.insertNewBackupSet(BackupSet(f));
  ASSERT_TRUE(stored);
  f.id = stored->id();
  appState().autoResumeExpiredPauses();  // reloads the list
  openTab();
  pressIn(f.id, "setCard.edit");
  auto* name = inPage<QLineEdit>("editor.name");
  name->setFocus();
  QTest::keyClicks(name, " renamed");
  pressNamed("editor.save");
  ASSERT_EQ(lastMessage(), "Backup set \"Bucket renamed\" updated");
  const BackupSet edited = *db_.getBackupSet(f.id);
  EXPECT_EQ(edited.destinations(), f.destinations);
  ASSERT_TRUE(runNow(f.id));
  EXPECT_EQ(manifestsOn(edited.destinations()[0], f.id), 1u);
  EXPECT_EQ(restoreDiffers(edited, 0, source), "");
}

}  // namespace
}  // namespace corvane::ui::testing
