// The update banner on the Dashboard and the update progress dialog, inside
// the real main window over the state's real UpdateService: what each kind
// of release shows, the snooze and skip rows, the changelog rules, the
// refusal during a backup of the window or of the background runner, each
// phase of the dialog, a failure with "Close", the run against the
// update-server stand-in to `done` and the quit sequence 2 s later, and a
// dialog closed while its run is pending. Pictures of each state.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>

#include "services/update/update_checker.h"
#include "services/update/update_packages_test_fixture.h"
#include "services/update/update_service.h"
#include "ui/app/main_shell.h"
#include "ui/screens/about/about_texts.h"
#include "ui/screens/dashboard/update_banner.h"
#include "ui/screens/dashboard/update_progress_dialog.h"
#include "ui/testkit/gated_runner.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"
#include "update_server/update_server.h"

namespace corvane::ui::testing {
namespace {

namespace fs = std::filesystem;
using corvane::testing::fakeBinary;
using corvane::testing::serveSigned;
using corvane::testing::signedZip;

// Each test starts its own app through startApp(), with the update service built by adjustDeps_
// and owned here. A test chooses the release by setting found_ and calls updates_->checkNow() to
// have it published; the banner reacts to that. The pipeline behind "Update now" talks to server_
// and hands its script to launcher_, so a test reads both afterwards to see what the run did.
class UpdateBannerTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // Both folders are pointed into scratch_ before the app starts, so the staging folder the
    // tests look in, APPDATA/Corvane/updates, is a fresh one and not the user's.
    for (const char* name : {"APPDATA", "ProgramData"}) {
      const char* old = std::getenv(name);
      // The old value is copied at once, since setenv may invalidate the pointer from getenv. An
      // unset variable is kept as nullopt, apart from an empty one, so TearDown can unset it again
      // instead of leaving it empty.
      savedEnv_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      const fs::path dir = scratch_ / (std::string("win-") + name);
      fs::create_directories(dir);
      ::setenv(name, dir.c_str(), 1);
    }
    server_.start();
    // fromServer_ is read when this hook runs, so a test must set it before startApp(). found_ is
    // read later, on each check, so a test can change it at any time and the next checkNow()
    // returns the new value.
    adjustDeps_ = [this](AppStateDeps& deps) {
      UpdateService::Check check;
      if (!fromServer_) check = [this] { return found_; };
      updates_ = std::make_unique<UpdateService>(loop_, deps.executor, clock_, db_, check);
      // The state gets a plain pointer while the fixture keeps ownership, so the app must be gone
      // before updates_ is reset or replaced. TearDown and the loop over both kinds of release
      // keep that order.
      deps.updates = updates_.get();
    };
    // The one-time offer of the background task would stand over the window.
    db_.saveSetting("service_install_offered", "1");
    install_ = scratch_ / "Program Files" / "Corvane";
    fs::create_directories(install_);
  }
  // The base class goes first because the app still points at updates_, and the service may still
  // use server_. The environment is put back last, when nothing of the app is left to read it.
  void TearDown() override {
    UiTest::TearDown();
    updates_.reset();
    server_.stop();
    for (const auto& [name, value] : savedEnv_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  // The default size is 1.5 * 1024 * 1024 bytes, which matches none of the files served here.
  // Tests whose "Update now" really starts a run therefore pass nullopt or the true length of the
  // body they serve.
  UpdateInfo release(bool mandatory = false, std::optional<std::int64_t> size = 1572864) {
    UpdateInfo i;
    i.latestVersion = "1.30.0";
    i.currentVersion = "1.27.3";
    i.changelogUrl = "https://corvane.example/en/docs/changelog";
    i.installType = InstallType::windowsZip;
    i.downloadUrl = server_.baseUrl() + "/r.zip";
    i.downloadSizeBytes = size;
    i.mandatory = mandatory;
    return i;
  }
  // Opens the Dashboard with `info` published by the service.
  void openWith(const std::optional<UpdateInfo>& info) {
    // Set before the app starts, so that a check made at any moment from here on finds the same
    // release.
    found_ = info;
    startApp();
    click(QStringLiteral("nav.dashboard"));
    updates_->checkNow();
    // Compares only whether a release is published, not which one. With no info the condition can
    // hold at once, as the service then has nothing to publish.
    ASSERT_TRUE(pumpUntil([&] { return updates_->lastInfo().has_value() == info.has_value(); }));
    banner_ = app().mainShell()->currentPage()->findChild<UpdateBanner*>(QStringLiteral("update.banner"));
    ASSERT_NE(banner_, nullptr);
    // The banner and the service now share one clock, so a snooze written by the banner runs out
    // when the test advances clock_.
    banner_->setClock([this] { return clock_.now(); });
    // These are handed to the dialog when "Update now" opens it, so they must be set before that
    // press. The recording launcher takes the place of a real script start, and the executable
    // path and process id are fixed so that nothing depends on the test binary itself.
    UpdaterService::Options options;
    options.verifier = corvane::testing::testVerifier();
    options.launcher = launcher_;
    options.runningExecutable = install_ / "corvane_desktop.exe";
    options.processId = 4242;
    banner_->setUpdaterOptions(options);
  }
  // Clicks a button of the banner on the page shown now.
  void press(const QString& name) {
    // Searched under the banner and not the page, so a button of that name elsewhere cannot be
    // clicked by mistake. A failed ASSERT here ends only this helper; the calling test goes on.
    auto* b = banner_->findChild<QAbstractButton*>(name);
    ASSERT_NE(b, nullptr) << name.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
    pump();
  }
  bool shown(const QString& name) {
    auto* w = app().mainShell()->currentPage()->findChild<QWidget*>(name);
    return w && w->isVisible();
  }
  // Null when no dialog is open and also when the open one is of another type, so tests check it
  // before use.
  UpdateProgressDialog* dialog() { return qobject_cast<UpdateProgressDialog*>(presenter_.current()); }
  // Looks on the page first and then in the open dialog, which works because the names differ by
  // prefix, "update.banner." and "update.dialog.". A missing label gives a text that no test
  // expects, so the comparison fails readably instead of crashing.
  QString label(const QString& name) {
    auto* l = app().mainShell()->currentPage()->findChild<QLabel*>(name);
    if (!l && dialog()) l = dialog()->findChild<QLabel*>(name);
    return l ? l->text() : QStringLiteral("<none>");
  }
  // Asks whether the widget would show if the dialog did, unlike shown(), which needs the whole
  // chain of parents on screen. The answer thus depends only on what render() set, not on how the
  // presenter holds the dialog.
  bool dialogShows(const QString& name) {
    auto* w = dialog() ? dialog()->findChild<QWidget*>(name) : nullptr;
    return w && w->isVisibleTo(dialog());
  }
  // The reference points into presenter_.messages, so it is good only until that list changes;
  // callers read a field of it at once. The static record stands in for an empty list.
  const MessageRecord& lastMessage() {
    static const MessageRecord none{QStringLiteral("<none>"), MessageKind::neutral, {}};
    return presenter_.messages.empty() ? none : presenter_.messages.back();
  }
  void shot(const QString& name) { shoot(&app().window(), QStringLiteral("update/") + name); }

  std::optional<UpdateInfo> found_;
  // The service's own check against server_ (its address in the settings) instead of found_.
  bool fromServer_ = false;
  std::unique_ptr<UpdateService> updates_;
  standin::UpdateServer server_;
  // Shared with the options given to the banner, so the test can still read the launches after the
  // dialog and its run are gone.
  std::shared_ptr<RecordingScriptLauncher> launcher_ = std::make_shared<RecordingScriptLauncher>();
  fs::path install_;
  // Owned by the Dashboard page. After app_.reset() it points at nothing valid until openWith()
  // finds the banner of the next app.
  UpdateBanner* banner_ = nullptr;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};

TEST_F(UpdateBannerTest, FollowsTheServiceAndShowsEachKindOfRelease) {
  struct Case {
    const char* name;
    bool mandatory;
    const char* title;
    bool choices;
  };
  const Case cases[] = {{"optional", false, "Corvane v1.30.0 is available", true},
                        {"mandatory", true, "Corvane v1.30.0 is required", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openWith(release(c.mandatory));
    ASSERT_TRUE(banner_->isVisible());
    EXPECT_EQ(label(QStringLiteral("update.banner.title")), QString::fromUtf8(c.title));
    EXPECT_TRUE(shown(QStringLiteral("update.whatsNew")));
    EXPECT_TRUE(shown(QStringLiteral("update.now")));
    EXPECT_EQ(shown(QStringLiteral("update.remind")), c.choices);
    EXPECT_EQ(shown(QStringLiteral("update.skip")), c.choices);
    EXPECT_TRUE(banner_->styleSheet().contains(c.mandatory ? "rgba(239,68,68,20)" : "rgba(245,158,11,20)"));
    EXPECT_TRUE(banner_->styleSheet().contains(c.mandatory ? "rgba(239,68,68,80)" : "rgba(245,158,11,80)"));
    // Keyboard order runs through the banner's buttons left to right.
    auto* whatsNew = banner_->findChild<QPushButton*>(QStringLiteral("update.whatsNew"));
    // The focus chain is a ring that also holds hidden widgets, so those are stepped over. For a
    // mandatory release the remind and skip buttons do not show and the next stop after "What's
    // new" is "Update now"; otherwise it is the remind button. The loop must end, as "What's new"
    // itself is visible.
    QWidget* next = whatsNew->nextInFocusChain();
    while (next && !next->isVisible()) next = next->nextInFocusChain();
    EXPECT_EQ(next->objectName(), c.choices ? QStringLiteral("update.remind") : QStringLiteral("update.now"));
    shot(QStringLiteral("banner-") + c.name);
    // None published: the banner goes.
    found_.reset();
    // The check now returns nullopt, and publishing that is what hides the banner; changing found_
    // alone does nothing.
    updates_->checkNow();
    pump();
    EXPECT_FALSE(banner_->isVisible());
    // The app goes before the next openWith() builds a new service in updates_, as this app still
    // points at the old one.
    app_.reset();
  }
}

TEST_F(UpdateBannerTest, AReleaseOnTheUpdateServerPutsTheBannerFirstOnTheDashboard) {
  // This and the address setting must be in place before startApp(), where the service is built
  // without found_ and so asks the server itself.
  fromServer_ = true;
  db_.saveSetting(UpdateChecker::kServerUrlSetting, server_.baseUrl());
  // 99.1.0 is far above the running version, and that version is above the minimum of 1.0.0, so
  // the release is offered with the optional title, "is available", and not as required.
  server_.setManifest(R"({"latest": "99.1.0", "min_supported_version": "1.0.0"})");
  useWorkerThreads();
  startApp();
  click(QStringLiteral("nav.dashboard"));
  auto* page = app().mainShell()->currentPage();
  banner_ = page->findChild<UpdateBanner*>(QStringLiteral("update.banner"));
  ASSERT_NE(banner_, nullptr);
  EXPECT_FALSE(banner_->isVisible());
  updates_->checkNow();
  ASSERT_TRUE(pumpUntil([&] { return banner_->isVisible(); }));
  // One request in total, so starting the app and opening the Dashboard asked for nothing on their
  // own; the single one comes from checkNow().
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(label(QStringLiteral("update.banner.title")), "Corvane v99.1.0 is available");
  // First on the page: above the page's title and every card.
  auto* title = page->findChild<QWidget*>(QStringLiteral("screen.dashboard.title"));
  ASSERT_NE(title, nullptr);
  // The banner and the title may sit in different parents, so both are turned into page
  // coordinates before their edges are compared.
  const int bannerBottom = banner_->mapTo(page, QPoint(0, banner_->height())).y();
  EXPECT_LE(bannerBottom, title->mapTo(page, QPoint(0, 0)).y());
  shot(QStringLiteral("banner-from-server"));
}

TEST_F(UpdateBannerTest, RemindTomorrowAndSkipWriteTheirRowsAndTheBannerGoes) {
  openWith(release());
  // Taken before the press, so the difference below is measured from the time the banner counted
  // from: 24 * 3600 = 86400 seconds.
  const SystemTime now = clock_.now();
  press(QStringLiteral("update.remind"));
  EXPECT_EQ(lastMessage().text, "We'll remind you tomorrow.");
  EXPECT_EQ(lastMessage().duration, std::chrono::seconds(4));
  const auto snooze = db_.getUpdateSnooze();
  ASSERT_TRUE(snooze.has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*snooze - now).count(), 86400);
  EXPECT_FALSE(banner_->isVisible());

  // The snooze holds the release back; the skip row is its own.
  clock_.advance(std::chrono::hours(25));
  updates_->checkNow();
  pump();
  ASSERT_TRUE(banner_->isVisible());
  press(QStringLiteral("update.skip"));
  EXPECT_EQ(lastMessage().text, "Skipped v1.30.0.");
  EXPECT_TRUE(db_.isUpdateSkipped("1.30.0"));
  EXPECT_FALSE(banner_->isVisible());
  // found_ still holds 1.30.0, so this check finds the release again, and it is the skip row that
  // keeps the banner hidden.
  updates_->checkNow();
  pump();
  EXPECT_FALSE(banner_->isVisible());
}

TEST_F(UpdateBannerTest, WhatsNewOpensOnlyHttpsAddresses) {
  UpdateInfo info = release();
  openWith(info);
  press(QStringLiteral("update.whatsNew"));
  EXPECT_EQ(urls_.opened, std::vector<std::string>{"https://corvane.example/en/docs/changelog"});

  // A local file, another scheme and no address at all. Each is given to the banner directly
  // through display(), without the service. The count of opened addresses must stay at 1, the one
  // from the https press above.
  for (const char* url : {"file:///C:/Windows/System32/calc.exe", "ms-appinstaller:?source=x", ""}) {
    info.changelogUrl = url;
    banner_->display(info);
    // Cleared so that lastMessage() can only be the one this press causes, not the one from the
    // round before.
    presenter_.messages.clear();
    press(QStringLiteral("update.whatsNew"));
    EXPECT_EQ(urls_.opened.size(), 1u) << url;
    EXPECT_EQ(lastMessage().kind, MessageKind::error) << url;
    EXPECT_TRUE(lastMessage().text.startsWith("Could not open changelog: ")) << url;
  }
}

TEST_F(UpdateBannerTest, UpdateNowIsRefusedDuringABackupOfTheWindowOrOfTheRunner) {
  useWorkerThreads();
  // The gate holds the window's backup in its running state until the test opens it, so the press
  // below surely falls within the backup. The runner is added before openWith() starts the app.
  auto gate = std::make_shared<RunGate>();
  runners_.add(gatedFileRunner(gate));
  openWith(release());
  // The background runner's backup: a running row of another process.
  BackupJobFields row{.id = "runner-job", .backupSetId = "set-x", .backupSetName = "Server", .jobType = "incremental",
                      .status = "running", .startedAt = IsoTime::localNow()};
  db_.saveBackupJob(BackupJob(row));
  // Nothing in this process announces the other one's row; the state finds it by polling the
  // database, and six seconds are enough for a poll to come round. The same wait is needed below
  // for it to see the row completed.
  advance(std::chrono::seconds(6));
  ASSERT_TRUE(appState().hasActiveJobs());
  press(QStringLiteral("update.now"));
  EXPECT_EQ(lastMessage().text, "Cannot update during a backup. Will retry later.");
  EXPECT_EQ(lastMessage().duration, std::chrono::seconds(4));
  EXPECT_EQ(presenter_.current(), nullptr);
  row.status = "completed";
  db_.saveBackupJob(BackupJob(row));
  advance(std::chrono::seconds(6));
  ASSERT_FALSE(appState().hasActiveJobs());

  // The window's own backup.
  const BackupSet set = manualSet("set-docs", "Documents");
  db_.saveBackupSet(set);
  appState().runBackup(set);
  // Waits for both signs: the job is listed in the state and the runner has really begun, so it is
  // the gate that holds it.
  ASSERT_TRUE(pumpUntil([&] { return appState().activeJobs().size() == 1 && gate->started > 0; }));
  presenter_.messages.clear();
  press(QStringLiteral("update.now"));
  EXPECT_EQ(lastMessage().text, "Cannot update during a backup. Will retry later.");
  EXPECT_EQ(presenter_.current(), nullptr);
  EXPECT_TRUE(banner_->isVisible());
  // The backup is let through and waited for, so no worker is still inside the runner when the
  // fixture is torn down.
  gate->open = true;
  ASSERT_TRUE(pumpUntil([&] { return !appState().hasActiveJobs(); }));
}

TEST_F(UpdateBannerTest, TheDialogInEachPhase) {
  openWith(release());
  // start() is never called, so no pipeline runs and the events below are the only ones the dialog
  // gets. The release is a windowsZip, which makes its `done` the one that leads to a quit and
  // offers no "Close".
  auto* d = new UpdateProgressDialog(app().pages(), release(), {});
  presenter_.ask(d, {});
  pump();
  struct Step {
    const char* name;
    UpdateProgress event;
    const char* title;
    const char* phase;
    bool bar, busy, hint, doneText, close;
  };
  // The order matters: present() drops whatever follows `done` or an error, so `done` comes last
  // and the error has a test of its own. The two downloading steps share a phase, so the second
  // one also shows the bar going from counting to busy when the total is 0.
  const Step steps[] = {
      {"preparing", {UpdatePhase::preparing, 0, 0, "Preparing update…", {}}, "Updating Corvane", "Preparing update…",
       true, true, false, false, false},
      {"downloading", {UpdatePhase::downloading, 524288, 1572864, "Downloaded 512.0 KB of 1.5 MB", {}},
       "Updating Corvane", "Downloading update…", true, false, false, false, false},
      {"downloading-unknown", {UpdatePhase::downloading, 524288, 0, "Downloaded 512.0 KB", {}}, "Updating Corvane",
       "Downloading update…", true, true, false, false, false},
      {"extracting", {UpdatePhase::extracting, 3, 4, "Extracting 3 of 4 files…", {}}, "Updating Corvane",
       "Extracting files…", true, false, false, false, false},
      {"applying", {UpdatePhase::applying, 0, 0, "Stopping Corvane processes…", {}}, "Updating Corvane",
       "Applying update…", true, true, false, false, false},
      {"done", {UpdatePhase::done, 0, 0, "Update ready. Corvane will close and reopen in a few seconds.", {}},
       "Update ready", "Update ready", false, false, false, true, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    d->present(s.event);
    advance(std::chrono::milliseconds(100));  // a counting phase redraws at most every 100 ms
    EXPECT_EQ(label(QStringLiteral("update.dialog.title")), QString::fromUtf8(s.title));
    EXPECT_EQ(label(QStringLiteral("update.dialog.phase")), QString::fromUtf8(s.phase));
    EXPECT_EQ(label(QStringLiteral("update.dialog.detail")), QString::fromStdString(*s.event.message));
    EXPECT_EQ(dialogShows(QStringLiteral("update.dialog.bar")), s.bar);
    if (s.bar) {
      // A range of 0 to 0 is how Qt draws a busy bar; with a known fraction render() sets the
      // range to 0 to 1000.
      EXPECT_EQ(d->bar()->maximum() == 0, s.busy);
    }
    EXPECT_EQ(dialogShows(QStringLiteral("update.dialog.hint")), s.hint);
    EXPECT_EQ(dialogShows(QStringLiteral("update.dialog.doneText")), s.doneText);
    EXPECT_EQ(dialogShows(QStringLiteral("update.dialog.close")), s.close);
    EXPECT_EQ(dialogShows(QStringLiteral("update.dialog.spinner")), std::string(s.name) == "preparing");
    // Neither Escape nor a close request ends a run that is not over.
    presenter_.pressEscape();
    d->close();
    pump();
    ASSERT_EQ(presenter_.current(), d);
    if (std::string(s.name) == "extracting") {
      // 3 of 4 files is a fraction of 0.75; times 1000 plus 0.5 gives 750.5, cut to 750.
      EXPECT_EQ(d->bar()->value(), 750);
    }
    shoot(d, QStringLiteral("update/dialog-") + s.name);
  }
}

TEST_F(UpdateBannerTest, CountingEventsRedrawAtMostEvery100MsAndANewPhaseAtOnce) {
  openWith(release());
  auto* d = new UpdateProgressDialog(app().pages(), release(), {});
  presenter_.ask(d, {});
  // Nothing is held yet, so this event is drawn at once, 100 of 1000 giving a bar value of 100,
  // and it starts the 100 ms hold.
  d->present({UpdatePhase::downloading, 100, 1000, "Downloaded 100 B of 1000 B", {}});
  pump();
  EXPECT_EQ(d->bar()->value(), 100);
  // Both events fall within the hold. Each replaces the stored progress and only marks it as
  // changed, so the bar stays at 100 and the 200 is never drawn.
  d->present({UpdatePhase::downloading, 200, 1000, "Downloaded 200 B of 1000 B", {}});
  d->present({UpdatePhase::downloading, 300, 1000, "Downloaded 300 B of 1000 B", {}});
  advance(std::chrono::milliseconds(99));
  EXPECT_EQ(d->bar()->value(), 100);
  advance(std::chrono::milliseconds(1));
  EXPECT_EQ(d->bar()->value(), 300);  // the newest of the held events
  EXPECT_EQ(label(QStringLiteral("update.dialog.detail")), "Downloaded 300 B of 1000 B");
  // Drawing 300 began a new hold, and this event arrives inside it. It still shows without a wait,
  // because its phase differs from the one last drawn.
  d->present({UpdatePhase::extracting, 1, 4, "Extracting 1 of 4 files…", {}});
  pump();
  EXPECT_EQ(label(QStringLiteral("update.dialog.phase")), "Extracting files…");
}

TEST_F(UpdateBannerTest, AFailedDownloadShowsTheErrorAndOnlyCloseEndsTheDialog) {
  // An empty body with status 404, so the run ends in the download stage, before there is anything
  // to extract or apply.
  server_.setDownload("/r.zip", {"", standin::UpdateDownload::Mode::status, 404});
  openWith(release(false, std::nullopt));
  press(QStringLiteral("update.now"));
  ASSERT_NE(dialog(), nullptr);
  pump();
  EXPECT_EQ(dialog()->progress().phase, UpdatePhase::error);
  EXPECT_EQ(label(QStringLiteral("update.dialog.title")), "Update failed");
  EXPECT_EQ(label(QStringLiteral("update.dialog.detail")), "Download failed: HTTP 404");
  EXPECT_TRUE(dialogShows(QStringLiteral("update.dialog.hint")));
  EXPECT_EQ(label(QStringLiteral("update.dialog.hintText")),
            "You can try again from the update banner. If this keeps failing, download manually from "
            "https://corvane.example/download");
  ASSERT_TRUE(dialogShows(QStringLiteral("update.dialog.close")));
  EXPECT_FALSE(dialogShows(QStringLiteral("update.dialog.bar")));
  shoot(dialog(), QStringLiteral("update/dialog-error"));
  EXPECT_TRUE(launcher_->launches().empty());
  ASSERT_TRUE(presenter_.press(QStringLiteral("Close")));
  pump();
  EXPECT_EQ(presenter_.current(), nullptr);
  // The app keeps running and the banner offers the same release again.
  advance(std::chrono::seconds(5));
  EXPECT_EQ(processEnds_, 0);
  EXPECT_TRUE(banner_->isVisible());
}

TEST_F(UpdateBannerTest, ASignedArchiveRunsToDoneAndTheWindowQuitsTwoSecondsLater) {
  const std::string exe = fakeBinary("main", 8192);
  serveSigned(server_, "/r.zip", signedZip({{"corvane_desktop.exe", exe}, {"lib/core.dll", fakeBinary("core")}}));
  openWith(release(false, std::nullopt));
  press(QStringLiteral("update.now"));
  ASSERT_NE(dialog(), nullptr);
  pump();
  // The run's own error text is streamed into the failure message, as the phase alone would not
  // say which stage went wrong.
  ASSERT_EQ(dialog()->progress().phase, UpdatePhase::done)
      << (dialog()->progress().error ? *dialog()->progress().error : "");
  EXPECT_EQ(label(QStringLiteral("update.dialog.detail")),
            "Update ready. Corvane will close and reopen in a few seconds.");
  EXPECT_FALSE(dialogShows(QStringLiteral("update.dialog.close")));
  // The script was handed to PowerShell and the staged files verify.
  const fs::path stage = fs::path(std::getenv("APPDATA")) / "Corvane" / "updates";
  ASSERT_EQ(launcher_->launches().size(), 1u);
  EXPECT_EQ(launcher_->launches()[0].arguments.back(), (stage / "apply-update.ps1").string());
  // The staged files are checked a second time, independently of the run, with the same kind of
  // verifier it was given; verify() reports a bad file by throwing.
  auto verifier = corvane::testing::testVerifier();
  EXPECT_NO_THROW(verifier->verify(stage / "extract-1.30.0" / "corvane_desktop.exe"));
  EXPECT_NO_THROW(verifier->verify(stage / "extract-1.30.0" / "lib" / "core.dll"));

  // The quit timer is set for 2000 ms after `done`. At 1900 ms nothing may have ended; at 1900 +
  // 200 = 2100 ms the quit must have run exactly once, locking the keys and ending the process
  // normally.
  advance(std::chrono::milliseconds(1900));
  EXPECT_EQ(processEnds_, 0);
  advance(std::chrono::milliseconds(200));
  EXPECT_EQ(keyLocks_, 1);
  EXPECT_EQ(processEnds_, 1);
  EXPECT_EQ(processAbandons_, 0);
}

TEST_F(UpdateBannerTest, ADownloadOnlyUpdateSaysWhereTheFileWentAndTheWindowStays) {
  const std::string body(4096, 'z');
  server_.setDownload("/r.tar.gz", {body, standin::UpdateDownload::Mode::withLength, 200});
  // The size given is the real one, 4096 bytes, and the install type set next is what makes this a
  // download-only update: it ends at a saved file, with no script and no quit.
  UpdateInfo info = release(false, static_cast<std::int64_t>(body.size()));
  info.installType = InstallType::linuxTarGz;
  info.downloadUrl = server_.baseUrl() + "/r.tar.gz";
  // Named for its platform, in the "Update download location" About shows,
  // not the home folder.
  const fs::path downloads = fs::path(std::getenv("HOME")) / "Downloads";
  // Created so that the test can look inside it afterwards; is_empty() would throw on a folder
  // that does not exist.
  fs::create_directories(downloads);
  const fs::path location = aboutUpdateStageDir(processEnv()).toStdString();
  openWith(info);
  press(QStringLiteral("update.now"));
  ASSERT_NE(dialog(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return dialog()->progress().phase == UpdatePhase::done; }))
      << (dialog()->progress().error ? *dialog()->progress().error : "");
  // In a private folder of its own there.
  fs::path saved;
  // rfind with position 0 is a test for the start of the name. The rest of the folder's name is
  // not known here, so the folder is searched for; if none matches, `saved` stays empty and the
  // next check stops the test.
  for (const auto& e : fs::directory_iterator(location))
    if (e.path().filename().string().rfind("corvane-update-", 0) == 0) saved = e.path() / "corvane-linux-1.30.0.tar.gz";
  ASSERT_FALSE(saved.empty()) << "nothing saved in " << location;
  EXPECT_EQ(label(QStringLiteral("update.dialog.title")), "Update downloaded");
  EXPECT_TRUE(label(QStringLiteral("update.dialog.detail")).startsWith(
      QStringLiteral("Downloaded to ") + QString::fromStdString(saved.string()) + QStringLiteral(".")));
  // It says how to install it.
  EXPECT_TRUE(label(QStringLiteral("update.dialog.detail")).contains(QStringLiteral("To install it, quit Corvane")));
  EXPECT_FALSE(fs::exists(downloads / "corvane-windows-1.30.0.tar.gz"));
  EXPECT_TRUE(fs::is_empty(downloads));
  EXPECT_FALSE(dialogShows(QStringLiteral("update.dialog.doneText"))) << "nothing is being installed";
  ASSERT_TRUE(dialogShows(QStringLiteral("update.dialog.close")));
  EXPECT_EQ(fs::file_size(saved), body.size());
  // And all of it shows: the dialog is as tall as the wrapped path and hint
  // need, not as tall as the progress it showed before.
  pump();
  const auto* detail = dialog()->findChild<QLabel*>(QStringLiteral("update.dialog.detail"));
  // For a label that wraps, heightForWidth() is the height its text needs at the present width;
  // anything less would cut lines off. The long path makes this differ from the short progress
  // text shown before, which is why render() lays the column out again and adjusts the dialog's
  // size.
  EXPECT_GE(detail->height(), detail->heightForWidth(detail->width()));
  EXPECT_TRUE(dialog()->rect().contains(QRect(detail->mapTo(dialog(), QPoint(0, 0)), detail->size())));
  const auto* close = dialog()->findChild<QWidget*>(QStringLiteral("update.dialog.close"));
  EXPECT_TRUE(dialog()->rect().contains(QRect(close->mapTo(dialog(), QPoint(0, 0)), close->size())));
  shoot(dialog(), QStringLiteral("update/dialog-downloaded"));
  // Nothing quits: the window stays until the user closes the dialog.
  advance(std::chrono::seconds(5));
  EXPECT_EQ(processEnds_, 0);
  EXPECT_EQ(keyLocks_, 0);
  EXPECT_TRUE(launcher_->launches().empty());
  ASSERT_TRUE(presenter_.press(QStringLiteral("Close")));
  pump();
  EXPECT_EQ(presenter_.current(), nullptr);
  EXPECT_EQ(processEnds_, 0);
  // The banner now says the update is downloaded and where, and offers no
  // second download.
  EXPECT_EQ(label(QStringLiteral("update.banner.title")), QStringLiteral("Corvane v1.30.0 is downloaded"));
  EXPECT_TRUE(label(QStringLiteral("update.banner.detail"))
                  .startsWith(QStringLiteral("Saved to ") + QString::fromStdString(saved.string()) + QStringLiteral(".")));
  EXPECT_FALSE(shown(QStringLiteral("update.now")));
  shot(QStringLiteral("banner-downloaded"));
}

TEST_F(UpdateBannerTest, ABackupStartedWhileTheFileCameDownEndsTheRunBeforeApplying) {
  useWorkerThreads();
  server_.setDownload("/r.zip", {signedZip({{"corvane_desktop.exe", fakeBinary("m")}}),
                                 standin::UpdateDownload::Mode::withLength, 200, 256, 30});
  openWith(release(false, std::nullopt));
  press(QStringLiteral("update.now"));
  ASSERT_NE(dialog(), nullptr);
  // The backup must begin after the press, or "Update now" would be refused at the banner and no
  // dialog would open. Waiting for the downloading phase puts it in the middle of the run.
  ASSERT_TRUE(pumpUntil([&] { return dialog()->progress().phase == UpdatePhase::downloading; }));
  // The background runner starts a backup meanwhile; the poll sees it.
  db_.saveBackupJob(BackupJob(BackupJobFields{.id = "runner-job", .backupSetId = "set-x", .backupSetName = "Server",
                                              .jobType = "incremental", .status = "running",
                                              .startedAt = IsoTime::localNow()}));
  advance(std::chrono::seconds(6));
  ASSERT_TRUE(appState().hasActiveJobs());
  // The download is not broken off. Once staging is over, applyStaged() asks the state for active
  // jobs on the GUI thread and shows this error instead of calling apply(), so no script is
  // written or launched.
  ASSERT_TRUE(pumpUntil([&] { return dialog()->progress().phase == UpdatePhase::error; }));
  EXPECT_EQ(label(QStringLiteral("update.dialog.detail")), "A backup started meanwhile. Update when it has finished.");
  EXPECT_TRUE(launcher_->launches().empty());
  EXPECT_FALSE(fs::exists(fs::path(std::getenv("APPDATA")) / "Corvane" / "updates" / "apply-update.ps1"));
}

TEST_F(UpdateBannerTest, ADialogClosedWithItsRunPendingStopsTheRunAndHearsNothing) {
  useWorkerThreads();
  server_.setDownload("/r.zip", {signedZip({{"corvane_desktop.exe", fakeBinary("m")}}),
                                 standin::UpdateDownload::Mode::withLength, 200, 128, 20});
  openWith(release(false, std::nullopt));
  press(QStringLiteral("update.now"));
  ASSERT_NE(dialog(), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return dialog()->progress().phase == UpdatePhase::downloading; }));
  // The window goes away (sign-out, quit) with the download under way.
  QPointer<QDialog> gone = dialog();
  delete gone.data();
  pump();
  ASSERT_TRUE(gone.isNull());
  // The run stops at its next piece: no script, nothing left half-written.
  const fs::path stage = fs::path(std::getenv("APPDATA")) / "Corvane" / "updates";
  // The worker notices the cancel flag on its own thread some time after the delete, so the
  // removal of the partial file is waited for and not checked at once.
  ASSERT_TRUE(pumpUntil([&] { return !fs::exists(stage / "corvane-windows-1.30.0.zip.part"); }));
  // Longer than the 2 s quit delay, so a quit or a script started in spite of the cancelled run
  // would have shown up by now.
  advance(std::chrono::seconds(3));
  EXPECT_TRUE(launcher_->launches().empty());
  EXPECT_EQ(processEnds_, 0);
}

}  // namespace
}  // namespace corvane::ui::testing
