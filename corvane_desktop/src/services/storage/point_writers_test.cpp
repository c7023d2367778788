// Which restore points of a set this machine runs another writer stored:
// the one rule, over listings of a manifests folder.

#include "services/storage/point_writers.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

const std::string kMine(32, 'a');
const std::string kEarlier(32, 'e');
const std::string kOther(32, 'b');
const std::string kFolder = "users/u/sets/s/manifests/";

std::vector<std::string> listing(const std::vector<std::pair<std::int64_t, std::string>>& points) {
  std::vector<std::string> keys;
  for (const auto& [run, writer] : points) {
    keys.push_back(kFolder + std::to_string(run) + ".json");
    if (!writer.empty()) keys.push_back(pointWriterMarkerKey(kFolder + std::to_string(run) + ".json", writer));
  }
  return keys;
}

TEST(PointWritersTest, MarkerKeysNameThePointAndTheirWriter) {
  EXPECT_EQ(pointWriterMarkerKey(kFolder + "1000.json", kMine), kFolder + "1000.writer-" + kMine);
  EXPECT_EQ(pointWriterMarkerKey(kFolder + "zzz.json", kMine), "");
  const auto writers = pointWritersIn(listing({{1000, kMine}, {2000, ""}, {3000, kOther}}));
  EXPECT_EQ(writers.size(), 2u);
  EXPECT_EQ(writers.at("1000.json"), std::set<std::string>{kMine});
  EXPECT_EQ(writers.at("3000.json"), std::set<std::string>{kOther});
}

TEST(PointWritersTest, AnotherWritersPointsAreThoseSinceTheJournalAndTheClaimThisMachineNeverWrote) {
  const PointsWritten journal{.sinceMs = 1000, .names = {"1000.json", "3000.json"}};
  const std::set<std::string> ours{kMine, kEarlier};
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::string>> points;
    std::int64_t claimedSince;
    std::vector<std::string> foreign;  // "<name>:<same installation>"
  };
  const std::vector<Case> cases = {
      {"this machine's points", {{1000, kMine}, {3000, kMine}}, 0, {}},
      {"a copy of this installation stored one", {{1000, kMine}, {2000, kMine}}, 0, {"2000.json:1"}},
      {"under an earlier id of this installation", {{2000, kEarlier}}, 0, {"2000.json:1"}},
      {"another installation under the set's id", {{3000, kMine}, {4000, kOther}}, 0, {"4000.json:0"}},
      {"before the journal began", {{500, kOther}, {600, kMine}}, 0, {}},
      {"before this installation took the set over", {{2000, kOther}, {2500, kMine}}, 2600, {}},
      {"after it took the set over", {{2000, kOther}, {2700, kMine}}, 2600, {"2700.json:1"}},
      {"points without a writer (older versions)", {{2000, ""}}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const ForeignPoint& f : foreignPoints(listing(c.points), journal, ours, c.claimedSince))
      got.push_back(f.name + ":" + (f.sameInstallation ? "1" : "0"));
    EXPECT_EQ(got, c.foreign);
  }
  // A marker whose point is gone, and a set without a journal, say nothing.
  EXPECT_TRUE(foreignPoints({pointWriterMarkerKey(kFolder + "2000.json", kOther)}, journal, ours, 0).empty());
  EXPECT_TRUE(foreignPoints(listing({{2000, kOther}}), std::nullopt, ours, 0).empty());
}

}  // namespace
}  // namespace corvane
