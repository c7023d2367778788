#pragma once
// Window tests of the Backup page's Files tab over the real state (the test
// bed's stand-in account, real runners): the page is opened from the rail as
// a user opens it, with the test's clock (the state's manual clock, so the
// scheduler and the page agree), a scripted run gate, a folder counter and
// sync folders planted under the scratch folder. The pages check a key
// service of the test's own (cheap Argon2id); the first-encryption prompt
// counts as answered unless a test clears the setting.
#include <gtest/gtest.h>

#include "ui/screens/backup/qstring_print_test_fixture.h"

#include <QtCore/QDir>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>

#include <atomic>
#include <map>
#include <mutex>

#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/keys_test_fixture.h"
#include "services/protect/machine_protector.h"
#include "ui/app/main_shell.h"
#include "ui/app/nav_items.h"
#include "ui/helpers/destination_choices.h"
#include "ui/screens/backup/backup_screen.h"
#include "ui/screens/backup/backup_set_card.h"
#include "ui/screens/backup/backup_tabs_screen.h"
#include "ui/screens/backup/job_progress_card.h"
#include "ui/testkit/screens_test_bed.h"
#include "ui/testkit/screenshot.h"
#include "ui/widgets/encryption_seams.h"


namespace corvane::ui::testing {

// Windows paths over the scratch folder ("G:\x" is <root>/G/x).
class PlantedFolders final : public SyncFolderEnvironment {
 public:
  explicit PlantedFolders(std::filesystem::path root) : root_(std::move(root)) {}
  std::optional<QString> variable(const char* name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  bool isDirectory(const QString& path) const override { return QFileInfo(local(path)).isDir(); }
  void plant(const QString& windowsPath) const { QDir().mkpath(local(windowsPath)); }
  std::map<std::string, QString> vars;

 private:
  QString local(QString p) const {
    if (p.size() >= 2 && p[1] == QLatin1Char(':')) p = QString(p[0]) + p.mid(2);
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QString::fromStdString(root_.string()) + QStringLiteral("/planted/") + p;
  }
  std::filesystem::path root_;
};

class FilesTabTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    folders_ = std::make_unique<PlantedFolders>(scratch());
    EncryptionKeyService::Options options;
    options.setupParams = [](Bytes salt) { return testing_support::fastKdfParams(std::move(salt)); };
    keys_ = std::make_unique<EncryptionKeyService>(db_, audit_, protector_, options);
    services_.keys = keys_.get();
    db_.saveSetting("encryption_first_prompt_dismissed", "1");
  }
  void TearDown() override {
    ScreensTest::TearDown();
    keys_.reset();
  }
  // The wall clock of the page and the state, local time (the tests run in UTC).
  void setNow(const QDateTime& t) { clock_.setNow(SystemTime(std::chrono::milliseconds(t.toMSecsSinceEpoch()))); }
  QDateTime now() const { return QDateTime::fromMSecsSinceEpoch(clock_.epochMs()); }

  // Opens the Backup page from the rail with the test's seams.
  BackupScreen* openTab() {
    if (!app_) startApp();
    if (ownKeys_) app().pages().encryption = &services_;
    app().mainShell()->select(navIndexOf(QStringLiteral("backup")));
    pump();
    auto* tabs = qobject_cast<BackupTabsScreen*>(app().mainShell()->currentPage());
    EXPECT_NE(tabs, nullptr);
    page_ = tabs->files();
    page_->setSeams(seams());
    pump();
    return page_;
  }
  BackupScreenSeams seams() {
    BackupScreenSeams s;
    if (gate_) s.gate = gate_;
    s.openLog = [this](const std::string& path) {  // on a worker
      std::lock_guard<std::mutex> lock(logMu_);
      logsOpened_.push_back(path);
      return logOpens_.load();
    };
    s.editor.env = folders_.get();
    s.editor.now = [this] { return now(); };
    if (!ownKeys_) s.editor.encryptionConfigured = [this] { return encryptionConfigured_; };
    if (folderStats_) s.editor.folderStats = folderStats_;
    return s;
  }

  BackupSetCard* card(const std::string& setId) const { return page_->setCard(setId); }
  template <class W = QWidget>
  W* inCard(const std::string& setId, const char* name) const {
    return card(setId) ? card(setId)->findChild<W*>(QString::fromLatin1(name)) : nullptr;
  }
  bool shownInCard(const std::string& setId, const char* name) const {
    QWidget* w = inCard(setId, name);
    return w && w->isVisibleTo(card(setId));
  }
  template <class W = QWidget>
  W* inPage(const QString& name) const {
    return page_->findChild<W*>(name);
  }
  bool shown(const QString& name) const {
    QWidget* w = inPage(name);
    return w && w->isVisibleTo(page_);
  }
  void press(QWidget* w) {
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->isEnabled());
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(4, 4));
    pump();
  }
  void pressIn(const std::string& setId, const char* name) { press(inCard(setId, name)); }
  void pressNamed(const QString& name) { press(inPage(name)); }
  QString lastMessage() const {
    return presenter_.messages.empty() ? QString() : presenter_.messages.back().text;
  }
  MessageKind lastKind() const {
    return presenter_.messages.empty() ? MessageKind::neutral : presenter_.messages.back().kind;
  }
  // Stores a set as the state would have it (this device its owner).
  // Own sets through the state (an expired pause stays until the
  // scheduler's pass); another device's straight into the database.
  void store(BackupSetFields f) {
    if (!app_) startApp();
    if (f.isRemoteMirror) {
      if (!f.owningDeviceId) f.owningDeviceId = std::string("0f0e0d0c-0b0a-4908-8706-050403020100");
      db_.saveBackupSet(BackupSet(std::move(f)));
      appState().autoResumeExpiredPauses();  // reloads the list
    } else {
      if (!f.owningDeviceId) f.owningDeviceId = deviceId_;
      // The row first: a change through the state keeps the stored last-run fields.
      const BackupSet set(std::move(f));
      db_.saveBackupSet(set);
      appState().updateBackupSet(set);
    }
    pump();
  }
  void shot(const QString& name, QSize size = {}) {
    shoot(&app().window(), QStringLiteral("files_tab/") + name, size);
    if (size.isValid()) app().window().resize(1120, 720);
  }

  BackupScreen* page_ = nullptr;
  LocalMachineProtector protector_;
  EncryptionAuditService audit_{db_, [] { return std::string("native=portable"); }};
  std::unique_ptr<EncryptionKeyService> keys_;
  EncryptionSeams services_;
  bool ownKeys_ = true;  // false: the pages use the process-wide key service
  ui::RunNowGate gate_;
  bool encryptionConfigured_ = false;
  std::atomic<bool> logOpens_{true};
  std::mutex logMu_;
  std::vector<std::string> logsOpened_;
  std::vector<std::string> logsOpened() {
    std::lock_guard<std::mutex> lock(logMu_);
    return logsOpened_;
  }
  std::function<FolderCount(const std::string&)> folderStats_;
  std::unique_ptr<PlantedFolders> folders_;
};

}  // namespace corvane::ui::testing
