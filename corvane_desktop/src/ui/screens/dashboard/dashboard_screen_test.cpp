// The Dashboard in the real main window over the real state and the
// account-backend stand-in: the protection banner's states, the statistic
// cards, the active and recent jobs, the sets, "This Device", the heartbeat
// with the stand-in answering and failing, and the devices section (ages,
// versions, the revoked row, the first load, a failed refresh). Pictures of
// each state.
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>

#include "ui/app/main_shell.h"
#include "ui/screens/dashboard/dashboard_parts.h"
#include "ui/screens/dashboard/dashboard_screen.h"
#include "ui/screens/dashboard/devices_section.h"
#include "ui/screens/device_detail/device_detail_test_fixture.h"
#include "ui/testkit/gated_runner.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/ratio_bar.h"
#include "ui/widgets/stat_card.h"
#include "ui/widgets/status_badge.h"

namespace corvane::ui::testing {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Fixture for the page inside a running app. A test first stores its sets, jobs and devices, then
// calls openDashboard(), which starts the app if needed and sets dash_. The lookup helpers use
// dash_ without a check, so they work only after that call.
class DashboardTest : public DeviceDetailTest {
 protected:
  void SetUp() override {
    DeviceDetailTest::SetUp();
    // Stored before the app starts, so start-up already finds the setting in place.
    db_.saveSetting("service_install_offered", "1");
  }
  // Can be called repeatedly. The app is started only when there is none, so a second call merely
  // returns to the page; a test that wants stored data loaded afresh must reset app_ first.
  DashboardScreen* openDashboard() {
    if (!app_) startApp();
    app().mainShell()->select(0);
    pump();
    dash_ = qobject_cast<DashboardScreen*>(app().mainShell()->currentPage());
    EXPECT_NE(dash_, nullptr);
    // Puts the page on the test's clock, so ages change only when a test moves that clock. It has
    // to be done at each opening, as a new app brings a new page on the system clock.
    dash_->setClock([this] { return clock_.now(); });
    pump();
    return dash_;
  }
  BackupJob job(const std::string& id, const std::string& set, const std::string& status, SystemTime started,
                std::optional<std::string> error = std::nullopt, std::int64_t processed = 0,
                std::int64_t uploaded = 0) {
    BackupJobFields f;
    f.id = id;
    // The id is made from the name, so Docs gives set-Docs. It is not the id, such as s1, that the
    // tests hand to setWith().
    f.backupSetId = "set-" + set;
    f.backupSetName = set;
    f.jobType = "incremental";
    f.status = status;
    f.startedAt = IsoTime::local(started);
    f.bytesProcessed = processed;
    f.bytesUploaded = uploaded;
    f.errorMessage = std::move(error);
    return BackupJob(f);
  }
  // Leaving the last status empty stands for a set that never ran. The two include paths are what
  // a row later reports as 2 folders.
  BackupSet setWith(const std::string& id, const std::string& name, std::optional<std::string> last,
                    bool enabled = true) {
    BackupSetFields f;
    f.owningDeviceId = deviceId_;
    f.lastRunStatus = std::move(last);
    f.enabled = enabled;
    f.includePaths = {"C:/a", "C:/b"};
    return manualSet(id, name, f);  // never due: the scheduler leaves it alone
  }
  QString text(const QString& name) const {
    auto* label = dash_->findChild<QLabel*>(name);
    // A missing label gives a marker text, so the comparison fails with a readable message instead
    // of crashing on a null pointer.
    return label ? label->text() : QStringLiteral("<none>");
  }
  // Takes the short name, such as sets, and adds the common prefix. An unknown name gives a null
  // pointer.
  StatCard* stat(const QString& name) const { return dash_->findChild<StatCard*>("dashboard.stat." + name); }
  bool shown(const QString& name) const {
    QWidget* w = dash_->findChild<QWidget*>(name);
    // Asked relative to the page, so the result does not depend on the window being on screen. A
    // widget that does not exist counts as not shown, which means an expectation of false does not
    // prove that the widget was created.
    return w && w->isVisibleTo(dash_);
  }
  void dashShot(const QString& name) { shoot(&app().window(), QStringLiteral("dashboard/") + name); }
  // Counts the listing requests over the server's whole life, start-up included. A test that looks
  // for further requests has to compare with a count taken earlier.
  int deviceListings() const {
    int n = 0;
    for (const auto& r : server_->requests()) {
      if (r["method"] == "GET" && r["path"] == "/functions/v1/devices") ++n;
    }
    return n;
  }

