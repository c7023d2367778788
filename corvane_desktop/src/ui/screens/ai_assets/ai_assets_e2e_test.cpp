// The AI Assets tab end to end: fixture folders for three probes (agent
// transcripts, a model cache holding a 64 MiB file, an MLflow run folder),
// the set configured through the wizard's widgets to the built-in cloud on
// the S3 peer and a local folder, Backup Now running the real file runner,
// and a restore from each destination byte for byte equal to the fixtures.
// The set reaches the account-backend stand-in with this device as owner;
// a second device of the account pulls it as a mirror that it can neither
// edit, run nor delete.
#include <cstring>

#include "api/backup_api_client.h"
#include "ui/screens/ai_assets/ai_assets_test_fixture.h"
#include "ui/testkit/screens_test_bed.h"

namespace corvane::ui::testing {
namespace {

namespace fs = std::filesystem;

class AiAssetsE2eTest : public AiAssetsBed<ScreensTest> {
 protected:
  void plantFixtures() {
    std::string big(64u << 20, '\0');
    std::uint64_t x = 0x2545f4914f6cdd1dULL;
    for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&big[i], &x, 8);
    }
    std::map<std::string, std::string> files = {
        {".cache/huggingface/hub/models--tiny/blobs/weights.safetensors", std::move(big)},
        {".cache/huggingface/hub/models--tiny/config.json", R"({"layers": 2})"},
        {"Documents/research/mlruns/0/meta.yaml", "name: default\n"},
        {"Documents/research/mlruns/0/run-1/metrics/loss", "1 0.5 0\n2 0.25 1\n"},
    };
    for (int i = 0; i < 40; ++i)
      files[".claude/projects/app/session-" + std::to_string(i) + ".jsonl"] =
          "{\"role\":\"user\",\"turn\":" + std::to_string(i) + "}\n" + std::string(i * 37, 't');
    files[".claude/projects/app/empty.jsonl"] = "";
    plant(files);
  }
};

TEST_F(AiAssetsE2eTest, ASetMadeInTheWizardBacksUpToTheCloudAndAFolderAndRestoresByteForByte) {
  plantFixtures();
  openTab();
  auto* wizard = openWizard();
  ASSERT_NE(wizard, nullptr);
  ASSERT_EQ(wizard->chosen().size(), 3u);
  next();
  const fs::path local = scratch() / "dest-ai";
  fs::create_directories(local);
  click(QStringLiteral("wizard.destinations.local_pc.check"));
  QTest::keyClicks(named<QLineEdit>(QStringLiteral("wizard.destinations.local_pc.path")),
                   QString::fromStdString(local.string()));
  pump();
  next();
  next();
  next();
  ASSERT_TRUE(pumpUntil([&] { return aiSets().size() == 1; }));
  const BackupSet set = aiSets().front();
  ASSERT_EQ(set.destinations().size(), 2u);
  EXPECT_EQ(set.destinations()[0].destination(), BackupDestination::cloud);
  EXPECT_EQ(set.includePaths().size(), 3u);

  click(QStringLiteral("aiAssets.backupNow"));
  EXPECT_TRUE(pumpUntil([&] { return lastMessage() == QStringLiteral("Backup started: ") + QString::fromStdString(set.name()); }))
      << lastMessage().toStdString();
  ASSERT_TRUE(pumpUntil([&] { return appState().runningCount() == 0; }, std::chrono::seconds(240)));
  ASSERT_EQ(stored(set.id())->lastRunStatus(), std::optional<std::string>("completed"));
  for (std::size_t d = 0; d < 2; ++d)
    for (const std::string& root : set.includePaths()) EXPECT_EQ(restoreDiffers(set, d, root), "") << d << " " << root;

  // The synchronisation took the set to the account with this device as owner.
  ASSERT_TRUE(pumpUntil([&] {
    appState().syncBackupSetsNow();
    return server_->query("SELECT 1 FROM backup_sets WHERE id = ?", Json::array({set.id()})).size() == 1;
  }));
  const Json row = Json::parse(
      server_->query("SELECT row FROM backup_sets WHERE id = ?", Json::array({set.id()}))[0]["row"].get<std::string>());
  EXPECT_EQ(row["owning_device_id"], deviceId_);
  EXPECT_EQ(row["type_metadata"].is_string() ? Json::parse(row["type_metadata"].get<std::string>())["ai_assets"]
                                             : row["type_metadata"]["ai_assets"],
            true);

  // A second device of the account: the set comes down as a mirror.
  const Json reg = api_->registerDevice("PC-02", "10.0.22631", "1.27.3");
  const std::string second = reg["data"]["device_id"].get<std::string>();
  app_.reset();
  pump();
  // The second device is another installation: this profile becomes one of
  // its own, as a machine copied from the first does with `devices new-id`.
  db_.giveThisCopyAnIdOfItsOwn();
  db_.saveSetting("device_id", second);
  db_.saveSetting("device_key", reg["data"]["device_key"].get<std::string>());
  db_.deleteBackupSet(set.id());
  db_.saveSetting("backup_sets_sync_cursor", "");  // the new device has pulled nothing yet
  startApp();
  ASSERT_TRUE(pumpUntil([&] {
    if (!appState().setSyncInProgress()) appState().syncBackupSetsNow();
    const auto s = db_.getBackupSet(set.id());
    return s && s->isRemoteMirror();
  }));
  openTab();
  EXPECT_FALSE(named("aiAssets.banner")->property("configured").toBool());
  EXPECT_TRUE(visible(QString::fromStdString("aiAssets.mirror." + set.id())));
  EXPECT_FALSE(visible(QStringLiteral("aiAssets.edit")));
  EXPECT_FALSE(visible(QStringLiteral("aiAssets.backupNow")));
  EXPECT_FALSE(visible(QStringLiteral("aiAssets.delete")));
  shot(page_, QStringLiteral("mirror_second_device"));

  const BackupSet mirror = *db_.getBackupSet(set.id());
  std::exception_ptr refused;
  bool answered = false;
  appState().runBackup(mirror, [&](std::exception_ptr e) {
    refused = e;
    answered = true;
  });
  ASSERT_TRUE(pumpUntil([&] { return answered; }));
  EXPECT_TRUE(refused);
  appState().updateBackupSet(mirror.copyWith({.name = "Taken over"}));
  bool removed = false;
  appState().removeBackupSet(set.id(), [&](std::exception_ptr) { removed = true; });
  ASSERT_TRUE(pumpUntil([&] { return removed; }));
  ASSERT_TRUE(db_.getBackupSet(set.id()).has_value());
  EXPECT_EQ(db_.getBackupSet(set.id())->name(), set.name());
  EXPECT_TRUE(db_.getBackupSet(set.id())->isRemoteMirror());
}

}  // namespace
}  // namespace corvane::ui::testing
