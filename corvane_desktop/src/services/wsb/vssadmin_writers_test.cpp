/*
 * Checks the parser on small listings with Windows line ends, mostly irregular ones, and the two
 * log texts on hand-made writers.
 */
#include "services/wsb/vssadmin_writers.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(VssadminWritersTest, ParsesTheWriterTable) {
  struct Case {
    std::string text;
    std::vector<VssWriter> writers;
  };
  // The fifth case shows that blanks are optional and an empty name is skipped, leaving only X. In
  // the seventh, "[x]" has no digits and "[1]" has no word after it, so neither gives A a state.
  const std::vector<Case> cases = {
      {"Writer name: 'System Writer'\r\n   Writer Id: {e8132975}\r\n   State: [1] Stable\r\n   Last error: No error\r\n",
       {{"System Writer", "Stable"}}},
      {"Writer name: 'A'\r\nWriter name: 'B'\r\n   State: [5] Waiting for completion\r\n",
       {{"A", "Unknown"}, {"B", "Waiting"}}},
      {"   State: [1] Stable\r\nWriter name: 'A'\r\n", {{"A", "Unknown"}}},
      {"Writer name: 'O'Brien Writer'\r\n   State: [1] Stable\r\n", {{"O'Brien Writer", "Stable"}}},
      {"Writer name: ''\r\nWriter name:'X'\r\nState:[9]Failed\r\n", {{"X", "Failed"}}},
      {"writer name: 'lower'\r\n   State: [1] Stable\r\n", {}},
      {"Writer name: 'A'\r\n   State: [x] Stable\r\n   State: [1]\r\n", {{"A", "Unknown"}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseVssadminWriters(c.text), c.writers) << c.text;
}

TEST(VssadminWritersTest, SummaryAndUnstableWriters) {
  // "STABLE" must count as stable, yet keep its spelling in the summary.
  const std::vector<VssWriter> w = {{"System Writer", "Stable"}, {"Registry Writer", "Waiting"}, {"X", "STABLE"}};
  EXPECT_EQ(vssWritersSummary(w), "System Writer=Stable;Registry Writer=Waiting;X=STABLE");
  EXPECT_EQ(unstableVssWriters(w), "Registry Writer");
  EXPECT_EQ(unstableVssWriters({{"System Writer", "Stable"}}), "");
}

}  // namespace
}  // namespace corvane
