#include "services/scheduling/due_pass.h"

#include <gtest/gtest.h>

#include "models/scratch_env_test_fixture.h"
#include "services/database/database_factory.h"
#include "services/scheduling/due_rule.h"

namespace corvane {
namespace {

class DuePassTest : public testing::ScratchEnvTest {
 protected:
  void SetUp() override {
    ScratchEnvTest::SetUp();
    installDesktopDatabaseFactory();
  }
  void TearDown() override {
    installDatabaseFactory(nullptr);
    ScratchEnvTest::TearDown();
  }

  // Hourly sets are due when they never ran.
  static BackupSet hourly(const std::string& id, bool enabled = true, std::optional<IsoTime> pausedUntil = std::nullopt) {
    return BackupSet({.id = id, .name = "set " + id, .enabled = enabled, .scheduleType = "hourly",
                      .pausedUntil = pausedUntil});
  }
  std::vector<std::string> claims() {
    std::vector<std::string> out;
    for (const Json& row : db_.db().query("SELECT backup_set_id, locked_by FROM scheduler_locks ORDER BY backup_set_id"))
      out.push_back(row["backup_set_id"].get<std::string>() + "=" + row["locked_by"].get<std::string>());
    return out;
  }

  LocalDb db_;
  std::vector<std::string> started_;
  std::vector<std::string> log_;
  bool startSucceeds_ = true;
  DuePassSeams hooks_{.isRunning = [](const std::string& id) { return id == "running"; },
                      .start = [this](const BackupSet& set, const std::string&) {
                        started_.push_back(set.id());
                        return startSucceeds_;
                      },
                      .log = [this](const std::string& line) { log_.push_back(line); }};
};

TEST_F(DuePassTest, DueSetsAreClaimedAndStartedAndTheOthersSkippedWithoutAClaim) {
  const SystemTime now = std::chrono::system_clock::now();
  db_.tryAcquireScheduleLock("theirs", "service-1", scheduleKeyFor(hourly("theirs"), now));
  const std::vector<BackupSet> sets = {hourly("a"),
                                       hourly("disabled", false),
                                       hourly("paused", true, IsoTime::local(now + std::chrono::hours(1))),
                                       hourly("running"),
                                       BackupSet({.id = "notdue", .name = "n", .scheduleType = "manual"}),
                                       hourly("theirs"),
                                       hourly("b")};
  const auto entries = runDuePass(db_, sets, now, "gui-7", hooks_);
  EXPECT_EQ(started_, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].setId, "theirs");
  EXPECT_EQ(entries[1].outcome, DuePassOutcome::claimedElsewhere);
  EXPECT_EQ(claims(), (std::vector<std::string>{"a=gui-7", "b=gui-7", "theirs=service-1"}));
  // The next pass finds the slots taken.
  started_.clear();
  runDuePass(db_, sets, now, "gui-7", hooks_);
  EXPECT_TRUE(started_.empty());
}

TEST_F(DuePassTest, AClaimTheDatabaseFailedOrARunThatDidNotStartIsTriedAgainNextPass) {
  const SystemTime now = std::chrono::system_clock::now();
  const std::vector<BackupSet> sets = {hourly("a")};
  // The claim table is gone: the database raises, which is no held claim.
  db_.db().execute("ALTER TABLE scheduler_locks RENAME TO scheduler_locks_away");
  auto entries = runDuePass(db_, sets, now, "gui-7", hooks_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].outcome, DuePassOutcome::claimFailed);
  EXPECT_TRUE(started_.empty());
  db_.db().execute("ALTER TABLE scheduler_locks_away RENAME TO scheduler_locks");

  // The run could not start: its claim is given back.
  startSucceeds_ = false;
  entries = runDuePass(db_, sets, now, "gui-7", hooks_);
  EXPECT_EQ(entries[0].outcome, DuePassOutcome::startFailed);
  EXPECT_TRUE(claims().empty());

  startSucceeds_ = true;
  entries = runDuePass(db_, sets, now, "gui-7", hooks_);
  EXPECT_EQ(entries[0].outcome, DuePassOutcome::started);
  EXPECT_EQ(started_, (std::vector<std::string>{"a", "a"}));
}

// A full disk refuses the running row and then the giving back of the
// claim: the claim is this caller's own, kept, and the next pass that is
// told so starts the set in the same slot; without being told, nothing
// starts, and the slot reads as claimed by this owner.
TEST_F(DuePassTest, AClaimThatCouldNotBeGivenBackIsTakenBackByItsOwner) {
  const SystemTime now = std::chrono::system_clock::now();
  const std::vector<BackupSet> sets = {hourly("a")};
  db_.db().execute(
      "CREATE TRIGGER keep_claims BEFORE DELETE ON scheduler_locks BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  startSucceeds_ = false;
  auto entries = runDuePass(db_, sets, now, "service-7", hooks_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].outcome, DuePassOutcome::startFailed);
  EXPECT_TRUE(entries[0].claimKept);
  EXPECT_EQ(claims(), std::vector<std::string>{"a=service-7"});
  db_.db().execute("DROP TRIGGER keep_claims");

  // Without being told, the claim still reads as this owner's, never as
  // another process's.
  startSucceeds_ = true;
  entries = runDuePass(db_, sets, now, "service-7", hooks_);
  EXPECT_EQ(entries[0].outcome, DuePassOutcome::claimedHere);
  EXPECT_EQ(runDuePass(db_, sets, now, "gui-8", hooks_)[0].outcome, DuePassOutcome::claimedElsewhere);

  std::vector<std::string> asked;
  hooks_.ownClaim = [&](const std::string& setId, const std::string& key) {
    asked.push_back(setId + " " + key);
    return setId == "a";
  };
  entries = runDuePass(db_, sets, now, "service-7", hooks_);
  EXPECT_EQ(entries[0].outcome, DuePassOutcome::started);
  EXPECT_EQ(asked, std::vector<std::string>{"a " + scheduleKeyFor(sets[0], now)});
  EXPECT_EQ(started_, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(claims(), std::vector<std::string>{"a=service-7"});
}

}  // namespace
}  // namespace corvane
