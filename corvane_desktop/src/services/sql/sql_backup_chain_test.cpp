// Which differential and log backups a destination can restore on top of
// what it stores.

#include "services/sql/sql_backup_chain.h"
#include "services/sql/sql_chain_plan.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

SqlBackupLsns full(std::uint64_t checkpoint) { return {"full", checkpoint, checkpoint + 1, checkpoint, 0, std::nullopt}; }
SqlBackupLsns diff(std::uint64_t base, std::uint64_t at) { return {"differential", at, at + 1, at, base, base}; }
SqlBackupLsns log(std::uint64_t first, std::uint64_t last) { return {"log", first, last, first, 0, std::nullopt}; }

TEST(SqlBackupChain, LogsMustContinueTheStoredChain) {
  struct Case {
    const char* what;
    std::vector<SqlBackupLsns> stored;
    SqlBackupLsns next;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"no full stored", {}, log(100, 200), false},
      {"first log after the full", {full(100)}, log(100, 150), true},
      {"log chain started before the full", {full(120)}, log(90, 150), true},
      {"log ends before the full", {full(120)}, log(90, 110), false},
      {"second log continues the first", {full(100), log(100, 150)}, log(150, 200), true},
      {"a foreign log took 150..180", {full(100), log(100, 150)}, log(180, 220), false},
      {"logs stored out of order", {log(150, 200), full(100), log(100, 150)}, log(200, 260), true},
      {"log after a differential", {full(100), log(100, 150), diff(100, 170)}, log(150, 190), true},
      {"differential on its full", {full(100)}, diff(100, 170), true},
      {"differential on a full the destination lacks", {full(100)}, diff(140, 170), false},
      {"full always fits", {}, full(300), true},
  };
  for (const Case& c : cases) EXPECT_EQ(extendsStoredChain(c.stored, c.next), c.fits) << c.what;
}

// Backups as msdb records them: a log and a differential name their base
// full by its checkpoint LSN.
SqlBackupLsns fullAt(std::uint64_t checkpoint, std::uint64_t previousBase = 0) {
  return {"full", checkpoint, checkpoint + 1, checkpoint, previousBase, std::nullopt};
}
SqlBackupLsns logOf(std::uint64_t base, std::uint64_t first, std::uint64_t last) {
  return {"log", first, last, base, base, std::nullopt};
}
SqlBackupLsns damaged(SqlBackupLsns b) {
  b.damaged = true;
  return b;
}

TEST(SqlBackupChain, ANewBackupJoinsTheChainOfItsRecordedBaseAndNeverLeansOnDamage) {
  struct Case {
    const char* what;
    std::vector<SqlBackupLsns> stored;
    SqlBackupLsns next;
    bool fits;
    bool leansOnDamage;
    bool baseDamaged;
  };
  const std::vector<Case> cases = {
      // A roll-back to the first full: the later full lies inside the log's
      // reach, but the log names the first full.
      {"log after a roll-back", {fullAt(100), fullAt(130, 100)}, logOf(100, 101, 160), true, false, false},
      {"log whose base is not stored", {fullAt(100)}, logOf(130, 120, 160), false, false, false},
      {"log on a damaged base", {damaged(fullAt(100))}, logOf(100, 100, 150), false, true, true},
      {"log after a damaged differential", {fullAt(100), damaged(diff(100, 120))}, logOf(100, 100, 150), false, true,
       false},
      {"log after a damaged log", {fullAt(100), damaged(logOf(100, 100, 120))}, logOf(100, 120, 150), false, true,
       false},
      {"a newer sound differential supersedes a damaged one",
       {fullAt(100), damaged(diff(100, 120)), diff(100, 140)}, logOf(100, 100, 150), true, false, false},
      {"differential on a damaged full", {damaged(fullAt(100))}, diff(100, 140), false, true, true},
  };
  for (const Case& c : cases) {
    const SqlChainJoin join = joinStoredChain(c.stored, c.next);
    EXPECT_EQ(join.fits, c.fits) << c.what << ": " << join.reason;
    EXPECT_EQ(join.leansOnDamage, c.leansOnDamage) << c.what;
    EXPECT_EQ(join.baseDamaged, c.baseDamaged) << c.what;
    EXPECT_EQ(join.reason.empty(), c.fits) << c.what;
  }
}

