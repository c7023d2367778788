/*
 * Pins the values a backup run reports: the texts and order of file statuses, the JSON of a file's
 * report, the counts and byte total of a result, and the progress fraction. Small builders supply
 * fixed times and hashes, so expected output can be written out literally. Key order is checked as
 * well as content.
 */
#include <gtest/gtest.h>

#include "services/catalog/file_report.h"
#include "services/catalog/runner_progress.h"
#include "services/catalog/runner_result.h"

namespace corvane {
namespace {

// Dereferences the parse result unchecked, so the text must be a valid time. Without a zone suffix
// it is written back without one.
IsoTime localTime(const std::string& text) { return *IsoTime::parse(text); }

// Deleted and failed files get no hash, which the report shows as null; others get 64 characters,
// the length of a SHA-256 in hex.
FileReport report(std::string path, std::int64_t size, FileStatus status) {
  std::optional<std::string> hash;
  if (status != FileStatus::deleted && status != FileStatus::failed) hash = std::string(64, 'a');
  return FileReport{std::move(path), size, localTime("2025-03-01T14:05:09.123"), hash, status};
}

// Leaves out errorMessage and logPath on purpose, since a test below checks their defaults.
RunnerResult resultWith(std::vector<FileReport> files) {
  return RunnerResult{.success = true,
                      .filesProcessed = 0,
                      .bytesUploaded = 0,
                      .manifestKey = "",
                      .startedAt = localTime("2025-03-01T14:00:00.000"),
                      .completedAt = localTime("2025-03-01T14:10:00.000"),
                      .files = std::move(files)};
}

TEST(FileStatusTest, IndexReportTextAndNameOfEveryValue) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"new", "FileStatus.newFile"},       {"modified", "FileStatus.modified"}, {"unchanged", "FileStatus.unchanged"},
      {"deleted", "FileStatus.deleted"},   {"moved", "FileStatus.moved"},       {"skipped", "FileStatus.skipped"},
      {"failed", "FileStatus.failed"}};
  // Stops the test on a length difference, because the loop indexes both lists together.
  ASSERT_EQ(kFileStatuses.size(), expected.size());
  for (std::size_t i = 0; i < kFileStatuses.size(); ++i) {
    EXPECT_EQ(fileStatusIndex(kFileStatuses[i]), static_cast<int>(i));
    EXPECT_EQ(fileStatusReportText(kFileStatuses[i]), expected[i].first);
    EXPECT_EQ(fileStatusName(kFileStatuses[i]), expected[i].second);
  }
}

TEST(FileReportTest, ReportJsonHasItsKeysInOrder) {
  FileReport file = report("docs/a.txt", 42, FileStatus::modified);
  // Comparing the dumped text, not parsed JSON, makes the key order part of the check.
  EXPECT_EQ(file.toReportJson().dump(),
            R"({"path":"docs/a.txt","size":42,"status":"modified","modified_at":"2025-03-01T14:05:09.123","hash":")" +
                std::string(64, 'a') + R"("})");

  FileReport failed = report("docs/b.txt", 7, FileStatus::failed);
  // Keeps the instant but marks it as UTC, which is what puts the "Z" at the end of modified_at.
  failed.modifiedAt = IsoTime::inUtc(failed.modifiedAt.time);
  Json json = failed.toReportJson();
  EXPECT_TRUE(json["hash"].is_null());
  EXPECT_EQ(json["status"], "failed");
  EXPECT_EQ(json["modified_at"].get<std::string>().back(), 'Z');
}

TEST(RunnerResultTest, CountsAndTotalBytes) {
  struct Case {
    const char* name;
    std::vector<FileReport> files;
    std::vector<std::int64_t> counts;  // new .. failed, then total
    std::int64_t totalBytes;
  };
  // Sizes are distinct powers of two, so a wrong sum shows which file was miscounted. The total is
  // 247: all eight sizes make 255, less the 8 of the deleted file, which counts as a file but adds
  // no bytes.
  const std::vector<Case> cases = {
      {"no files", {}, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"only a deleted file", {report("gone", 500, FileStatus::deleted)}, {0, 0, 0, 1, 0, 0, 0, 1}, 0},
      {"one of each",
       {report("n", 1, FileStatus::newFile), report("m", 2, FileStatus::modified),
        report("u", 4, FileStatus::unchanged), report("d", 8, FileStatus::deleted), report("v", 16, FileStatus::moved),
        report("s", 32, FileStatus::skipped), report("f", 64, FileStatus::failed), report("n2", 128, FileStatus::newFile)},
       {2, 1, 1, 1, 1, 1, 1, 8},
       1 + 2 + 4 + 16 + 32 + 64 + 128},
  };
  const std::vector<std::string> keys = {"new", "modified", "unchanged", "deleted", "moved", "skipped", "failed", "total"};
  for (const Case& c : cases) {
    RunnerResult result = resultWith(c.files);
    Json counts = result.counts();
    ASSERT_EQ(counts.size(), keys.size()) << c.name;
    std::size_t i = 0;
    // Walks the object in its own order, so a reordered key fails even when its count is right.
    for (auto it = counts.begin(); it != counts.end(); ++it, ++i) {
      EXPECT_EQ(it.key(), keys[i]) << c.name;
      EXPECT_EQ(it.value().get<std::int64_t>(), c.counts[i]) << c.name << " " << keys[i];
    }
    EXPECT_EQ(result.totalBytes(), c.totalBytes) << c.name;
  }
}

TEST(RunnerResultTest, DefaultsOfTheOptionalFields) {
  RunnerResult result = resultWith({});
  EXPECT_FALSE(result.errorMessage);
  EXPECT_EQ(result.logPath, "");
}

TEST(RunnerProgressTest, FractionIsZeroWithoutKnownBytes) {
  // totalBytes stays at its default of 0, the case where fraction() must return 0 rather than
  // divide.
  RunnerProgress scanning{.phase = "scanning", .currentFile = "Scanning files..."};
  EXPECT_EQ(scanning.fraction(), 0.0);
  RunnerProgress uploading{.phase = "uploading", .bytesProcessed = 25, .totalBytes = 100, .currentFile = "a.txt"};
  EXPECT_DOUBLE_EQ(uploading.fraction(), 0.25);
}

}  // namespace
}  // namespace corvane
