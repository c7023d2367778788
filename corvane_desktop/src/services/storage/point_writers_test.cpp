// Which restore points of a set this machine runs another writer stored:
// the one rule, over listings of a manifests folder.

#include "services/storage/point_writers.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Both kMine and kEarlier go into `ours` below, while kOther stays out of it.
const std::string kMine(32, 'a');
const std::string kEarlier(32, 'e');
const std::string kOther(32, 'b');
const std::string kFolder = "users/u/sets/s/manifests/";

// A set's manifests and writers folders listing `points` (run, writer; no
// writer: a point of an older version).
struct Listing {
  std::vector<std::string> manifests, writers;
};
// Lists one manifest per point and, only where a writer is given, its marker. So {2000, ""} adds
// "2000.json" to the manifests and nothing to the writers.
Listing listing(const std::vector<std::pair<std::int64_t, std::string>>& points) {
  Listing out;
  for (const auto& [run, writer] : points) {
    out.manifests.push_back(kFolder + std::to_string(run) + ".json");
    if (!writer.empty()) out.writers.push_back(pointWriterMarkerKey(kFolder + std::to_string(run) + ".json", writer));
  }
  return out;
}

TEST(PointWritersTest, MarkerKeysNameThePointAndTheirWriter) {
  EXPECT_EQ(pointWriterMarkerKey(kFolder + "1000.json", kMine), "users/u/sets/s/writers/1000." + kMine);
  EXPECT_EQ(pointWritersPrefix(kFolder), "users/u/sets/s/writers/");
  // A point name that is not a number and a folder other than manifests both give the empty key.
  EXPECT_EQ(pointWriterMarkerKey(kFolder + "zzz.json", kMine), "");
  EXPECT_EQ(pointWriterMarkerKey("users/u/sets/s/incomplete/1000.json", kMine), "");
  // The point 2000 has no marker, so it is missing from the map instead of being mapped to an
  // empty set; two entries remain.
  const auto writers = pointWritersIn(listing({{1000, kMine}, {2000, ""}, {3000, kOther}}).writers);
  EXPECT_EQ(writers.size(), 2u);
  EXPECT_EQ(writers.at("1000.json"), std::set<std::string>{kMine});
  EXPECT_EQ(writers.at("3000.json"), std::set<std::string>{kOther});
}

TEST(PointWritersTest, AnotherWritersPointsAreThoseSinceTheJournalAndTheClaimThisMachineNeverWrote) {
  // Shared by every case: runs 1000 and 3000 are journaled, so a marker of kMine on 2000, 2500 or
  // 2700 names a write this machine did not record.
  const PointsWritten journal{.sinceMs = 1000, .names = {"1000.json", "3000.json"}};
  const std::set<std::string> ours{kMine, kEarlier};
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::string>> points;
    std::int64_t claimedSince;
    std::vector<std::string> foreign;  // "<name>:<same installation>"
  };
  // The two cases with a claim at 2600 show its cut: 2000 and 2500 come before it and are not
  // judged, whatever their writer, while 2700 comes after it, names kMine and is not in the
  // journal, so it is reported as the same installation's.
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
    const Listing l = listing(c.points);
    for (const ForeignPoint& f : foreignPoints(l.manifests, l.writers, journal, ours, c.claimedSince))
      got.push_back(f.name + ":" + (f.sameInstallation ? "1" : "0"));
    EXPECT_EQ(got, c.foreign);
  }
  // A marker whose point is gone, and a set without a journal, say nothing.
  EXPECT_TRUE(foreignPoints({}, {pointWriterMarkerKey(kFolder + "2000.json", kOther)}, journal, ours, 0).empty());
  // The same point would be foreign under the journal above, being later than 1000 and marked by
  // kOther; without a journal there is no start time to judge it from.
  const Listing other = listing({{2000, kOther}});
  EXPECT_TRUE(foreignPoints(other.manifests, other.writers, std::nullopt, ours, 0).empty());
}

}  // namespace
}  // namespace corvane
