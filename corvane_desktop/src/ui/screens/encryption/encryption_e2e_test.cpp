// The encryption pages end to end, signed in against the account-backend
// stand-in, with the process's own key service (production Argon2id costs),
// real worker threads and the real file runner:
//  - Run Now on a machine without encryption opens the first prompt;
//    "Configure Encryption" leads to the set-up, the backup is re-run, and
//    what lands on the destination is encrypted (the manifest's body too);
//  - "Lock Now" and a restart of the window: with "Stay unlocked between
//    sessions" on the new window is unlocked from the machine keystore, with
//    it off it stays locked.
#include <QtTest/QTest>

#include <atomic>
#include <fstream>

#include "services/app_state/production_seams.h"
#include "services/jobs/runner_factory.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/encryption_manifest_fields.h"
#include "ui/helpers/run_now_gate.h"
#include "ui/screens/encryption/backup_encryption_screen.h"
#include "ui/screens/encryption/encryption_test_fixture.h"
#include "ui/screens/encryption/passphrase_dialog.h"

namespace corvane::ui::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMarker = "PLAINTEXT-MARKER-41c9e0";

class EncryptionE2eTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    useWorkerThreads();
    runners_ = defaultRunnerFactory();
    db_.saveSetting("service_install_offered", "1");
    // A new process's key service: nothing held; its key files and the
    // machine keystore lie in the scratch folders the fixture's environment
    // names (no storage-root override: under one the keystore is never
    // written).
    EncryptionKeyService::instance().resetForDebug();
    // The start-up unlock of the production road, counted when it ends.
    work_.unlockKeystore = [this, unlock = keystoreUnlockWork()] {
      unlock();
      ++startupUnlocks_;
    };
    const fs::path source = scratch_ / "source";
    fs::create_directories(source / "Quarterly Reports");
    for (int i = 0; i < 20; ++i) {
      std::ofstream(source / "Quarterly Reports" / ("report-" + std::to_string(i) + ".txt"), std::ios::binary)
          << kMarker << std::string(400 + i, 'r');
    }
  }
  void TearDown() override {
    UiTest::TearDown();
    // The "Stay unlocked" switch is a setting the process's key service
    // keeps: a test that turned it off leaves it on again (its default), so
    // the tests after it in this process still find their key in the
    // machine keystore.
    EncryptionKeyService::instance().setBackgroundRotationAllowed(true);
    EncryptionKeyService::instance().resetForDebug();
  }

  // Closes the window as the process ends, then starts a new one over the
  // same database, key files and keystore.
  void restartWindow() {
    ASSERT_TRUE(pumpUntil([this] { return appState().runningCount() == 0; }));
    app_.reset();
    loop_.runUntilIdle();
    EncryptionKeyService::instance().resetForDebug();
    startApp();
  }

  std::atomic<int> startupUnlocks_{0};

  BackupEncryptionScreen* encryptionPage() const { return app_->window().findChild<BackupEncryptionScreen*>(); }
  bool settled(BackupEncryptionScreen* page) const { return page && !page->loading() && !page->busy(); }
  void clickOn(QWidget* page, const QString& name) {
    auto* button = page->findChild<QAbstractButton*>(name);
    ASSERT_NE(button, nullptr) << name.toStdString();
    QTest::mouseClick(button, Qt::LeftButton);
    pump();
  }
  void setPassphraseOn(BackupEncryptionScreen* page) {
    clickOn(page, "encryption.set");
    auto* dialog = qobject_cast<PassphraseDialog*>(presenter_.current());
    ASSERT_NE(dialog, nullptr);
    dialog->field()->setText(kGoodPassphrase);
    dialog->confirmField()->setText(kGoodPassphrase);
    QTest::mouseClick(dialog->findChild<QPushButton*>("passphrase.submit"), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return settled(page) && page->condition() == EncryptionCondition::unlocked; },
                          std::chrono::seconds(60)));
  }
  std::vector<fs::path> storedFiles(const fs::path& dest) const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
      if (entry.is_regular_file()) out.push_back(entry.path());
    }
    return out;
  }
  static std::string bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(EncryptionE2eTest, TheFirstPromptLeadsToSetUpAndTheRerunBackupIsEncrypted) {
  const BackupSet set = manualSet("set-reports", "Reports");
  db_.saveBackupSet(set);
  startApp();
  auto owner = std::make_unique<QObject>();
  int runs = 0;
  const auto run = [&] {
    ++runs;
    appState().runBackup(set, [](std::exception_ptr) {});
  };

  gateRunNow(app().pages(), owner.get(), run);
  ASSERT_TRUE(pumpUntil([this] { return presenter_.current() != nullptr; }));
  EXPECT_EQ(presenter_.current()->objectName(), "encryption.firstPrompt");
  ASSERT_TRUE(presenter_.press("Configure Encryption"));
  ASSERT_TRUE(pumpUntil([this] { return settled(encryptionPage()); }));
  BackupEncryptionScreen* page = encryptionPage();
  EXPECT_EQ(page->condition(), EncryptionCondition::notConfigured);
  setPassphraseOn(page);
  ASSERT_TRUE(app().pageHost().pop());
  pump();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(presenter_.messages.back().text, kRerunAfterSetupMessage);

  gateRunNow(app().pages(), owner.get(), run);
  ASSERT_TRUE(pumpUntil([&] { return runs == 1; }));
  ASSERT_TRUE(pumpUntil([&] { return !db_.getBackupJobs(5).empty() && appState().runningCount() == 0; },
                        std::chrono::seconds(120)));
  ASSERT_EQ(db_.getBackupJobs(5).front().status(), "completed");

  const fs::path dest = *set.destinations()[0].localPath();
  std::size_t manifests = 0;
  for (const fs::path& file : storedFiles(dest)) {
    const std::string bytes = bytesOf(file);
    EXPECT_EQ(bytes.find(kMarker), std::string::npos) << file;
    if (file.parent_path().filename() != "manifests" || file.extension() != ".json") continue;
    ++manifests;
    EXPECT_EQ(bytes.find("Quarterly Reports"), std::string::npos) << "a file name in the clear: " << file;
    const ManifestEncryptionState state = readEncryptionState(Json::parse(bytes));
    EXPECT_FALSE(state.isPlaintext) << file;
    EXPECT_TRUE(state.bodyEncrypted) << file;
    EXPECT_EQ(state.version, 2) << file;
  }
  EXPECT_EQ(manifests, 1u);
}

