#include "services/scheduling/due_pass.h"

#include <gtest/gtest.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "models/scratch_env_test_fixture.h"
#include "services/database/database_factory.h"
#include "services/scheduling/due_rule.h"
#include "services/scheduling/row_holder.h"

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
  // This process's claims name it as every claim does, so the other
  // scheduler below finds their holder alive.
  const std::string me = rowHolderText("service-" + std::to_string(::getpid()));
  db_.db().execute(
      "CREATE TRIGGER keep_claims BEFORE DELETE ON scheduler_locks BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  startSucceeds_ = false;
  auto entries = runDuePass(db_, sets, now, me, hooks_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].outcome, DuePassOutcome::startFailed);
  EXPECT_TRUE(entries[0].claimKept);
  EXPECT_EQ(claims(), std::vector<std::string>{"a=" + me});
  db_.db().execute("DROP TRIGGER keep_claims");

  // Without being told, the claim still reads as this owner's, never as
  // another process's.
  startSucceeds_ = true;
  entries = runDuePass(db_, sets, now, me, hooks_);
  EXPECT_EQ(entries[0].outcome, DuePassOutcome::claimedHere);
  EXPECT_EQ(runDuePass(db_, sets, now, "gui-8", hooks_)[0].outcome, DuePassOutcome::claimedElsewhere);

  std::vector<std::string> asked;
  hooks_.ownClaim = [&](const std::string& setId, const std::string& key) {
    asked.push_back(setId + " " + key);
    return setId == "a";
  };
  entries = runDuePass(db_, sets, now, me, hooks_);
  EXPECT_EQ(entries[0].outcome, DuePassOutcome::started);
  EXPECT_EQ(asked, std::vector<std::string>{"a " + scheduleKeyFor(sets[0], now)});
  EXPECT_EQ(started_, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(claims(), std::vector<std::string>{"a=" + me});
}

// A claim is judged by its holder as run leases are: one whose process is
// gone (killed in the middle of the slot's run) frees the slot, which runs
// here; one whose holder lives is left to it. The claim names its holder in
// the one form (row_holder.h); older forms keep their own rules.
TEST_F(DuePassTest, AClaimWhoseHolderIsGoneIsTakenOverAndItsSlotRun) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child);
  const std::string mine = rowHolderText("service-" + std::to_string(::getpid()));
  const std::string tag = mine.substr(mine.find('@') + 1, mine.rfind('-') - mine.find('@') - 1);
  const ProcessHolder me = thisProcessHolder();
  const std::string otherBoot = std::to_string(me.start) + ".0000000000000000000000000000abcd." + me.installation;
  const std::string otherInstallation =
      std::to_string(me.start) + "." + tag.substr(tag.find('.') + 1, 32) + ".ffffffffffffffffffffffffffffffff";
  const SystemTime now = std::chrono::system_clock::now();
  const SystemTime halfAnHourAgo = now - std::chrono::minutes(31);
  struct timespec up {};
  ::clock_gettime(CLOCK_BOOTTIME, &up);
  const SystemTime thisBootBegan =
      now - std::chrono::seconds(up.tv_sec) - std::chrono::nanoseconds(up.tv_nsec);
  struct Case {
    const char* name;
    std::string holder;
    SystemTime claimedAt;
    bool takenOver;
  };
  const std::vector<Case> cases = {
      {"this installation's, its process gone", "service@" + tag + "-" + dead, now, true},
      {"this installation's, its process alive", mine, halfAnHourAgo, false},
      {"this installation's, of an earlier boot", "service@" + otherBoot + "-" + std::to_string(::getpid()),
       thisBootBegan - std::chrono::minutes(1), true},
      // Another boot's claim made since this boot began is a copy of this
      // installation's on another machine: judged by its time, it holds.
      {"this installation's, of another boot, claimed since this boot began",
       "service@" + otherBoot + "-" + std::to_string(::getpid()), now, false},
      {"another installation's, claimed just now", "service@" + otherInstallation + "-" + dead, now, false},
      {"another installation's, claimed 31 minutes ago", "service@" + otherInstallation + "-" + dead, halfAnHourAgo,
       true},
      {"older, with a start, its pid another process's", "gui@" + std::to_string(me.start + 1) + "-" +
                                                              std::to_string(::getpid()), now, true},
      {"older, without a start, its pid alive, claimed just now", "gui-1", now, false},
      {"older, without a start, its pid alive, claimed 31 minutes ago", "gui-1", halfAnHourAgo, true},
      {"older, without a start, its pid gone", "gui-" + dead, now, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.db().execute("DELETE FROM scheduler_locks");
    started_.clear();
    log_.clear();
    const std::vector<BackupSet> sets = {hourly("a")};
    db_.db().insert("scheduler_locks", Json{{"backup_set_id", "a"},
                                            {"schedule_key", scheduleKeyFor(sets[0], now)},
                                            {"locked_by", c.holder},
                                            {"locked_at", IsoTime::local(c.claimedAt).toIsoString()}});
    const auto entries = runDuePass(db_, sets, now, "gui-7", hooks_);
    ASSERT_EQ(entries.size(), 1u);
    if (c.takenOver) {
      EXPECT_EQ(entries[0].outcome, DuePassOutcome::started);
      EXPECT_EQ(entries[0].takenFrom, shownRowHolder(c.holder));
      EXPECT_EQ(started_, std::vector<std::string>{"a"});
      EXPECT_EQ(claims(), std::vector<std::string>{"a=gui-7"});
    } else {
      EXPECT_EQ(entries[0].outcome, DuePassOutcome::claimedElsewhere);
      EXPECT_TRUE(started_.empty());
      EXPECT_EQ(claims(), std::vector<std::string>{"a=" + c.holder});
    }
  }
}

}  // namespace
}  // namespace corvane