  // Not owned: the page belongs to the app's window. After app_.reset() the pointer is stale until
  // openDashboard() sets it again.
  DashboardScreen* dash_ = nullptr;
};

// Nothing is stored beforehand, so each part must show its text for no data. The device's name and
// id are present all the same, as they come from the fixture and not from an account's history.
TEST_F(DashboardTest, EmptyAccountShowsTheFallbacks) {
  openDashboard();
  const ProtectionState& p = dash_->protection()->shown();
  EXPECT_EQ(p.title, "No backup sets configured");
  EXPECT_EQ(p.detail, "Add folders to start protecting your data");
  EXPECT_EQ(p.tone, Tone::warning);
  EXPECT_EQ(stat("sets")->value(), "0");
  EXPECT_EQ(stat("sets")->subtitle(), "0 active");
  // With no finished job there is no ratio to work out, and the card shows full health instead of
  // 0%.
  EXPECT_EQ(stat("health")->value(), "100%");
  EXPECT_EQ(stat("health")->subtitle(), "0 successful, 0 failed");
  // A dash stands for a saving that cannot be worked out because nothing was backed up, while the
  // line under it still gives the amount as 0 B.
  EXPECT_EQ(stat("dedup")->value(), QString::fromUtf8("—"));
  EXPECT_EQ(stat("dedup")->subtitle(), "0 B saved");
  EXPECT_EQ(text("dashboard.activeHeading"), "Active Job");
  EXPECT_TRUE(shown("dashboard.idle"));
  EXPECT_TRUE(shown("dashboard.noHistory"));
  EXPECT_TRUE(shown("dashboard.noSets"));
  EXPECT_TRUE(dash_->setRows().empty());
  EXPECT_EQ(text("dashboard.info.name.value"), "PC-01");
#ifdef _WIN32
  EXPECT_TRUE(text("dashboard.info.os.value").startsWith("windows"));
#else
  // This machine's own system, never another one's name.
  EXPECT_EQ(text("dashboard.info.os.value"), QString::fromStdString(appState().osVersionText()));
  EXPECT_FALSE(text("dashboard.info.os.value").contains(QStringLiteral("windows"), Qt::CaseInsensitive));
#endif
  // This text comes from the answer to refreshEncryption() and not from sync().
  EXPECT_EQ(text("dashboard.info.encryption.value"), "Not configured");
  EXPECT_EQ(text("dashboard.info.deviceId.value"), QString::fromStdString(deviceId_));
  dashShot(QStringLiteral("empty"));
}

// Runs a table of cases through one fixture. Each case replaces the stored sets, adds its jobs and
// starts a new app, so the banner is worked out from loaded data as it would be at a real start.
TEST_F(DashboardTest, ProtectionBannerTakesTheFirstStateThatApplies) {
  struct Case {
    const char* what;
    std::vector<BackupSet> sets;
    std::vector<BackupJob> jobs;
    bool restore;
    const char* title;
    const char* detail;
    Tone tone;
  };
  const SystemTime t = clock_.now();
  // Jobs of a later case are newer, so the newest job is always the case's own.
  const std::vector<Case> cases = {
      {"a restore with 0 bytes total", {setWith("s1", "Docs", "completed")}, {}, true, "Restore in progress",
       "Docs — preparing", Tone::brand},
      {"a set that never ran", {setWith("s1", "Docs", "completed"), setWith("s2", "Mail", std::nullopt)}, {}, false,
       "Needs attention", "\"Mail\" never ran", Tone::warning},
      {"failed sets under a newer completed job",
       {setWith("s1", "Docs", "failed"), setWith("s2", "Mail", "failed")},
       {job("j1", "Mail", "completed", t + minutes(1))},
       false, "Needs attention", "2 backup sets failed their last run", Tone::warning},
      {"all completed, a disabled one that never ran",
       {setWith("s1", "Docs", "completed"), setWith("s2", "Old", std::nullopt, false)},
       {job("j2", "Docs", "completed", t + minutes(2))},
       false, "Needs attention", "\"Old\" never ran and is switched off", Tone::warning},
      {"all completed, a disabled one among them",
       {setWith("s1", "Docs", "completed"), setWith("s2", "Old", "completed", false)},
       {job("j2b", "Docs", "completed", t + minutes(2))},
       false, "Protected", "All backup sets are up to date", Tone::success},
      {"newest job failed without a message",
       {setWith("s1", "Docs", "completed")},
       {job("j3", "Docs", "failed", t + minutes(3))},
       false, "Last backup failed", "Unknown error", Tone::error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the sets are cleared. Jobs from earlier cases stay in the database, which is why the
    // start times in the table rise by a minute or more from case to case.
    for (const BackupSet& s : db_.getBackupSets()) db_.deleteBackupSet(s.id());
    for (const BackupSet& s : c.sets) db_.saveBackupSet(s);
    for (const BackupJob& j : c.jobs) db_.saveBackupJob(j);
    // Dropping the app after the writes makes openDashboard() start a new one, whose state is read
    // from what was just stored.
    app_.reset();
    pump();
    openDashboard();
    std::optional<BackupJob> restore;
    // Both totals are 0, so there is no percentage to compute yet; the banner must say that it is
    // preparing, and the card must show 0%.
    if (c.restore) restore = appState().beginRestore("s1", "Docs", 0, 0);
    pump();
    const ProtectionState& p = dash_->protection()->shown();
    EXPECT_EQ(p.title, c.title);
    EXPECT_EQ(p.detail, QString::fromUtf8(c.detail));
    EXPECT_EQ(p.tone, c.tone);
    if (std::string(c.title) == "Needs attention") dashShot(QStringLiteral("needs_attention"));
    if (restore) {
      ASSERT_EQ(dash_->activeRestoreCards().size(), 1u);
      // The pointer is kept across the update below on purpose. Cards are reused, so this same
      // card must show the new progress.
      auto* card = dash_->activeRestoreCards()[0];
      EXPECT_EQ(card->titleText(), "Restore: Docs");
      EXPECT_EQ(card->percentText(), "0%");
      EXPECT_EQ(card->itemsText(), QString::fromUtf8("Preparing…"));
      EXPECT_EQ(card->downloadedText(), "0 B downloaded");
      // The bytes decide the percentage: 512 of 2048 is 25%, while 3 of 8 items would be 37.5%.
      // The items appear only in their own text.
      appState().updateRestoreProgress(restore->id(), {.currentItem = std::string("C:/a/report.docx"),
                                                       .bytesDownloaded = 512, .bytesTotal = 2048,
                                                       .itemsDone = 3, .itemsTotal = 8});
      pump();
      EXPECT_EQ(dash_->protection()->shown().detail, QString::fromUtf8("Docs — 25%"));
      EXPECT_EQ(card->percentText(), "25%");
      EXPECT_EQ(card->itemsText(), "3 / 8 items");
      EXPECT_EQ(card->downloadedText(), "512.0 B downloaded");
      EXPECT_EQ(card->currentItemText(), "C:/a/report.docx");
      // Once the restore has ended the state no longer lists it, so it cannot influence what the
      // banner shows afterwards.
      appState().endRestore(restore->id());
      pump();
    }
  }
}

TEST_F(DashboardTest, StatisticsRecentJobsAndSets) {
  const SystemTime t = clock_.now();
  db_.saveBackupSet(setWith("s1", "Docs", "completed"));
  db_.saveBackupSet(setWith("s2", "Mail", std::nullopt, false));
  // Job i started i + 1 hours ago, so j0 is the newest and j3 the fourth. Only j3 failed. Each job
  // processed 1000 bytes and uploaded 250.
  for (int i = 0; i < 7; ++i) {
    db_.saveBackupJob(job("j" + std::to_string(i), "Docs", i == 3 ? "failed" : "completed", t - hours(i + 1),
                          std::nullopt, 1000, 250));
  }
  openDashboard();
  // Changed while the page is open, so the new figures can arrive only through a sync() that
  // follows the change in the state.
  appState().updateSetting("storage_used_bytes", "3072");
  appState().updateSetting("storage_limit_bytes", "2048");
  pump();
  EXPECT_EQ(stat("sets")->value(), "2");
  // The set that is switched off counts in the total of 2 but not among the active ones.
  EXPECT_EQ(stat("sets")->subtitle(), "1 active");
  EXPECT_EQ(stat("storage")->value(), "3.0 KB");
  EXPECT_EQ(stat("storage")->subtitle(), "Corvane Cloud · 2.0 KB limit");
  // 3072 of 2048 bytes would be 1.5; the bar stops at 1.0 and takes the warning colour.
  EXPECT_DOUBLE_EQ(stat("storage")->bar()->filled(), 1.0);
  EXPECT_EQ(stat("storage")->bar()->fillColour(), AppTheme::warning());
  EXPECT_EQ(stat("health")->value(), "86%");  // 6 of 7
  EXPECT_EQ(stat("health")->subtitle(), "6 successful, 1 failed");
  // 250 of 1000 bytes were uploaded, so three quarters were saved.
  EXPECT_EQ(stat("dedup")->value(), "75%");
  // The six successful jobs saved 750 bytes each, 4500 in all, which is 4.39 KB and rounds to 4.4.
  // With the failed job it would be 5250 bytes, or 5.1 KB, so this also shows that failed jobs are
  // left out.
  EXPECT_EQ(stat("dedup")->subtitle(), "4.4 KB saved");

  // Seven recent jobs: the first five, newest first.
  const auto rows = dash_->jobRows();
  // Must stop the test when it fails, because the lines below index into the list.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0]->nameText(), "Docs");
  // The size in the row is the 250 bytes uploaded, not the 1000 processed.
  EXPECT_EQ(rows[0]->subtitleText(), QString::fromUtf8("incremental — 250.0 B"));
  EXPECT_EQ(rows[0]->agoText(), "1h ago");
  // The fourth row is j3, the one failed job, which confirms the order as well as the badge.
  EXPECT_EQ(rows[3]->badge()->look().label, "Failed");
  EXPECT_FALSE(shown("dashboard.noHistory"));

  const auto sets = dash_->setRows();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0]->nameText(), "Docs");
  EXPECT_EQ(sets[0]->subtitleText(), QString::fromUtf8("2 folders — manual"));
  EXPECT_EQ(sets[0]->badge()->look().label, "Success");
  // A set without a last status gets the idle badge.
  EXPECT_EQ(sets[1]->badge()->status(), "idle");

