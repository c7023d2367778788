// SqlRestoreRunner over a history the backup runner stored on two
// destinations: full, differential, log, log, full, log of two databases,
// one of which failed its backup in the first log run. Each case restores
// WITH REPLACE from one destination and compares each database's pages with
// the source as it was at the point restored; refused cases restore nothing.

#include <gtest/gtest.h>

#include "services/sql/sql_restore_runner.h"
#include "services/sql/sql_restore_test_fixture.h"

namespace corvane::sql_testing {
namespace {

// What the destination looks like before the restore.
enum class Change { none, removeFirstLog, removeFirstFull, duplicateFirstLog };

struct ChainCase {
  const char* name;
  int destination;
  Change change;
  std::optional<int> version;  // index of the run restored; newest when absent
  bool pitr;                   // stop inside the second log run (no version)
  // Per database: the run whose source pages it must equal (-1: the moment
  // of the stop time), or the text of its refusal.
  std::map<std::string, std::variant<int, std::string>> expect;
  // The RESTORE statements of Sales, by backup type, in order.
  std::vector<std::string> salesChain;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class SqlRestoreChainTable : public SqlRestoreTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(SqlRestoreChainTable, ChainEndsAtThePointAndEachDatabaseMatchesItsSource) {
  const ChainCase& c = GetParam();
  addDatabase("Sales", 40);
  addDatabase("Hr", 24);
  const std::vector<std::string> types{"full", "differential", "log", "log", "full", "log"};
  std::vector<std::string> keys;
  std::vector<std::map<std::string, std::string>> digests;
  std::map<std::string, std::string> atStop;
  SystemTime stopAt{};
  for (std::size_t i = 0; i < types.size(); ++i) {
    const SystemTime base = kT0 + std::chrono::minutes(10 * i);
    writeAt("Sales", static_cast<std::int64_t>(i * 5 % 40), 4, base + std::chrono::minutes(1), 100 + i);
    writeAt("Hr", static_cast<std::int64_t>(i * 3 % 24), 2, base + std::chrono::minutes(1), 200 + i);
    if (i == 3) {
      stopAt = base + std::chrono::minutes(2);
      atStop = {{"Sales", digestOf("Sales")}, {"Hr", digestOf("Hr")}};
      writeAt("Sales", 30, 3, base + std::chrono::minutes(3), 300);
      writeAt("Hr", 10, 3, base + std::chrono::minutes(3), 301);
    }
    digests.push_back({{"Sales", digestOf("Sales")}, {"Hr", digestOf("Hr")}});
    clockAt(base + std::chrono::minutes(5));
    // Hr's first log backup fails: that run's manifests hold Sales alone.
    if (i == 2) setSqlKnob("sql_answer", Json{{"match", "BACKUP LOG [Hr]"}, {"exit", 1}, {"stdout", "Msg 3201"}}, 1);
    const auto outcomes = runAll(makeSet(setOf({"Sales", "Hr"}, types[i]), 2), 2);
    ASSERT_TRUE(outcomes[0].result && outcomes[1].result);
    ASSERT_EQ(outcomes[0].result->manifestKey, outcomes[1].result->manifestKey);
    keys.push_back(outcomes[0].result->manifestKey);
  }
  ASSERT_EQ(readManifest(0, keys[2])["databases"].size(), 1u);
  // The source moves on after the last backup.
  writeAt("Sales", 0, 40, kT0 + std::chrono::hours(2), 900);
  writeAt("Hr", 0, 24, kT0 + std::chrono::hours(2), 901);
  const std::size_t statementsBefore = statements().size();

  switch (c.change) {
    case Change::none: break;
    case Change::removeFirstLog: backend(c.destination)->remove(keys[2]); break;
    case Change::removeFirstFull: backend(c.destination)->remove(keys[0]); break;
    case Change::duplicateFirstLog: {
      // A second copy of one run's manifest on the same destination.
      const std::string copy = keys[2].substr(0, keys[2].size() - 5) + "1.json";
      backend(c.destination)->put(copy, *backend(c.destination)->get(keys[2]));
      break;
    }
  }
  SqlRestoreOptions o;
  o.replaceExisting = true;
  if (c.pitr) o.stopAt = stopAt;
  const std::string key = c.version ? keys[static_cast<std::size_t>(*c.version)] : keys.back();
  const SqlRestoreResult r = restoreFrom(c.destination, key, setOf({"Sales", "Hr"}, "log"), o);

  ASSERT_EQ(r.reports.size(), c.expect.size());
  bool allOk = true;
  for (const SqlDatabaseRestoreReport& report : r.reports) {
    SCOPED_TRACE(report.name);
    const auto& want = c.expect.at(report.name);
    if (const int* run = std::get_if<int>(&want)) {
      EXPECT_TRUE(report.ok) << report.error.value_or("");
      EXPECT_EQ(digestOf(report.name), *run < 0 ? atStop.at(report.name) : digests[*run].at(report.name));
    } else {
      allOk = false;
      EXPECT_FALSE(report.ok);
      EXPECT_NE(report.error.value_or("").find(std::get<std::string>(want)), std::string::npos)
          << report.error.value_or("");
    }
  }
  EXPECT_EQ(r.success, allOk);
  std::vector<std::string> salesChain;
  const std::vector<std::string> sent = statements();
  for (std::size_t i = statementsBefore; i < sent.size(); ++i) {
    const std::string& s = sent[i];
    if (s.find("RESTORE DATABASE [Sales]") == 0) salesChain.push_back(s.find("NORECOVERY") != std::string::npos ? "data" : "data+recovery");
    if (s.find("RESTORE LOG [Sales]") == 0) {
      salesChain.push_back(s.find("STOPAT") != std::string::npos ? "log+stopat" : "log");
    }
  }
  EXPECT_EQ(salesChain, c.salesChain);
  EXPECT_TRUE(leftovers().empty());
}

// Sales: full 0, diff 1, log 2, log 3, full 4, log 5. Hr: the same without log 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqlRestoreChainTable,
    ::testing::Values(
        ChainCase{"NewestPoint", 0, Change::none, std::nullopt, false, {{"Sales", 5}, {"Hr", 5}}, {"data", "log"}},
        ChainCase{"VersionPicksASecondLog", 0, Change::none, 3, false, {{"Sales", 3}, {"Hr", 3}},
                  {"data", "data", "log", "log"}},
        ChainCase{"VersionPicksTheDifferential", 1, Change::none, 1, false, {{"Sales", 1}, {"Hr", 1}},
                  {"data", "data+recovery"}},
        ChainCase{"VersionPicksARunOneDatabaseFailed", 0, Change::none, 2, false, {{"Sales", 2}},
                  {"data", "data", "log"}},
        ChainCase{"PitrPicksTheFirstLogFinishedAfterIt", 0, Change::none, std::nullopt, true,
                  {{"Sales", -1}, {"Hr", -1}}, {"data", "data", "log", "log+stopat"}},
        ChainCase{"MissingLogIsRefusedWithItsLsns", 0, Change::removeFirstLog, 3, false,
                  {{"Sales", std::string("no stored log continues from LSN")}, {"Hr", 3}}, {}},
        ChainCase{"PrunedFullIsRefusedOnThatDestination", 0, Change::removeFirstFull, 3, false,
                  {{"Sales", std::string("no stored full precedes this log")},
                   {"Hr", std::string("no stored full precedes this log")}},
                  {}},
        ChainCase{"PrunedFullOnOneDestinationLeavesTheOtherWhole", 1, Change::none, 3, false,
                  {{"Sales", 3}, {"Hr", 3}}, {"data", "data", "log", "log"}},
        ChainCase{"PrunedFullIsNotNeededAfterTheNextFull", 0, Change::removeFirstFull, std::nullopt, false,
                  {{"Sales", 5}, {"Hr", 5}}, {"data", "log"}},
        ChainCase{"DuplicateCopiesAreRestoredOnce", 0, Change::duplicateFirstLog, 3, false, {{"Sales", 3}, {"Hr", 3}},
                  {"data", "data", "log", "log"}}),
    [](const ::testing::TestParamInfo<ChainCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::sql_testing
