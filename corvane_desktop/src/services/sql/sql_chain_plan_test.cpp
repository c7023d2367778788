// The chains a SQL restore plans to a point in time, and the check of every
// chain against the rules SQL Server applies as it restores, over backups
// as their manifest elements record them.

#include "services/sql/sql_chain_plan.h"

#include <gtest/gtest.h>

namespace corvane::chain_plan_testing {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::minutes;
using std::chrono::seconds;

// Monday 2 March 2026, 10:00 UTC.
const SystemTime kT0 = std::chrono::system_clock::from_time_t(1772445600);

struct Backup {
  std::string type;
  std::uint64_t first = 0, last = 0, checkpoint = 0, base = 0;
  std::string firstFork = "A", lastFork = "A";
  std::optional<std::uint64_t> forkPoint;
};
Backup fullAt(std::uint64_t checkpoint, const char* fork = "A") {
  return {"full", checkpoint, checkpoint + 1, checkpoint, 0, fork, fork, std::nullopt};
}
Backup diffOf(std::uint64_t base, std::uint64_t at, const char* fork = "A") {
  return {"differential", at, at + 1, at, base, fork, fork, std::nullopt};
}
Backup logOf(std::uint64_t base, std::uint64_t first, std::uint64_t last, const char* fork = "A") {
  return {"log", first, last, base, base, fork, fork, std::nullopt};
}
// The first log after a restore that started fork `to` from `from` at `point`.
Backup spanning(std::uint64_t base, std::uint64_t first, std::uint64_t last, const char* from, const char* to,
                std::uint64_t point) {
  return {"log", first, last, base, base, from, to, point};
}

// The element a manifest "m<n>" records for `b`, finished at `finished`
// (server time, UTC).
SqlStoredBackup stored(int n, const Backup& b, std::optional<SystemTime> finished = std::nullopt) {
  Json e{{"name", "Sales"},
         {"backup_type", b.type},
         {"first_lsn", std::to_string(b.first)},
         {"last_lsn", std::to_string(b.last)},
         {"checkpoint_lsn", std::to_string(b.checkpoint)},
         {"database_backup_lsn", std::to_string(b.type == "full" ? 0 : b.base)}};
  if (b.type == "differential") e["differential_base_lsn"] = std::to_string(b.base);
  if (!b.firstFork.empty()) {
    e["first_recovery_fork_guid"] = b.firstFork;
    e["last_recovery_fork_guid"] = b.lastFork;
  }
  if (b.forkPoint) e["fork_point_lsn"] = std::to_string(*b.forkPoint);
  if (finished) {
    e["backup_finish_date"] = sqlServerLocalTime(*finished, 0) + ".000";
    e["time_zone"] = 0;
  }
  return SqlStoredBackup::of("users/u/sets/s/manifests/" + std::to_string(n) + ".json", e);
}

std::string keysOf(const SqlChainPlan& plan) {
  if (plan.chain.empty()) return "refused: " + plan.error;
  std::string out;
  for (const SqlStoredBackup& b : plan.chain) {
    const std::string& k = b.manifestKey;
    out += (out.empty() ? "" : "+") + k.substr(k.rfind('/') + 1, k.size() - k.rfind('/') - 6);
  }
  return out;
}

TEST(SqlChainPlanTest, AChainIsCheckedAgainstTheRulesSqlServerRestoresBy) {
  struct Case {
    const char* what;
    std::vector<Backup> chain;
    std::string breaks;  // empty: SQL Server takes it
  };
  const std::vector<Case> cases = {
      {"a full alone", {fullAt(100)}, ""},
      {"full, differential, log", {fullAt(100), diffOf(100, 120), logOf(100, 100, 150)}, ""},
      {"a differential of another full", {fullAt(100), diffOf(90, 120)}, "is not based on the full it follows"},
      {"a log beginning after the data ends", {fullAt(100), logOf(100, 110, 150)}, "begins after LSN 101"},
      {"a log ending before the data ends", {fullAt(100), diffOf(100, 160), logOf(100, 100, 150)},
       "ends before LSN 161"},
      {"a log of another fork", {fullAt(100, "A"), logOf(100, 100, 150, "B")}, "on another recovery path"},
      {"a spanning log after the full the roll-back restored",
       {fullAt(100, "A"), spanning(100, 101, 200, "A", "B", 101)},
       ""},
      {"a spanning log after a full of its last fork", {fullAt(130, "B"), spanning(130, 101, 200, "A", "B", 101)}, ""},
      {"a spanning log after data carried past the point on its first fork",
       {fullAt(100, "A"), logOf(100, 100, 120, "A"), spanning(100, 101, 200, "A", "B", 101)},
       "on another recovery path"},
      {"a spanning log after a full of its last fork before the point",
       {fullAt(130, "B"), spanning(130, 101, 200, "A", "B", 140)}, "on another recovery path"},
      {"a chain that starts with a log", {logOf(100, 100, 150)}, "not a full"},
      {"two fulls", {fullAt(100), fullAt(130)}, "cannot follow other backups"},
  };
  for (const Case& c : cases) {
    std::vector<SqlStoredBackup> chain;
    for (const Backup& b : c.chain) chain.push_back(stored(static_cast<int>(chain.size()), b));
    const std::optional<std::string> broken = sqlChainBreak(chain);
    if (c.breaks.empty()) {
      EXPECT_FALSE(broken) << c.what << ": " << broken.value_or("");
    } else {
      ASSERT_TRUE(broken) << c.what;
      EXPECT_NE(broken->find(c.breaks), std::string::npos) << c.what << ": " << *broken;
    }
  }
  // Without recorded forks, the LSNs alone decide.
  Backup other = logOf(100, 100, 150, "");
  other.lastFork = "";
  EXPECT_FALSE(sqlChainBreak({stored(0, fullAt(100, "")), stored(1, other)}));
}

// F on fork A, logs P2 and P3 on it, a roll-back to F (fork B), then P4:
// a time while A was the database's fork is restored along A whatever
// point is chosen after it; a time between A's last backup and B's first
// along the chosen point's line; a time after an older chosen point is
// refused.
TEST(SqlChainPlanTest, ATimeIsRestoredAlongTheForkTheDatabaseWasOnThen) {
  const std::vector<SqlStoredBackup> all = {
      stored(1, fullAt(100), kT0 + minutes(5)),
      stored(2, logOf(100, 100, 120), kT0 + minutes(8)),
      stored(3, logOf(100, 120, 140), kT0 + minutes(11)),
      stored(4, spanning(100, 101, 160, "A", "B", 101), kT0 + minutes(15)),
  };
  struct Case {
    const char* what;
    int chosen;  // index in `all`
    SystemTime at;
    std::string chain;
  };
  const std::vector<Case> cases = {
      {"before the first log, newest point", 3, kT0 + minutes(7), "1+2"},
      {"between the logs, newest point", 3, kT0 + minutes(10), "1+2+3"},
      {"between the logs, the point it lies under", 2, kT0 + minutes(10), "1+2+3"},
      {"after the roll-back's line began", 3, kT0 + minutes(14), "1+4"},
      {"between the lines", 3, kT0 + minutes(12), "1+4"},
      {"after an older point", 1, kT0 + minutes(10), "refused: no stored log up to this restore point covers"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keysOf(planSqlChain(all, all[static_cast<std::size_t>(c.chosen)], c.at)).substr(0, c.chain.size()),
              c.chain)
        << c.what;
  }
}

// Full and logs on one line, one of them dated under a changed clock: a
// time the dates that agree with the server's order cannot place is refused
// naming the points; a time they place gets the chain the order gives.
TEST(SqlChainPlanTest, ATimeIsPlacedByTheServersOrderNotByADateThatContradictsIt) {
  struct Case {
    const char* what;
    std::vector<int> datedMinutes;  // full, then four logs
    int stopMinute;
    std::string chain;  // or the start of the refusal, or the version named
  };
  const std::vector<Case> cases = {
      {"dates in order", {5, 10, 15, 20, 25}, 12, "1+2+3"},
      {"the first log dated 10 minutes back, a time before its end", {5, 0, 15, 20, 25}, 7, "version 2 (log"},
      {"the first log dated 10 minutes back, a time after the next", {5, 0, 15, 20, 25}, 16, "1+2+3+4"},
      {"the first log dated 10 minutes forward, a time before the next", {5, 20, 15, 22, 26}, 14, "version 2 (log"},
      {"the first log dated 10 minutes forward, a time that may lie in it", {5, 20, 15, 22, 26}, 21, "version 2 (log"},
      {"the first log dated 10 minutes forward, a time after the disorder", {5, 20, 15, 22, 26}, 23, "1+2+3+4+5"},
      {"the full dated 10 minutes forward, a time before the first log", {15, 10, 15, 20, 25}, 7, "version 1 (full"},
  };
  for (const Case& c : cases) {
    const std::vector<SqlStoredBackup> all = {
        stored(1, fullAt(100), kT0 + minutes(c.datedMinutes[0])),
        stored(2, logOf(100, 100, 120), kT0 + minutes(c.datedMinutes[1])),
        stored(3, logOf(100, 120, 140), kT0 + minutes(c.datedMinutes[2])),
        stored(4, logOf(100, 140, 160), kT0 + minutes(c.datedMinutes[3])),
        stored(5, logOf(100, 160, 180), kT0 + minutes(c.datedMinutes[4])),
    };
    const std::string got = keysOf(planSqlChain(all, all.back(), kT0 + minutes(c.stopMinute)));
    if (c.chain.rfind("version", 0) == 0) {
      EXPECT_NE(got.find("cannot be placed among the backups around it: "), std::string::npos) << c.what << ": " << got;
      EXPECT_NE(got.find(c.chain), std::string::npos) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.chain) << c.what;
    }
  }
}

}  // namespace
}  // namespace corvane::chain_plan_testing
