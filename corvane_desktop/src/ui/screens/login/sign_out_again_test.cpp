// Signing out and in again in one run of the window, against the
// account-backend stand-in: sign-out forgets the session and nothing else
// (the backend and web-site addresses stay, so the security check loads and
// Sign In works at once), the tray offers no set while signed out, and the
// machine signs in again as the same device, whose sets stay its own: a set
// changed since the last synchronisation is still this machine's and
// restorable from the Restore page, and the Dashboard shows the same history.
#include <gtest/gtest.h>

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <fstream>

#include "common/time_format.h"
#include "ui/app/nav_items.h"
#include "ui/screens/restore/restore_point_card.h"
#include "ui/screens/restore/restore_screen.h"

#include "ui/app/main_shell.h"
#include "ui/screens/login/account_test_fixture.h"

namespace corvane::ui::testing {
namespace {

class SignOutAgainTest : public AccountPagesTest {
 protected:
  void signInThroughThePage() {
    type(QStringLiteral("login.email"), QString::fromUtf8(kEmail));
    type(QStringLiteral("login.password"), QString::fromUtf8(kPassword));
    passCaptcha(QStringLiteral("tok"));
    ASSERT_TRUE(enabled(QStringLiteral("login.signIn")));
    click(QStringLiteral("login.signIn"));
  }
  std::size_t devicesNamed(const std::string& name) {
    return server_->query("SELECT id FROM devices WHERE user_id = ? AND name = ?", nlohmann::json::array({userId_, name}))
        .size();
  }
  QString captchaAddress() const { return QString::fromStdString(server_->rootUrl()) + QStringLiteral("/en/embed/captcha"); }
  void logOut() {
    click(QStringLiteral("nav.settings"));
    pump();
    click(QStringLiteral("settings.logout"));
    pump();
  }
  void open(const QString& page) {
    app().mainShell()->select(navIndexOf(page));
    pump();
  }
  QString text(const QString& name) const {
    auto* label = find<QLabel>(name);
    return label ? label->text() : QStringLiteral("<missing %1>").arg(name);
  }
  // A finished run's manifest of `set` in its local destination, as the file
  // runner writes it (unencrypted), holding one file.
  void putRestorePoint(const BackupSet& set, std::int64_t completedMs) {
    nlohmann::ordered_json m;
    m["version"] = 1;
    m["backup_set_id"] = set.id();
    m["backup_set_name"] = set.name();
    m["user_id"] = userId_;
    m["started_at"] = localIsoString(fromEpochMillis(completedMs - 1000));
    m["completed_at"] = localIsoString(fromEpochMillis(completedMs));
    m["include_paths"] = set.includePaths();
    m["destination_id"] = "local_pc";
    m["files"] = nlohmann::json::array({{{"path", "/src/report.txt"},
                                         {"relative_path", "report.txt"},
                                         {"hash", std::string(64, 'a')},
                                         {"size", 12},
                                         {"modified_at", "2026-01-02T03:04:05.678"},
                                         {"storage_key", std::string(64, 'a')}}});
    const auto dir = std::filesystem::path(*set.destinationPath()) / "users" / userId_ / "sets" / set.id() /
                     "manifests";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / (std::to_string(completedMs) + ".json"), std::ios::binary) << m.dump();
  }
  bool syncIdle() { return !appState().setSyncInProgress(); }
  const BackupSet* setOf(const std::string& id) {
    for (const BackupSet& s : appState().backupSets())
      if (s.id() == id) return &s;
    return nullptr;
  }
};

TEST_F(SignOutAgainTest, SignOutKeepsTheSettingsAndTheNextSignInIsTheSameDevice) {
  markOnboarded();
  db_.saveSetting("bandwidth_limit_mbps", "7");
  db_.saveBackupSet(manualSet("1700000000001", "Documents"));
  startApp();
  ASSERT_EQ(app().home(), Home::login);
  ASSERT_NE(views_.last(), nullptr);
  EXPECT_EQ(views_.last()->loads.back().toString(), captchaAddress());

  // The first sign-in on this machine: the account already has a device of
  // this machine's name (registered before), and the machine is that device.
  signInThroughThePage();
  ASSERT_TRUE(pumpUntil([&] { return app().home() == Home::main; }));
  EXPECT_EQ(appState().settings().deviceId.value_or(""), deviceId_);
  ASSERT_TRUE(pumpUntil([&] { return tray_.exists(); }));
  EXPECT_EQ(tray_.texts(QStringLiteral("Backup")), QStringList({"All Backup Sets", "-", "Documents"}));

  // Log Out on the Settings page.
  click(QStringLiteral("nav.settings"));
  pump();
  click(QStringLiteral("settings.logout"));
  pump();
  ASSERT_EQ(app().home(), Home::login);
  const AppSettings& out = appState().settings();
  EXPECT_FALSE(out.isLoggedIn());
  EXPECT_FALSE(out.isDeviceRegistered());
  EXPECT_FALSE(out.accountUserId.has_value());
  EXPECT_EQ(out.supabaseUrl.value_or(""), server_->functionsUrl());
  EXPECT_EQ(out.websiteUrl, server_->rootUrl());
  EXPECT_EQ(out.bandwidthLimitMbps, 7);
  // The new sign-in page loads the check from the same web site...
  ASSERT_NE(views_.last(), nullptr);
  EXPECT_EQ(views_.last()->loads.back().toString(), captchaAddress());
  EXPECT_TRUE(bannerText(QStringLiteral("login.error")).isEmpty());
  // ...and the tray lists no set while nobody is signed in.
  EXPECT_EQ(tray_.texts(QStringLiteral("Backup")), QStringList({"(disabled) No backup sets configured"}));
  EXPECT_FALSE(tray_.choose(QStringLiteral("Backup/Documents")));
  shot(nullptr, QStringLiteral("login/after_sign_out"));

  // Signing in again works without a restart and is the same device.
  signInThroughThePage();
  ASSERT_TRUE(pumpUntil([&] { return app().home() == Home::main; }));
  EXPECT_EQ(appState().settings().deviceId.value_or(""), deviceId_);
  EXPECT_EQ(devicesNamed("PC-01"), 1u);
  EXPECT_EQ(tray_.texts(QStringLiteral("Backup")), QStringList({"All Backup Sets", "-", "Documents"}));
  // The key handed out for the same device is good for its heartbeat.
  std::optional<AppState::HeartbeatAttempt> beat;
  appState().sendHeartbeatNow([&](const AppState::HeartbeatAttempt& a) { beat = a; });
  ASSERT_TRUE(pumpUntil([&] { return beat.has_value(); }));
  EXPECT_EQ(beat->outcome, AppState::HeartbeatAttempt::Outcome::answered) << beat->error;
}

TEST_F(SignOutAgainTest, AfterSigningOutAndInTheSetsStayThisMachinesAndTheHistoryStays) {
  markOnboarded();
  const BackupSet stored = manualSet("1700000000002", "Documents", {.owningDeviceId = deviceId_});
  db_.saveBackupSet(stored);
  // Five runs of the history: three ended well, two failed.
  for (int i = 0; i < 5; ++i) {
    const bool ok = i < 3;
    db_.saveBackupJob(BackupJob({.id = "job-" + std::to_string(i),
                                 .backupSetId = stored.id(),
                                 .backupSetName = stored.name(),
                                 .status = ok ? "completed" : "failed",
                                 .startedAt = *IsoTime::parse("2026-12-1" + std::to_string(i) + "T02:00:00.000Z"),
                                 .completedAt = IsoTime::parse("2026-12-1" + std::to_string(i) + "T02:05:00.000Z"),
                                 .errorMessage = ok ? std::nullopt : std::optional<std::string>("disk full")}));
  }
  putRestorePoint(stored, 1765000000000);
  startApp();
  signInThroughThePage();
  ASSERT_TRUE(pumpUntil([&] { return app().home() == Home::main && syncIdle(); }));

  // The set is pushed with this machine as its owner, then changed here: the
  // changed row waits at the backend for this machine's next pull.
  const BackupSet* mine = setOf(stored.id());
  ASSERT_NE(mine, nullptr);
  appState().updateBackupSet(mine->copyWith({.name = std::string("Documents and reports")}));
  ASSERT_TRUE(pumpUntil([&] {
    const BackupSet* s = setOf(stored.id());
    return syncIdle() && s && !s->remoteDirty();
  }));

  logOut();
  ASSERT_EQ(app().home(), Home::login);
  signInThroughThePage();
  ASSERT_TRUE(pumpUntil([&] { return app().home() == Home::main && syncIdle(); }));
  EXPECT_EQ(appState().settings().deviceId.value_or(""), deviceId_);

  // Still this machine's set, in the state and in the database.
  const BackupSet* after = setOf(stored.id());
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->name(), "Documents and reports");
  EXPECT_FALSE(after->isRemoteMirror());
  EXPECT_EQ(after->owningDeviceId().value_or(""), deviceId_);
  EXPECT_FALSE(db_.getBackupSet(stored.id())->isRemoteMirror());