  // A limit of 0 empties the bar and turns it blue.
  appState().updateSetting("storage_limit_bytes", "0");
  pump();
  EXPECT_DOUBLE_EQ(stat("storage")->bar()->filled(), 0.0);
  EXPECT_EQ(stat("storage")->bar()->fillColour(), AppTheme::brand());

  // Ages move on with the clock, without any change of the state.
  clock_.advance(hours(2));
  // Moving the clock alone repaints nothing. Letting 30 seconds pass fires the page's timer, and
  // the newest job, one hour old at the start, is then three hours old.
  advance(seconds(30));
  EXPECT_EQ(dash_->jobRows()[0]->agoText(), "3h ago");
}

// A thousand sets: the scroll bar spans every row from the first paint, the
// thumb at the bottom shows the last set's row (the page's "This Device"
// below it), and only the rows near the view exist, reused from a pool.
TEST_F(DashboardTest, EverySetOfAThousandCanBeReachedWithTheRowsNearTheViewOnly) {
  // Large enough that a row for every set would break the bounds below, while a pool that follows
  // the view stays far under them.
  constexpr int kSets = 1000;
  // Already synchronised with the account: the start-up pushes none of them.
  for (int i = 0; i < kSets; ++i) {
    // Counting from 10000 gives every name five digits, so sorting by name and by number agree.
    // The last set is 10000 + 999, the Share 10999 looked for below.
    const BackupSet set = setWith("s" + std::to_string(10000 + i), "Share " + std::to_string(10000 + i), "completed");
    db_.saveBackupSet(set.copyWith({.remoteDirty = false}));
  }
  openDashboard();
  QScrollArea* area = dash_->findChild<QScrollArea*>(QStringLiteral("dashboard.scroll"));
  ASSERT_NE(area, nullptr);
  QScrollBar* bar = area->verticalScrollBar();
  // Several turns of the event loop let the first rows be laid out and the spacers settle before
  // anything is measured.
  for (int i = 0; i < 3; ++i) pump();
  const std::size_t atTop = dash_->setRows().size();
  EXPECT_LT(atTop, 80u);
  // Deliberately loose: 30 pixels a row is about half the 56 that the page assumes, so the check
  // holds across styles but fails if the range covers only the rows that exist.
  EXPECT_GT(bar->maximum(), 30 * kSets) << "the range spans every set's row";

  // The thumb dragged to the bottom (a few times, as a hand does); the
  // page's end lies below the list ("This Device"), so the last row shows
  // once the view is a little above it.
  for (int i = 0; i < 4; ++i) {
    // Repeated because a jump brings in new rows, and their real heights can change the range. The
    // first maximum need not be the last one.
    bar->setSliderPosition(bar->maximum());
    pump();
  }
  // Climbs from the bottom by half a view at a time, so a row cannot be jumped over. The limit of
  // 20 steps ends the loop if the row is never found, and the checks below then fail.
  for (int step = 0; step < 20; ++step) {
    const auto rows = dash_->setRows();
    if (!rows.empty() && rows.back()->nameText() == QStringLiteral("Share 10999")) {
      // Maps the row's corner into viewport coordinates. The row may exist and still lie outside
      // the view, so its rectangle is tested and not just its presence.
      const QRect r(rows.back()->mapTo(area->viewport(), QPoint(0, 0)), rows.back()->size());
      if (r.intersects(area->viewport()->rect())) break;
    }
    bar->setSliderPosition(bar->sliderPosition() - area->viewport()->height() / 2);
    pump();
  }
  // Asked for again after the loop, since the last scroll may have changed both the number of rows
  // and the sets they show.
  const auto rows = dash_->setRows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back()->nameText(), QStringLiteral("Share 10999"));
  const QRect r(rows.back()->mapTo(area->viewport(), QPoint(0, 0)), rows.back()->size());
  EXPECT_TRUE(r.intersects(area->viewport()->rect())) << "the last set's row is in view";
  // A few screens of rows, not the thousand.
  EXPECT_LT(rows.size(), 4 * atTop);
  // Share and its space take six characters, so mid(6) leaves the number. Each row must be one
  // higher than the row before, which would fail if a reused row kept an old set or the window
  // skipped one.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]->nameText().mid(6).toInt(), rows[i - 1]->nameText().mid(6).toInt() + 1) << "place " << i;
  }
  // End reaches the page's bottom: "This Device" below the list.
  QTest::keyClick(area, Qt::Key_End);
  // Reaching the end may bring in rows and change the range again, so the position is compared
  // with the maximum only after a few turns.
  for (int i = 0; i < 4; ++i) pump();
  EXPECT_EQ(bar->value(), bar->maximum());
  dashShot(QStringLiteral("thousand_sets_end"));
}

