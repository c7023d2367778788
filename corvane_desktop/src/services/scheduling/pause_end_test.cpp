/*
 * Runs endExpiredPauses once over a small table of backup sets and compares both the sets it
 * returns and the rows it leaves in the database with what the table expects. The fixture puts the
 * desktop database factory in place before the test body runs and takes it out again before the
 * base fixture is torn down. Time is passed in as a fixed value, so the result does not depend on
 * when the test runs.
 */
#include "services/scheduling/pause_end.h"

#include <gtest/gtest.h>

#include "models/scratch_env_test_fixture.h"
#include "services/database/database_factory.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;

class PauseEndTest : public testing::ScratchEnvTest {
 protected:
  void SetUp() override {
    ScratchEnvTest::SetUp();
    installDesktopDatabaseFactory();
  }
  void TearDown() override {
    installDatabaseFactory(nullptr);
    ScratchEnvTest::TearDown();
  }

  LocalDb db_;
  const SystemTime now_ = fromEpochMillis(1'800'000'000'000);
};

TEST_F(PauseEndTest, OnlySetsWhosePauseHasEndedAreResumedWithEveryOtherFieldKept) {
  const IsoTime lastRun = IsoTime::local(now_ - std::chrono::hours(3));
  struct Case {
    std::string id;
    bool enabled;
    std::optional<IsoTime> pausedUntil;
    bool resumed;
  };
  // The first and third rows pin the boundary: a pause ending exactly at now_ is over, one ending
  // a millisecond later is not. The fourth shows that a disabled set without a pause time stays
  // disabled, since a missing time is not an expired one.
  const std::vector<Case> cases = {
      {"ended-exactly-now", false, IsoTime::inUtc(now_), true},
      {"ended-an-hour-ago", false, IsoTime::local(now_ - std::chrono::hours(1)), true},
      {"ends-a-millisecond-later", false, IsoTime::inUtc(now_ + milliseconds(1)), false},
      {"disabled-by-hand", false, std::nullopt, false},
      {"running-normally", true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    db_.saveBackupSet(BackupSet({.id = c.id, .name = c.id, .enabled = c.enabled, .scheduleType = "hourly",
                                 .lastRun = lastRun, .lastRunStatus = "completed", .fileCount = 7,
                                 .pausedUntil = c.pausedUntil, .lastRunLogPath = "/logs/" + c.id,
                                 .remoteDirty = false, .bandwidthLimitKbps = 512}));
  }

  const std::vector<BackupSet> resumed = endExpiredPauses(db_, now_);

  std::vector<std::string> resumedIds;
  for (const BackupSet& s : resumed) resumedIds.push_back(s.id());
  // The order counts too: "ended-an-hour-ago" is expected first although it was saved second.
  EXPECT_EQ(resumedIds, (std::vector<std::string>{"ended-an-hour-ago", "ended-exactly-now"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto stored = db_.getBackupSet(c.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->enabled(), c.resumed ? true : c.enabled);
    EXPECT_EQ(stored->pausedUntil().has_value(), c.resumed ? false : c.pausedUntil.has_value());
    // The end of a pause is not a change to synchronise, nor a run.
    EXPECT_FALSE(stored->remoteDirty());
    EXPECT_EQ(stored->lastRun(), lastRun);
    EXPECT_EQ(stored->lastRunStatus(), "completed");
    EXPECT_EQ(stored->fileCount(), 7);
    EXPECT_EQ(stored->lastRunLogPath(), "/logs/" + c.id);
    EXPECT_EQ(stored->bandwidthLimitKbps(), 512);
  }
  // A second call finds nothing left to resume.
  EXPECT_TRUE(endExpiredPauses(db_, now_).empty());
}

}  // namespace
}  // namespace corvane
