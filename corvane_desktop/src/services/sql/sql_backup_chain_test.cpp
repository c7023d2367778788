// Which differential and log backups a destination can restore on top of
// what it stores.

#include "services/sql/sql_backup_chain.h"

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

}  // namespace
}  // namespace corvane