TEST_F(DashboardTest, BackupAndRestoreRunningTogether) {
  // The backup is held at a gate, so it has to run off the test's thread; otherwise the test could
  // not pump events while the run waits.
  useWorkerThreads();
  // Shared between the test, which opens it, and the runner, which reports through it that a run
  // has started.
  auto gate = std::make_shared<RunGate>();
  runners_.add(gatedFileRunner(gate));
  // The set's first run: a set whose last run completed would have stored
  // points in its (here empty) folder, which a run refuses as a drive that
  // is not connected.
  db_.saveBackupSet(setWith("s1", "Docs", std::nullopt));
  openDashboard();
  appState().runBackup(*db_.getBackupSet("s1"));
  // Waits for both signs: a card on the page and a run that has reached the gate. The card alone
  // could appear before the runner has begun.
  ASSERT_TRUE(pumpUntil([&] { return !dash_->activeJobCards().empty() && gate->started > 0; }));
  ASSERT_TRUE(pumpUntil([&] { return dash_->activeJobCards()[0]->percentText() != "0%"; }));
  EXPECT_EQ(dash_->protection()->shown().title, "Backup in progress");
  // The banner is compared with the card's own figure, because the test does not set the backup's
  // percentage. What matters is that the two agree.
  EXPECT_EQ(dash_->protection()->shown().detail,
            QString::fromUtf8("Docs — ") + dash_->activeJobCards()[0]->percentText());
  EXPECT_EQ(text("dashboard.activeHeading"), "Active Job");
  const auto restore = appState().beginRestore("s1", "Docs", 4096, 10);
  appState().updateRestoreProgress(restore.id(), {.currentItem = std::string("C:/a/photos/2025/summer.jpg"),
                                                  .bytesDownloaded = 1024, .bytesTotal = 4096, .itemsDone = 2,
                                                  .itemsTotal = 10});
  pump();
  // A backup and a restore count together, so the heading turns to the plural although there is
  // only one of each.
  EXPECT_EQ(text("dashboard.activeHeading"), "Active Jobs");
  EXPECT_FALSE(shown("dashboard.idle"));
  ASSERT_EQ(dash_->activeRestoreCards().size(), 1u);
  // The running backup keeps the banner.
  EXPECT_EQ(dash_->protection()->shown().title, "Backup in progress");
  dashShot(QStringLiteral("busy"));
  // Lets the held run finish. Until then the backup stays active, which keeps the checks above
  // free of timing.
  gate->open = true;
  ASSERT_TRUE(pumpUntil([&] { return dash_->activeJobCards().empty(); }));
  // With the backup gone the restore, still running, takes over the banner.
  EXPECT_EQ(dash_->protection()->shown().title, "Restore in progress");
  appState().endRestore(restore.id());
  pump();
  EXPECT_TRUE(shown("dashboard.idle"));
}

