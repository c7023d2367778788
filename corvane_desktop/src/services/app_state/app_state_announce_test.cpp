// Every change a page shows is announced once, with its area: what other
// processes write (through a connection of their own, as the background
// runner and the command line do) reaches the lists at the next poll, a
// quiet poll tells nobody, and the window's own run shows its end before
// its report goes out.
#include <gtest/gtest.h>

#include "services/app_state/app_state_test_fixture.h"
#include "services/scheduling/pause_end.h"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool listed(const AppState& s, const std::string& id, const std::string& name = "") {
  for (const BackupSet& set : s.backupSets())
    if (set.id() == id) return name.empty() || set.name() == name;
  return false;
}

const BackupJob* recent(const AppState& s, const std::string& id) {
  for (const BackupJob& j : s.recentJobs())
    if (j.id() == id) return &j;
  return nullptr;
}

TEST_F(AppStateTest, OtherProcessesChangesAreAnnouncedOnceWithTheirArea) {
  const SystemTime now = clock_.now();
  saveSet("keep", "Keep", {.scheduleType = "manual"});
  saveSet("paused", "Paused", {.enabled = false, .scheduleType = "manual",
                               .pausedUntil = IsoTime::inUtc(now + seconds(30))});
  AppState& s = state();
  s.initialize();
  loop_.advance(seconds(2));  // the first poll
  // Another process's connection to the machine's database: a factory of its
  // own opens the file anew, as the background runner or the command line does.
  installDesktopDatabaseFactory();
  LocalDb other;
  other.db();

  const std::int64_t ms = epochMillis(now);
  struct Row {
    std::string change;
    std::function<void()> write;
    StateArea area;
    std::function<bool()> shows;
  };
  const std::vector<Row> rows = {
      {"a background runner's run starts",
       [&] { other.saveBackupJob(jobRow("9001", "keep", "Keep", "running", ms)); }, StateArea::jobs,
       [&] { return s.externalRunningJobIds().count("9001") && recent(s, "9001"); }},
      {"the run ends",
       [&] { other.saveBackupJob(jobRow("9001", "keep", "Keep", "completed", ms)); }, StateArea::jobs,
       [&] {
         return s.externalRunningJobIds().empty() && recent(s, "9001") && recent(s, "9001")->status() == "completed";
       }},
      {"the command line adds a set",
       [&] {
         other.saveBackupSet(BackupSet({.id = "cli", .name = "From CLI", .includePaths = {"/x"}, .scheduleType = "manual"}));
       },
       StateArea::sets, [&] { return listed(s, "cli", "From CLI"); }},
      {"the command line edits it",
       [&] { other.saveBackupSet(other.getBackupSet("cli")->copyWith({.name = "Renamed"})); }, StateArea::sets,
       [&] { return listed(s, "cli", "Renamed"); }},
      {"the command line deletes it", [&] { other.deleteBackupSet("cli"); }, StateArea::sets,
       [&] { return !listed(s, "cli"); }},
      {"the background runner lifts an ended pause",
       [&] {
         clock_.advance(seconds(30));
         ASSERT_EQ(endExpiredPauses(other, clock_.now()).size(), 1u);
       },
       StateArea::sets,
       [&] {
         for (const BackupSet& set : s.backupSets())
           if (set.id() == "paused") return set.enabled();
         return false;
       }},
      {"another process's set synchronisation pulls a mirror",
       [&] {
         other.saveBackupSet(BackupSet({.id = "mirror", .name = "Their set", .includePaths = {"/y"},
                                        .scheduleType = "manual",
                                        .owningDeviceId = std::string("ffffffff-0000-4000-8000-000000000001"),
                                        .isRemoteMirror = true}));
       },
       StateArea::sets, [&] { return listed(s, "mirror"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.change);
    const int before = notifies_;
    row.write();
    loop_.advance(seconds(5));
    EXPECT_EQ(notifies_, before + 1);
    if (notifies_ > before) {
      EXPECT_EQ(areas_.back(), StateAreas(row.area)) << areas_.back().toString();
    }
    EXPECT_TRUE(row.shows());
    // The next poll finds nothing new and tells nobody.
    loop_.advance(seconds(5));
    EXPECT_EQ(notifies_, before + 1);
  }
}

TEST_F(AppStateTest, QuietPollsReadNoSetsAndTellNobody) {
  saveSet("keep", "Keep", {.scheduleType = "manual"});
  AppState& s = state();
  s.initialize();
  loop_.advance(seconds(2));
  const int before = notifies_;
  // This state's own connection writing a job row is not another process:
  // the poll sees the same sets and the same running rows.
  db_.saveBackupJob(jobRow("1", "keep", "Keep", "completed", epochMillis(clock_.now())));
  loop_.advance(seconds(60));
  EXPECT_EQ(notifies_, before);
}

TEST_F(AppStateTest, StartUpAndDeviceRegistrationStartTheSchedulerBeforeTheyNotify) {
  signIn(false);
  AppState& s = state();
  std::vector<bool> schedulerAtNotify;
  s.addListener([&](StateAreas areas) {
    if (areas.has(StateArea::session)) schedulerAtNotify.push_back(s.scheduler().running());
  });
  s.initialize();
  EXPECT_EQ(schedulerAtNotify, (std::vector<bool>{false}));  // no device yet: no scheduler
  s.registerDevice(kDeviceId, "key-1");
  EXPECT_EQ(schedulerAtNotify, (std::vector<bool>{false, true}));
  db_.saveSetting("device_id", kDeviceId);
  s.scheduler().stop();
  s.initialize();
  EXPECT_EQ(schedulerAtNotify, (std::vector<bool>{false, true, true}));
}

TEST_F(AppStateTest, AWindowRunShowsItsEndBeforeTheReportIsPosted) {
  signIn();
  BackupSet set = saveSet("s1", "Docs", {.scheduleType = "manual"});
  AppState& s = state();
  s.initialize();
  loop_.runUntilIdle();
  std::optional<std::string> statusAtReport;
  std::optional<std::string> lastRunAtReport;
  transport_->setHandler([&](const RecordedRequest& r) {
    if (r.url.find("/send-backup-report") != std::string::npos) {
      statusAtReport = s.recentJobs().empty() ? "" : s.recentJobs().front().status();
      for (const BackupSet& listedSet : s.backupSets())
        if (listedSet.id() == "s1") lastRunAtReport = listedSet.lastRunStatus().value_or("");
    }
    HttpResponse response;
    response.status = 200;
    response.body = toBytes(R"({"data":{}})");
    return response;
  });
  const std::size_t before = areas_.size();
  s.runBackup(set);
  loop_.runUntilIdle();
  EXPECT_EQ(statusAtReport.value_or("not posted"), "completed");
  EXPECT_EQ(lastRunAtReport.value_or("not posted"), "completed");
  // The end came with the jobs' and the sets' areas together.
  bool endAnnounced = false;
  for (std::size_t i = before; i < areas_.size(); ++i)
    if (areas_[i].has(StateArea::jobs) && areas_[i].has(StateArea::sets)) endAnnounced = true;
  EXPECT_TRUE(endAnnounced);
}

TEST(StateAreasTest, CombineAndName) {
  StateAreas a = StateArea::sets | StateArea::serviceStatus;
  EXPECT_TRUE(a.has(StateArea::sets));
  EXPECT_FALSE(a.has(StateArea::jobs));
  EXPECT_TRUE(a.any(StateArea::jobs | StateArea::sets));
  EXPECT_EQ(a.toString(), "sets|serviceStatus");
  EXPECT_EQ(StateAreas().toString(), "none");
  for (StateArea each : {StateArea::sets, StateArea::jobs, StateArea::progress, StateArea::settings,
                         StateArea::devices, StateArea::restores, StateArea::heartbeat, StateArea::serviceStatus,
                         StateArea::connectivity, StateArea::capabilities, StateArea::session})
    EXPECT_TRUE(StateAreas::all().has(each)) << StateAreas(each).toString();
}

}  // namespace
}  // namespace corvane::testing
