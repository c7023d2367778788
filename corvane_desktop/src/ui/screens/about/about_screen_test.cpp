// The About page inside the real main window: the paths it shows for the
// environment, the folder buttons, the apply-log dialog, "Check for Updates"
// against the state's real UpdateService (none, an update, a skipped
// release, during a backup), the connectivity row's messages, keyboard order
// and pictures of the page and the log dialog.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>

#include <fstream>

#include "services/update/update_service.h"
#include "ui/app/main_shell.h"
#include "ui/screens/about/about_screen.h"
#include "ui/screens/about/apply_log_dialog.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"
#include "services/app_state/production_seams.h"
#include "services/storage/cloud_backend.h"
#include "ui/widgets/connectivity_status_row.h"

namespace corvane::ui::testing {
namespace {

namespace fs = std::filesystem;

// Runs the page in the real app with three things under the test's control: the folder variables,
// the release the update check finds, and the connectivity result. A test sets found_ or
// connectivity_, calls openAbout(), clicks by object name, then reads the labels, the presenter's
// messages and the opened URLs.
class AboutScreenTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The old values are copied before they are overwritten, since getenv's pointer may not
    // survive a setenv. An unset variable is kept as nullopt, so that TearDown unsets it again
    // instead of leaving it empty.
    for (const char* name : {"APPDATA", "ProgramData"}) {
      const char* old = std::getenv(name);
      savedEnv_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    appData_ = scratch_ / "AppData";
    programData_ = scratch_ / "ProgramData";
    ::setenv("APPDATA", appData_.c_str(), 1);
    ::setenv("ProgramData", programData_.c_str(), 1);
    // The service is made inside the hook because it needs the executor from deps. Its source
    // lambda reads found_ at each check, so a test can change the release between two clicks
    // without restarting the app.
    adjustDeps_ = [this](AppStateDeps& deps) {
      updates_ = std::make_unique<UpdateService>(loop_, deps.executor, clock_, db_, [this] { return found_; });
      deps.updates = updates_.get();
    };
    db_.saveSetting("service_install_offered", "1");
    // Reads connectivity_ at each run as well, so changing the member is enough to change the next
    // result.
    work_.connectivityTest = [this](LocalDb&) { return connectivity_; };
  }
  void TearDown() override {
    // The base class goes first: the app was given a bare pointer to the update service, which has
    // to stay valid until the app is done with it.
    UiTest::TearDown();
    updates_.reset();
    // Also restores variables that a single test added to savedEnv_, not just the two from SetUp.
    for (const auto& [name, value] : savedEnv_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void openAbout() {
    startApp();
    click(QStringLiteral("nav.about"));
    // The cast gives null when the current page is of another type, so a wrong navigation target
    // is caught here.
    screen_ = qobject_cast<AboutScreen*>(app().mainShell()->currentPage());
    ASSERT_NE(screen_, nullptr);
  }
  QString value(const QString& name) {
    auto* l = find<QLabel>(name);
    return l ? l->text() : QStringLiteral("<none>");
  }
  QString lastMessage() const { return presenter_.messages.empty() ? QString() : presenter_.messages.back().text; }
  // currentVersion is the version the page shows as running, so the expected text can name both:
  // v1.30.0 available, v1.27.3 installed.
  UpdateInfo release() {
    UpdateInfo i;
    i.latestVersion = "1.30.0";
    i.currentVersion = "1.27.3";
    i.installType = InstallType::windowsZip;
    return i;
  }

  fs::path appData_, programData_;
  std::optional<UpdateInfo> found_;
  std::unique_ptr<UpdateService> updates_;
  // The default is a passed test of 87 ms, which the page reports as "Connectivity OK · 87 ms".
  ConnectivityResult connectivity_{true, 87, IsoTime::localNow(), std::nullopt, std::nullopt};
  AboutScreen* screen_ = nullptr;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};

TEST_F(AboutScreenTest, ShowsTheBuildThePathsAndTheResources) {
  openAbout();
  EXPECT_EQ(value(QStringLiteral("about.build.Version")), "v1.27.3");
  EXPECT_EQ(value(QStringLiteral("about.build.Channel")), "stable");
#ifndef _WIN32
  EXPECT_EQ(value(QStringLiteral("about.build.Platform")), "Linux");
  EXPECT_FALSE(value(QStringLiteral("about.build.OS Version")).startsWith(QStringLiteral("windows")))
      << "a Linux machine's own version text";
  EXPECT_FALSE(value(QStringLiteral("about.build.OS Version")).isEmpty());
#endif
  // The download folder comes from APPDATA and the log from ProgramData. SetUp gives the two
  // different roots, so mixing them up would show here.
  EXPECT_EQ(value(QStringLiteral("about.paths.Update download location")),
            QString::fromStdString((appData_ / "Corvane" / "updates").string()));
  EXPECT_EQ(value(QStringLiteral("about.paths.Apply log")),
            QString::fromStdString((programData_ / "Corvane" / "updates" / "apply-update.log").string()));
  EXPECT_EQ(value(QStringLiteral("about.header.version")), "Desktop Agent · v1.27.3");
  EXPECT_EQ(value(QStringLiteral("about.link.support.text")), "support@corvane.example");
  // The address the built-in cloud storage uses here, never a name it does not use.
  const char* endpoint = std::getenv("CORVANE_CLOUD_ENDPOINT");
  // The endpoint depends on the machine the test runs on, so the expected text is worked out from
  // the same settings as the page's.
  EXPECT_EQ(value(QStringLiteral("about.cloud.Endpoint")),
            cloudEndpointText(S3Config::builtInSettings().endpoint));
  if (!endpoint || !*endpoint) EXPECT_NE(value(QStringLiteral("about.cloud.Endpoint")), "S3-Corvane-Canada-East");
  // Every button and link can be reached and read by name.
  for (auto* b : screen_->findChildren<QAbstractButton*>()) {
    EXPECT_FALSE(b->accessibleName().isEmpty()) << b->objectName().toStdString();
    EXPECT_NE(b->focusPolicy() & Qt::TabFocus, 0) << b->objectName().toStdString();
  }
  // The keyboard goes down the page: the folder buttons before the links, the links before the update check.
  QStringList order;
  QWidget* w = find<QWidget>(QStringLiteral("about.openInstall"));
  // The focus chain is a ring through the whole window and never reaches null by itself, so the
  // count of 400 ends the walk. Names may come up again on a second round; indexOf takes the
  // first, which is the order counted from the install folder button.
  for (int i = 0; i < 400 && w; ++i, w = w->nextInFocusChain()) {
    if (w->objectName().startsWith("about.") && w->focusPolicy() & Qt::TabFocus) order << w->objectName();
  }
  EXPECT_LT(order.indexOf("about.openInstall"), order.indexOf("about.showApplyLog"));
  EXPECT_LT(order.indexOf("about.showApplyLog"), order.indexOf("about.link.website"));
  EXPECT_LT(order.indexOf("about.link.terms"), order.indexOf("about.checkForUpdates"));
  shoot(&app().window(), QStringLiteral("about/page-top"));
  auto* scroll = find<QScrollArea>(QStringLiteral("about.scroll"));
  // The update card is the last one, so it is scrolled into view and the events are run before the
  // second picture is taken.
  scroll->ensureWidgetVisible(find<QWidget>(QStringLiteral("about.checkForUpdates")));
  pump();
  shoot(&app().window(), QStringLiteral("about/page-bottom"));

  click(QStringLiteral("about.link.docs"));
  click(QStringLiteral("about.link.support"));
  // Comparing the whole list checks the order of the two clicks and also that nothing earlier in
  // the test opened an address.
  EXPECT_EQ(urls_.opened, (std::vector<std::string>{"https://docs.corvane.example", "mailto:support@corvane.example"}));
}

TEST_F(AboutScreenTest, WithoutTheWindowsVariablesThePathsAreThisMachinesFolders) {
  ::unsetenv("APPDATA");
  ::unsetenv("ProgramData");
  // The bed points the user and machine folders at scratch folders, as a
  // user's XDG_DATA_HOME and the agent's PROGRAMDATA would.
  const char* userData = std::getenv("XDG_DATA_HOME");
  // Names of environment variables are case-sensitive on Linux, so PROGRAMDATA is a different
  // variable from the ProgramData just unset and still holds its value.
  const char* machineData = std::getenv("PROGRAMDATA");
  // Both have to be set and not empty, as the expected paths below are built from them.
  ASSERT_TRUE(userData && *userData && machineData && *machineData);
  openAbout();
  EXPECT_EQ(value(QStringLiteral("about.paths.Update download location")),
            QString::fromStdString((fs::path(userData) / "Corvane" / "updates").string()));
  EXPECT_EQ(value(QStringLiteral("about.paths.Apply log")),
            QString::fromStdString((fs::path(machineData) / "Corvane" / "updates" / "apply-update.log").string()));
}

TEST_F(AboutScreenTest, FolderButtonsCreateAndOpenTheFolder) {
  openAbout();
  click(QStringLiteral("about.openUpdates"));
  EXPECT_TRUE(fs::is_directory(appData_ / "Corvane" / "updates"));
  // Stops the test unless exactly one address was opened, so that reading element 0 is valid.
  ASSERT_EQ(urls_.opened.size(), 1u);
  // The scratch path starts with a slash of its own, so the result has the three slashes of a
  // local file URL.
  EXPECT_EQ(urls_.opened[0], "file://" + (appData_ / "Corvane" / "updates").string());
}

TEST_F(AboutScreenTest, TheApplyLogDialogMissingUnreadableAndPresent) {
  openAbout();
  const fs::path log = programData_ / "Corvane" / "updates" / "apply-update.log";
  // arrange puts the log into the wanted state and expect judges the dialog's text. The cases
  // share one page and one path, so each starts from what the one before left.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<bool(const QString&)> expect;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, [](const QString& t) { return t.startsWith("No apply-update.log found at:\n"); }},
      {"unreadable", [&] { fs::create_directories(log); },
       [&](const QString& t) { return t.startsWith(QString::fromStdString("Could not read " + log.string() + ":\n")); }},
      {"present",
       [&] {
         // The folder has to go before a file can take its name. The stream is a temporary and
         // closes at the end of its statement, so the text is on disk before the click.
         fs::remove_all(log);
         std::ofstream(log) << "[2026-12-15T10:00:00.0000000+00:00] updater start pid=9 parent=4242 dir=C:\\Corvane\n"
                               "[2026-12-15T10:00:02.0000000+00:00] robocopy exit=1\n"
                               "[2026-12-15T10:00:03.0000000+00:00] done\n";
       },
       [](const QString& t) { return t.endsWith("] done\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    click(QStringLiteral("about.showApplyLog"));
    auto* dialog = qobject_cast<ApplyLogDialog*>(presenter_.current());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Apply-update log");
    EXPECT_TRUE(c.expect(dialog->view()->toPlainText())) << dialog->view()->toPlainText().toStdString();
    EXPECT_EQ(dialog->view()->width(), 600);
    EXPECT_TRUE(dialog->view()->isReadOnly());
    EXPECT_EQ(dialog->view()->font().pointSize(), 11);
    shoot(dialog, QStringLiteral("about/apply-log-") + c.name);
    // The dialog is closed in each round; otherwise the next case could find this one still
    // current and check the old text.
    ASSERT_TRUE(presenter_.press(QStringLiteral("Close")));
    pump();
    EXPECT_EQ(presenter_.current(), nullptr);
  }
}

TEST_F(AboutScreenTest, CheckForUpdatesAnswers) {
  openAbout();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    QString answer;
    std::chrono::milliseconds duration;
  };
  // The order matters. "skipped" keeps the release that "update" put into found_ and only marks
  // 1.30.0 as skipped, so its answer shows that a release which is still found is held back.
  const std::vector<Case> cases = {
      {"none", [&] { found_.reset(); }, "You are on v1.27.3 — the latest version.", std::chrono::seconds(4)},
      {"update", [&] { found_ = release(); },
       "Update available: v1.30.0 (you have v1.27.3). Open the dashboard to install.", std::chrono::seconds(6)},
      {"skipped", [&] { db_.markUpdateSkipped("1.30.0"); }, "You are on v1.27.3 — the latest version.",
       std::chrono::seconds(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Cleared so that the two messages counted below belong to this case: first the notice of 2
    // seconds, then the answer.
    presenter_.messages.clear();
    click(QStringLiteral("about.checkForUpdates"));
    pump();
    ASSERT_EQ(presenter_.messages.size(), 2u);
    EXPECT_EQ(presenter_.messages[0].text, "Checking for updates…");
    EXPECT_EQ(presenter_.messages[0].duration, std::chrono::seconds(2));
    EXPECT_EQ(presenter_.messages[1].text, c.answer);
    EXPECT_EQ(presenter_.messages[1].duration, c.duration);
  }
}

TEST_F(AboutScreenTest, CheckForUpdatesDuringABackupAnswersTheLastPublishedValue) {
  found_ = release();
  openAbout();
  // Nothing may have been published yet. With a release already in lastInfo(), the answer at the
  // end would be a different one.
  ASSERT_FALSE(updates_->lastInfo().has_value());
  db_.saveBackupJob(BackupJob(BackupJobFields{.id = "runner-job", .backupSetId = "set-x", .backupSetName = "Server",
                                              .jobType = "incremental", .status = "running",
                                              .startedAt = IsoTime::localNow()}));
  // The job was written straight to the database, so time is moved on for the state to notice it;
  // the assertion below confirms that it did before the click.
  advance(std::chrono::seconds(6));
  ASSERT_TRUE(appState().hasActiveJobs());
  click(QStringLiteral("about.checkForUpdates"));
  pump();
  // found_ holds a release, yet the answer is "latest": during a backup the service hands back its
  // last published value, which is empty here.
  EXPECT_EQ(lastMessage(), "You are on v1.27.3 — the latest version.");
}

TEST_F(AboutScreenTest, ConnectivityOkAndFailed) {
  openAbout();
  auto* row = screen_->connectivityRow();
  ASSERT_NE(row, nullptr);
  // refresh() starts the test through the row itself, without a click on it.
  row->refresh();
  pump();
  ASSERT_FALSE(presenter_.messages.empty());
  EXPECT_EQ(lastMessage(), "Connectivity OK · 87 ms");
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::success);
  EXPECT_EQ(presenter_.messages.back().duration, std::chrono::seconds(3));

  connectivity_ = ConnectivityResult{false, 0, IsoTime::localNow(), std::string("timeout"), std::nullopt};
  row->refresh();
  pump();
  EXPECT_EQ(lastMessage(), "Connectivity FAILED · timeout");
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::error);
  // Neither an error nor a detail is given, so the message falls back to "unknown error".
  connectivity_ = ConnectivityResult{false, 0, IsoTime::localNow(), std::nullopt, std::nullopt};
  row->refresh();
  pump();
  EXPECT_EQ(lastMessage(), "Connectivity FAILED · unknown error");
}

// On a machine without an address for the built-in cloud storage, the real
// test names the cause (as `connectivity test` does), the row turns red
// with the failure and its time, and the card names no address it does not
// use. A test that could not run at all is a failure with its cause too.
TEST_F(AboutScreenTest, FailedConnectivityNamesItsCauseAndTheRowShowsIt) {
  // The value is saved before it is unset, so that TearDown can put it back. Unsetting comes
  // before openAbout() because the card reads the endpoint while it is built.
  savedEnv_.emplace_back("CORVANE_CLOUD_ENDPOINT", std::getenv("CORVANE_CLOUD_ENDPOINT")
                                                         ? std::optional<std::string>(std::getenv("CORVANE_CLOUD_ENDPOINT"))
                                                         : std::nullopt);
  ::unsetenv("CORVANE_CLOUD_ENDPOINT");
  work_.connectivityTest = connectivityTestWork();
  openAbout();
  EXPECT_EQ(screen_->findChild<QLabel*>(QStringLiteral("about.cloud.Endpoint"))->text(), "None on this machine");
  auto* row = screen_->connectivityRow();
  ASSERT_NE(row, nullptr);
  ASSERT_EQ(row->summaryText(), "Never tested · click to test");
  row->refresh();
  // Here the real test runs instead of the stub, so the wait is for its message and not for a
  // single round of events.
  ASSERT_TRUE(pumpUntil([&] { return !presenter_.messages.empty(); }));
  EXPECT_EQ(lastMessage(), QStringLiteral("Connectivity FAILED · PUT failed: ") + QString::fromUtf8(kBuiltInCloudHasNoAddress));
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::error);
  // The row shows the short error and the time, while the message above also carries the detail.
  EXPECT_TRUE(row->summaryText().startsWith(QStringLiteral("FAILED · PUT failed · "))) << row->summaryText().toStdString();
  ASSERT_TRUE(appState().lastConnectivityResult());
  EXPECT_EQ(appState().lastConnectivityResult()->errorDetail, std::string(kBuiltInCloudHasNoAddress));
  shoot(&app().window(), QStringLiteral("about/connectivity-failed-no-address"));
}

TEST_F(AboutScreenTest, AConnectivityTestThatCannotRunFailsWithItsCause) {
  // The return type is written out because a lambda that only throws would be deduced as returning
  // void. The exception reaches the page as an exception_ptr, and its text appears in both the
  // message and the row.
  work_.connectivityTest = [](LocalDb&) -> ConnectivityResult { throw StateError("the probe could not start"); };
  openAbout();
  auto* row = screen_->connectivityRow();
  row->refresh();
  pump();
  EXPECT_EQ(lastMessage(), "Connectivity FAILED · the probe could not start");
  EXPECT_TRUE(row->summaryText().startsWith(QStringLiteral("FAILED · the probe could not start · ")))
      << row->summaryText().toStdString();
}

}  // namespace
}  // namespace corvane::ui::testing