TEST_F(DashboardTest, HeartbeatAnsweredAndFailed) {
  openDashboard();
  auto* button = dash_->findChild<QToolButton*>(QStringLiteral("dashboard.heartbeat.sync"));
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->toolTip(), "Sync status now");
  // An hour passes first, so the text Just now can come only from the new heartbeat and not from
  // one sent at start-up.
  clock_.advance(hours(1));
  pump();
  // The checks that follow come before any pump, so the button must already be disabled when the
  // click returns, which sendHeartbeat() ensures by updating the badge itself.
  QTest::mouseClick(button, Qt::LeftButton);
  // In flight: disabled, with its ring.
  EXPECT_FALSE(button->isEnabled());
  EXPECT_TRUE(dash_->findChild<QWidget*>(QStringLiteral("dashboard.heartbeat.ring"))->isVisible());
  pump();
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(dash_->heartbeat()->text(), "Synced Just now");
  // Guards the calls to back(), which are undefined on an empty list.
  ASSERT_FALSE(presenter_.messages.empty());
  EXPECT_EQ(presenter_.messages.back().text, "Status synced.");
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::success);
  EXPECT_EQ(presenter_.messages.back().duration, seconds(2));

  clock_.advance(hours(1));
  standin::AccountBackendFault fault;
  fault.method = "POST";
  fault.pathPrefix = "/functions/v1/device-heartbeat";
  fault.status = 500;
  fault.body = R"({"error":"down"})";
  // Added only after the first heartbeat succeeded, so there is an earlier sync time for the
  // failure to leave in place.
  server_->addFault(fault);
  QTest::mouseClick(button, Qt::LeftButton);
  pump();
  // A failed attempt does not move the time of the last sync: the clock went on by one hour, and
  // the badge says just that.
  EXPECT_EQ(dash_->heartbeat()->text(), "Synced 1h ago");
  EXPECT_EQ(presenter_.messages.back().text, "Status sync failed; the next heartbeat tries again");
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::error);
}