TEST(SqlBackupChain, ARestorePlansOverTheRecordedBaseAndAroundTheAbandonedLine) {
  // Full 100, its differential and log, a full 130, then a roll-back to full
  // 100 and a log of that base reaching past 130.
  const std::vector<SqlStoredBackup> stored = {
      SqlStoredBackup::of("m1", fullAt(100)),         SqlStoredBackup::of("m2", diff(100, 110)),
      SqlStoredBackup::of("m3", logOf(100, 100, 120)), SqlStoredBackup::of("m4", fullAt(130, 100)),
      SqlStoredBackup::of("m5", logOf(100, 101, 160)), SqlStoredBackup::of("m6", logOf(100, 160, 170))};
  auto keys = [](const SqlChainPlan& p) {
    std::vector<std::string> out;
    for (const SqlStoredBackup& b : p.chain) out.push_back(b.manifestKey);
    return out;
  };
  EXPECT_EQ(keys(planSqlChain(stored, stored[5], std::nullopt)), (std::vector<std::string>{"m1", "m5", "m6"}));
  EXPECT_EQ(keys(planSqlChain(stored, stored[2], std::nullopt)), (std::vector<std::string>{"m1", "m2", "m3"}));
  // The same with the stored order reversed: order plays no part.
  const std::vector<SqlStoredBackup> reversed(stored.rbegin(), stored.rend());
  EXPECT_EQ(keys(planSqlChain(reversed, stored[5], std::nullopt)), (std::vector<std::string>{"m1", "m5", "m6"}));
  // Without its base the log is refused, naming the base.
  const std::vector<SqlStoredBackup> noBase(stored.begin() + 1, stored.end());
  const SqlChainPlan refused = planSqlChain(noBase, stored[5], std::nullopt);
  EXPECT_TRUE(refused.chain.empty());
  EXPECT_EQ(refused.problem, SqlChainProblem::noFull);
  EXPECT_NE(refused.error.find("the full with checkpoint LSN 100"), std::string::npos) << refused.error;
}

TEST(SqlBackupChain, ChainEndFollowsNewestFullDifferentialAndLogs) {
  EXPECT_EQ(restorableChainEnd({}), std::nullopt);
  EXPECT_EQ(restorableChainEnd({full(100), full(200)}), 201u);
  EXPECT_EQ(restorableChainEnd({full(100), diff(100, 150), log(120, 180)}), 180u);
  EXPECT_EQ(restorableChainEnd({full(100), diff(90, 150)}), 101u) << "a differential of another base is passed over";
}

TEST(SqlBackupChain, ReadsLsnsFromManifestElements) {
  nlohmann::ordered_json e = {{"name", "db"},          {"backup_type", "log"},         {"first_lsn", "100"},
                              {"last_lsn", "150"},     {"checkpoint_lsn", "100"},     {"database_backup_lsn", "99"}};
  const auto lsns = lsnsOfManifestEntry(e);
  ASSERT_TRUE(lsns);
  EXPECT_EQ(lsns->lastLsn, 150u);
  EXPECT_FALSE(lsns->differentialBaseLsn);
  e["first_lsn"] = "1x";
  EXPECT_FALSE(lsnsOfManifestEntry(e));
  e.erase("first_lsn");
  EXPECT_FALSE(lsnsOfManifestEntry(e)) << "a manifest written before LSNs were recorded";
}

// One database across a roll-back: full F and differential D on fork A; the
// database rolled back to F, then log L spans from A to the new fork B at
// F's end. The chain of L leaves D out; with the fork fields dropped (an
// older manifest) the LSN rule alone applies as before and D is taken.
TEST(SqlBackupChain, AChainKeepsToItsRecoveryForkUnlessTheForksAreNotRecorded) {
  auto onFork = [](SqlBackupLsns b, const char* first, const char* last, std::optional<std::uint64_t> point) {
    b.firstForkGuid = first;
    b.lastForkGuid = last;
    b.forkPointLsn = point;
    return b;
  };
  const SqlBackupLsns f = onFork(fullAt(100), "A", "A", std::nullopt);
  const SqlBackupLsns d = onFork({"differential", 150, 151, 150, 100, 100}, "A", "A", std::nullopt);
  const SqlBackupLsns l = onFork(logOf(100, 101, 200), "A", "B", 101);
  auto typesOf = [](const std::vector<SqlBackupLsns>& stored, const SqlBackupLsns& end) {
    std::vector<SqlStoredBackup> all;
    for (const SqlBackupLsns& b : stored) all.push_back(SqlStoredBackup::of("", b));
    std::string out;
    for (const SqlStoredBackup& b : planSqlChain(all, SqlStoredBackup::of("", end), std::nullopt).chain) {
      out += (out.empty() ? "" : "+") + b.type();
    }
    return out;
  };
  EXPECT_EQ(typesOf({f, d, l}, l), "full+log");
  EXPECT_TRUE(leftBehindByFork({f, d, l}, d));
  EXPECT_FALSE(leftBehindByFork({f, d, l}, l));
  auto unforked = [](SqlBackupLsns b) {
    b.firstForkGuid.clear();
    b.lastForkGuid.clear();
    b.forkPointLsn.reset();
    return b;
  };
  EXPECT_EQ(typesOf({unforked(f), unforked(d), unforked(l)}, unforked(l)), "full+differential+log");
  EXPECT_EQ(typesOf({f, d, l}, d), "full+differential") << "the abandoned line restores by itself";

  nlohmann::ordered_json e = {{"name", "db"},         {"backup_type", "log"},        {"first_lsn", "101"},
                              {"last_lsn", "200"},    {"checkpoint_lsn", "100"},     {"database_backup_lsn", "100"},
                              {"first_recovery_fork_guid", "A"}, {"last_recovery_fork_guid", "B"},
                              {"fork_point_lsn", "101"}};
  const auto read = lsnsOfManifestEntry(e);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->lastForkGuid, "B");
  EXPECT_EQ(read->forkPointLsn, 101u);
  e.erase("first_recovery_fork_guid");
  EXPECT_TRUE(lsnsOfManifestEntry(e)->lastForkGuid.empty()) << "half a fork record is read as none";
}

}  // namespace
}  // namespace corvane
