/*
 * Pins down two pure pieces of the set clean-up with tables of cases: the wording of the report's
 * summary, and the test that decides which log file names belong to a set. No database,
 * destination or folder is touched, so the clean-up itself is not exercised here.
 */
#include "services/app_state/backup_set_cleanup.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(BackupSetCleanupReportTest, SummaryNamesEachCountAboveZeroThenTheFailedSteps) {
  struct Case {
    std::int64_t objects;
    std::int64_t logs;
    std::optional<std::int64_t> reports;
    int errors;
    std::string summary;
  };
  // A report count of zero reads the same as no count at all, and a count of one takes the
  // singular: 1 gives "1 log", 3 gives "3 logs".
  const std::vector<Case> cases = {
      {0, 0, std::nullopt, 0, "Deleted set"},
      {0, 0, 0, 0, "Deleted set"},
      {1, 1, 1, 1, "Deleted set + 1 backup file + 1 log + 1 report \u2014 1 step failed"},
      {12, 3, std::nullopt, 2, "Deleted set + 12 backup files + 3 logs \u2014 2 steps failed"},
      {0, 2, 0, 0, "Deleted set + 2 logs"},
      {0, 0, 5, 0, "Deleted set + 5 reports"},
      {0, 0, std::nullopt, 3, "Deleted set \u2014 3 steps failed"},
  };
  for (const Case& c : cases) {
    BackupSetCleanupReport report;
    report.objectsDeleted = c.objects;
    report.logsDeleted = c.logs;
    report.reportsDeleted = c.reports;
    // Only the number of error lines reaches the summary; their text does not.
    for (int i = 0; i < c.errors; ++i) report.errors.push_back("step " + std::to_string(i));
    EXPECT_EQ(report.summary(), c.summary);
    EXPECT_EQ(report.hasErrors(), c.errors > 0);
  }
}

TEST(BackupSetCleanupReportTest, OnlyTheSetsOwnRunLogNamesMatch) {
  struct Case {
    std::string file;
    std::string setId;
    bool match;
  };
  // Between the id's hyphen and ".log" there must be digits and nothing else, at least one. So
  // "s1-extra-1700000000000.log" fails for "s1" yet matches "s1-extra".
  const std::vector<Case> cases = {
      {"s1-1700000000000.log", "s1", true},
      {"s1-1.log", "s1", true},
      {"s10-1700000000000.log", "s1", false},         // another set, same first characters
      {"s1-extra-1700000000000.log", "s1", false},    // another set whose id begins "s1-"
      {"s1-extra-1700000000000.log", "s1-extra", true},
      {"s1-.log", "s1", false},
      {"s1-1700000000000.log.bak", "s1", false},
      {"s1-1700000000000.txt", "s1", false},
      {"restore-s1-1700000000000.log", "s1", false},
      {"a_b-5.log", "a/b", true},                      // the run log writes the id file-name safe
  };
  for (const Case& c : cases) EXPECT_EQ(isRunLogOfSet(c.file, c.setId), c.match) << c.file << " of " << c.setId;
}

}  // namespace
}  // namespace corvane
