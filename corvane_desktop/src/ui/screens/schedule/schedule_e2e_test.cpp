// The Schedule page end to end over the real state, its scheduler and the
// real file runner: a daily time chosen in a set's row is what the
// scheduler runs at, once, under one claim of that day's slot, and the
// restore point it made restores byte-identical.
#include <gtest/gtest.h>

#include <QtWidgets/QComboBox>

#include <ctime>

#include "ui/app/main_shell.h"
#include "ui/app/nav_items.h"
#include "ui/screens/schedule/schedule_row.h"
#include "ui/screens/schedule/schedule_screen.h"
#include "ui/testkit/screens_test_bed.h"

namespace corvane::ui::testing {
namespace {

class ScheduleE2eTest : public ScreensTest {
 protected:
  // The wall clock at this process's local `hour`:00 on 2026-03-02.
  static SystemTime localMorning(int hour) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 2;
    t.tm_hour = hour;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
  }
  void choose(QComboBox* combo, int index) {
    combo->setCurrentIndex(index);
    emit combo->activated(index);
    pump();
  }
  std::size_t jobsOf(const std::string& setId) {
    std::size_t n = 0;
    for (const BackupJob& job : db_.getBackupJobs(50)) n += job.backupSetId() == setId ? 1 : 0;
    return n;
  }
  std::vector<std::string> claimsOf(const std::string& setId) {
    std::vector<std::string> keys;
    for (const auto& row : db_.db().query("SELECT schedule_key FROM scheduler_locks WHERE backup_set_id = ?", {setId}))
      keys.push_back(row["schedule_key"].get<std::string>());
    return keys;
  }
  // Moves virtual time (the wall clock with it) a minute at a time, so
  // every scheduler pass on the way runs.
  void passMinutes(int minutes) {
    for (int i = 0; i < minutes; ++i) advance(std::chrono::minutes(1));
  }
};

TEST_F(ScheduleE2eTest, ADailyTimeChosenOnThePageRunsOnceUnderOneClaimAndRestores) {
  db_.saveSetting("service_install_offered", "1");
  clock_.setNow(localMorning(9));
  useWorkerThreads();
  startApp();
  const auto source = writeSource("docs", {{"a.txt", "alpha"}, {"sub/b.txt", std::string(300000, 'b')}});
  const BackupSet set = fileSet("daily-docs", "Daily docs", source, {localDestination("daily")});
  appState().addBackupSet(set);
  pump();

  app().mainShell()->select(navIndexOf(QStringLiteral("schedule")));
  pump();
  auto* page = qobject_cast<ScheduleScreen*>(app().mainShell()->currentPage());
  ASSERT_NE(page, nullptr);
  ScheduleRow* row = nullptr;
  for (ScheduleRow* r : page->rows())
    if (r->set() && r->set()->id() == set.id()) row = r;
  ASSERT_NE(row, nullptr);
  choose(row->typeList(), 2);   // Daily
  choose(row->timeList(), 21);  // 10:30
  ASSERT_EQ(db_.getBackupSet(set.id())->scheduleType(), "daily");
  ASSERT_EQ(db_.getBackupSet(set.id())->scheduleTime(), std::optional<std::string>("10:30"));

  // Before its time the passes leave the set alone.
  passMinutes(80);  // 10:20
  EXPECT_EQ(jobsOf(set.id()), 0u);
  EXPECT_TRUE(claimsOf(set.id()).empty());

  // At 10:30 a pass claims the slot and runs the set.
  passMinutes(11);
  ASSERT_TRUE(pumpUntil([&] { return jobsOf(set.id()) == 1u && appState().runningCount() == 0; },
                        std::chrono::seconds(90)));
  EXPECT_EQ(db_.getBackupSet(set.id())->lastRunStatus(), std::optional<std::string>("completed"));
  EXPECT_EQ(claimsOf(set.id()).size(), 1u);

  // Later passes that day find the slot claimed and run nothing more.
  passMinutes(30);
  pump();
  EXPECT_EQ(jobsOf(set.id()), 1u);
  EXPECT_EQ(claimsOf(set.id()).size(), 1u);

  EXPECT_EQ(restoreDiffers(*db_.getBackupSet(set.id()), 0, source), "");
}

}  // namespace
}  // namespace corvane::ui::testing