  // The Dashboard shows the history it showed before signing out.
  open(QStringLiteral("dashboard"));
  EXPECT_EQ(text(QStringLiteral("dashboard.stat.health.subtitle")), QStringLiteral("3 successful, 2 failed"));
  auto* noHistory = find<QWidget>(QStringLiteral("dashboard.noHistory"));
  ASSERT_NE(noHistory, nullptr);
  EXPECT_TRUE(noHistory->isHidden());

  // The Restore page offers its restore point, and opening it lists the files.
  open(QStringLiteral("restore"));
  auto* restore = qobject_cast<RestoreScreen*>(app().mainShell()->currentPage());
  ASSERT_NE(restore, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return !restore->loading() && !restore->counting(); }));
  auto* point = restore->findChild<RestorePointCard*>(QStringLiteral("restore.card.%1.0").arg(QString::fromStdString(stored.id())));
  ASSERT_NE(point, nullptr);
  EXPECT_EQ(point->findChild<QWidget*>(QStringLiteral("restore.card.otherDevice")), nullptr);
  EXPECT_EQ(point->findChild<QWidget*>(QStringLiteral("restore.card.unavailable")), nullptr);
  auto* action = point->findChild<QPushButton*>(QStringLiteral("restore.card.action"));
  ASSERT_NE(action, nullptr);
  ASSERT_TRUE(action->isEnabled());
  shot(nullptr, QStringLiteral("login/restore_after_sign_in_again"));
  action->click();
  ASSERT_TRUE(pumpUntil([&] { return !restore->opening(); }));
  EXPECT_EQ(restore->step(), 1);
}

}  // namespace
}  // namespace corvane::ui::testing