TEST_F(DashboardTest, DevicesWithAgesVersionsAndARevokedOne) {
  const SystemTime now = clock_.now();
  // The devices are seeded before the page opens, so the first listing already contains them. This
  // one has a capital V in its version, which the row shows as v1.26.0, and its 29 days are still
  // counted in days.
  seedDevice({.id = "0b7e9f10-1111-4222-8333-000000000029", .name = "OFFICE-29", .platform = "win_server",
              .agentVersion = "V1.26.0", .lastSeen = now - days(29), .created = now - days(100)});
  // The alias takes the place of the name and loses its surrounding spaces. The empty version
  // leaves a bare v, and 45 days are shown as one month.
  seedDevice({.id = "0b7e9f10-1111-4222-8333-000000000045", .name = "LAPTOP-45", .alias = "  Ada's laptop ",
              .platform = "mac", .agentVersion = "", .lastSeen = now - days(45), .created = now - days(100)});
  // Last seen 40 seconds ahead of the clock, as when two machines disagree on the time. The row
  // must say just now and not a negative age.
  seedDevice({.id = "0b7e9f10-1111-4222-8333-00000000f0f0", .name = "FUTURE", .platform = "linux",
              .agentVersion = "v2.0.0", .lastSeen = now + seconds(40), .created = now - days(1)});
  // Combines the fallbacks: a platform with no icon of its own, no last contact and a revoked
  // status.
  seedDevice({.id = "0b7e9f10-1111-4222-8333-0000000000ff", .name = "OLD-PC", .platform = "beos",
              .agentVersion = "1.0", .lastSeen = std::nullopt, .status = "revoked", .created = now - days(900)});
  openDashboard();
  // Four seeded devices and this machine make five.
  ASSERT_TRUE(pumpUntil([&] { return dash_->devices()->rows().size() == 5; }));
  EXPECT_EQ(deviceListings(), 1);
  EXPECT_EQ(dash_->findChild<Chip*>(QStringLiteral("dashboard.devices.count"))->text(), "5");
  // Looked up by name, so the test does not depend on the order of the rows. Two rows with one
  // name would collapse into a single entry, which the size check catches.
  std::map<QString, DeviceRow*> byName;
  for (DeviceRow* row : dash_->devices()->rows()) byName[row->nameText()] = row;
  ASSERT_EQ(byName.size(), 5u);
  EXPECT_TRUE(byName["PC-01"]->thisDeviceShown());
  // This machine's own row names the system it runs, whatever the account was told ("windows").
  const bool windows = thisHostSystem() == HostSystem::windows;
  EXPECT_TRUE(byName["PC-01"]->lineText().startsWith(windows ? "windows · agent v" : "linux · agent v"))
      << byName["PC-01"]->lineText().toStdString();
  EXPECT_EQ(byName["PC-01"]->iconName(), windows ? "desktop_windows" : "laptop");
  EXPECT_EQ(byName["OFFICE-29"]->iconName(), "dns");
  EXPECT_TRUE(byName["OFFICE-29"]->lineText().startsWith("win_server · agent v1.26.0 · last seen 29d ago"));
  EXPECT_TRUE(byName["Ada's laptop"]->lineText().startsWith("mac · agent v · last seen 1mo ago"));
  EXPECT_TRUE(byName["FUTURE"]->lineText().contains("last seen just now"));
  auto* revoked = byName["OLD-PC"];
  EXPECT_TRUE(revoked->revokedShown());
  EXPECT_FALSE(revoked->thisDeviceShown());
  EXPECT_DOUBLE_EQ(revoked->opacity(), 0.55);
  EXPECT_EQ(revoked->iconName(), "devices");
  EXPECT_TRUE(revoked->lineText().contains("last seen never"));
  // The section lies below the cards, so it is scrolled into view for the picture and for the
  // click that follows.
  dash_->findChild<QScrollArea*>(QStringLiteral("dashboard.scroll"))->ensureWidgetVisible(dash_->devices());
  dashShot(QStringLiteral("devices"));

  // A revoked device still opens its detail page.
  QTest::mouseClick(revoked, Qt::LeftButton);
  pump();
  // Exactly one page was pushed by the click, titled with the device's name.
  ASSERT_EQ(presenter_.pushedTitles.size(), 1u);
  EXPECT_EQ(presenter_.pushedTitles.back(), "OLD-PC");
}