TEST_F(EncryptionE2eTest, LockNowThenARestartUnlocksFromTheKeystoreOnlyWhileTheSwitchIsOn) {
  struct Case {
    bool stayUnlocked;
    EncryptionCondition afterRestart;
  };
  for (const Case& c : {Case{true, EncryptionCondition::unlocked}, Case{false, EncryptionCondition::locked}}) {
    SCOPED_TRACE(c.stayUnlocked ? "switch on" : "switch off");
    if (EncryptionKeyService::instance().isConfigured()) EncryptionKeyService::instance().factoryReset();
    if (app_) restartWindow();
    else startApp();
    BackupEncryptionScreen* page = openBackupEncryption(app().pages());
    ASSERT_TRUE(pumpUntil([&] { return settled(page); }));
    ASSERT_EQ(page->condition(), EncryptionCondition::notConfigured);
    setPassphraseOn(page);
    if (!c.stayUnlocked) {
      clickOn(page, "encryption.staySwitch");
      ASSERT_TRUE(pumpUntil([&] { return settled(page) && !page->shown().backgroundAllowed; }));
    }
    clickOn(page, "encryption.lock");
    ASSERT_TRUE(pumpUntil([&] { return settled(page) && page->condition() == EncryptionCondition::locked; }));
    EXPECT_EQ(presenter_.messages.back().text, "Encryption locked for this session.");
    EXPECT_FALSE(EncryptionKeyService::instance().isUnlocked());

    const int unlocks = startupUnlocks_;
    restartWindow();
    // The new window's start-up unlock runs on a worker; the page opened
    // after it ends reads its outcome.
    ASSERT_TRUE(pumpUntil([&] { return startupUnlocks_ > unlocks; }, std::chrono::seconds(30)));
    page = openBackupEncryption(app().pages());
    ASSERT_TRUE(pumpUntil([&] { return settled(page); }));
    EXPECT_EQ(page->condition(), c.afterRestart);
    EXPECT_EQ(EncryptionKeyService::instance().isUnlocked(), c.stayUnlocked);
  }
}

}  // namespace
}  // namespace corvane::ui::testing
