// What SQL Server restore points need of each other, for retention: the
// points of the chain a restore of each would follow.

#include "services/sql/sql_point_chains.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// A "sql" manifest of one database element, its LSNs as msdb records them.
Json point(const std::string& type, std::uint64_t first, std::uint64_t last, std::uint64_t checkpoint,
           std::uint64_t base, std::optional<std::uint64_t> differentialBase = std::nullopt) {
  Json e{{"name", "Sales"},
         {"backup_type", type},
         {"chunk_hashes", Json::array({std::string(64, 'a')})},
         {"first_lsn", std::to_string(first)},
         {"last_lsn", std::to_string(last)},
         {"checkpoint_lsn", std::to_string(checkpoint)},
         {"database_backup_lsn", std::to_string(base)}};
  if (differentialBase) e["differential_base_lsn"] = std::to_string(*differentialBase);
  return Json{{"type", "sql"}, {"databases", Json::array({e})}};
}

std::optional<std::vector<std::string>> some(std::vector<std::string> keys) { return keys; }

TEST(SqlPointChains, APointNeedsThePointsOfTheChainItsRestoreFollows) {
  SqlPointChains chains;
  chains.add("full", point("full", 10, 101, 100, 0));
  chains.add("diff1", point("differential", 150, 171, 170, 100, 100));
  chains.add("diff2", point("differential", 200, 221, 220, 100, 100));
  chains.add("log1", point("log", 100, 160, 100, 100));
  chains.add("log2", point("log", 160, 240, 100, 100));
  // A differential on a full that is not there, and a point of another type.
  chains.add("orphan", point("differential", 300, 321, 320, 280, 280));
  chains.add("files", Json{{"files", Json::array()}});

  EXPECT_EQ(chains.needs("full"), some({}));
  EXPECT_EQ(chains.needs("diff1"), some({"full"}));
  EXPECT_EQ(chains.needs("diff2"), some({"full"}));
  EXPECT_EQ(chains.needs("log1"), some({"full"}));
  // The newest differential not past the log, then the logs that continue it.
  EXPECT_EQ(chains.needs("log2"), some({"diff2", "full"}));
  EXPECT_EQ(chains.needs("orphan"), std::nullopt);
  EXPECT_EQ(chains.needs("files"), some({}));
  EXPECT_EQ(chains.needs("never added"), std::nullopt);
}

// On a line a roll-back started, a point whose chain begins with a full of
// the line it left also needs the backup that records the step between the
// two (the first log after the roll-back): without it no restore can tell
// that full is on the point's path.
TEST(SqlPointChains, APointAfterARollBackNeedsTheBackupThatTiesItsLineToItsFull) {
  auto onForks = [](Json p, const std::string& first, const std::string& last, std::optional<std::uint64_t> at) {
    Json& e = p["databases"][0];
    e["first_recovery_fork_guid"] = first;
    e["last_recovery_fork_guid"] = last;
    if (at) e["fork_point_lsn"] = std::to_string(*at);
    return p;
  };
  SqlPointChains chains;
  chains.add("p1", onForks(point("full", 10, 101, 100, 0), "A", "A", std::nullopt));
  chains.add("p2", onForks(point("log", 100, 160, 100, 100), "A", "A", std::nullopt));
  chains.add("p3", onForks(point("log", 100, 190, 100, 100), "A", "B", 101));
  chains.add("p4", onForks(point("differential", 200, 221, 220, 100, 100), "B", "B", std::nullopt));
  chains.add("p5", onForks(point("log", 190, 240, 100, 100), "B", "B", std::nullopt));
  chains.add("p6", onForks(point("full", 250, 261, 260, 0), "B", "B", std::nullopt));
  chains.add("p7", onForks(point("log", 240, 270, 260, 260), "B", "B", std::nullopt));

  EXPECT_EQ(chains.needs("p3"), some({"p1"}));
  EXPECT_EQ(chains.needs("p4"), some({"p1", "p3"}));
  EXPECT_EQ(chains.needs("p5"), some({"p1", "p3", "p4"}));
  // A chain wholly on the new line needs nothing of the old one.
  EXPECT_EQ(chains.needs("p7"), some({"p6"}));
}

}  // namespace
}  // namespace corvane