TEST_F(DashboardTest, FirstLoadOnlyOnceAndOnlyWithAnEmptyList) {
  openDashboard();
  // Both conditions are needed: before the load has begun nothing is loading either, and only a
  // filled list shows that it has finished.
  ASSERT_TRUE(pumpUntil([&] { return !appState().devicesLoading() && !appState().registeredDevices().empty(); }));
  EXPECT_TRUE(dash_->devices()->askedFirstLoad());
  // Taken as the baseline, so the later comparison shows that coming back to the page sent no
  // further request.
  const int first = deviceListings();
  EXPECT_GE(first, 1);
  // The page shown anew with devices listed asks nothing.
  app().mainShell()->select(1);
  openDashboard();
  pump();
  EXPECT_EQ(deviceListings(), first);
  EXPECT_EQ(dash_->devices()->rows().size(), 1u);

  // A failed refresh with devices listed keeps them and shows no error.
  standin::AccountBackendFault fault;
  fault.method = "GET";
  fault.pathPrefix = "/functions/v1/devices";
  fault.status = 503;
  fault.body = R"({"error":"device store down"})";
  server_->addFault(fault);
  QTest::mouseClick(dash_->findChild<QToolButton*>(QStringLiteral("dashboard.devices.refresh")), Qt::LeftButton);
  // Checked before any pump, so the button has to be disabled within the click itself; that
  // prevents a second request while the first is under way.
  EXPECT_FALSE(dash_->findChild<QToolButton*>(QStringLiteral("dashboard.devices.refresh"))->isEnabled());
  pump();
  // The error is recorded in the state although the page does not show it, because a list that was
  // loaded before is still worth showing.
  EXPECT_TRUE(appState().devicesError().has_value());
  EXPECT_EQ(dash_->devices()->rows().size(), 1u);
  EXPECT_FALSE(shown("dashboard.devices.error"));
  EXPECT_TRUE(dash_->findChild<QToolButton*>(QStringLiteral("dashboard.devices.refresh"))->isEnabled());
}

TEST_F(DashboardTest, FailedFirstLoadShowsTheErrorRow) {
  standin::AccountBackendFault fault;
  fault.method = "GET";
  fault.pathPrefix = "/functions/v1/devices";
  fault.status = 503;
  fault.times = 5;
  fault.body = R"({"error":"device store down"})";
  // In place before the page opens, so the very first listing fails and there is no earlier list
  // to fall back on.
  server_->addFault(fault);
  openDashboard();
  // Waits until the error is there and the loading has ended, since the ring is expected to be
  // gone by then.
  ASSERT_TRUE(pumpUntil([&] { return appState().devicesError().has_value() && !appState().devicesLoading(); }));
  pump();
  EXPECT_TRUE(shown("dashboard.devices.error"));
  // The text joins the status code with the error field from the answer's body.
  EXPECT_EQ(text("dashboard.devices.error.text"),
            "Could not load device list: ApiException(503): device store down");
  // The error row replaces the other states: no ring, no text for an empty list and no count,
  // since the number of devices is unknown and not zero.
  EXPECT_FALSE(shown("dashboard.devices.ring"));
  EXPECT_FALSE(shown("dashboard.devices.empty"));
  EXPECT_FALSE(shown("dashboard.devices.count"));
}

}  // namespace
}  // namespace corvane::ui::testing
