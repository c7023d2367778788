/*
 * Checks the job model: duration text, row form, tolerant and strict reading, and both copyWith
 * overloads. The cases start from the small running job that job() builds, or from a minimal row
 * that is spoiled one key at a time. Jobs are mostly compared through toJson, which omits the
 * current phase, so the phase gets its own expectations.
 */
#include "models/backup_job.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "models/scratch_env_test_fixture.h"

namespace corvane {
namespace {

using BackupJobTest = testing::ScratchEnvTest;

// Sets the six leading fields and the duration; the counters stay zero and the optional values
// absent. The start time has milliseconds and no zone, so the row test can check that both survive
// as written.
BackupJob job(std::int64_t seconds = 0) {
  BackupJobFields f{.id = "1700000000000",
                    .backupSetId = "s1",
                    .backupSetName = "Docs",
                    .jobType = "incremental",
                    .status = "running",
                    .startedAt = *IsoTime::parse("2026-03-01T10:00:00.250")};
  f.durationSeconds = seconds;
  return BackupJob(f);
}

TEST_F(BackupJobTest, DurationText) {
  struct Case {
    std::int64_t s;
    // The pairs sit on both sides of each change of format: 59 and 60 for minutes, 3599 and 3600
    // for hours.
    const char* text;
  } cases[] = {{0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {3599, "59m 59s"}, {3600, "1h 0m"}, {7322, "2h 2m"}};
  for (const auto& c : cases) EXPECT_EQ(job(c.s).durationFormatted(), c.text) << c.s;
}

TEST_F(BackupJobTest, RowFormAndRoundTrip) {
  auto running = job();
  Json row = running.toJson();
  EXPECT_TRUE(row["completed_at"].is_null());
  EXPECT_EQ(row.size(), 18u);
  EXPECT_EQ(row.find("current_phase"), row.end());
  // Checks that keys keep the order in which they were inserted; sorted by name, "backup_set_id"
  // would come before "id".
  EXPECT_EQ(row.begin().key(), "id");
  EXPECT_EQ(row["started_at"], "2026-03-01T10:00:00.250");

  auto done = running.copyWith({.status = "completed", .completedAt = IsoTime::parse("2026-03-01T11:00:00.000Z"),
                                .filesProcessed = 10, .filesTotal = 10, .bytesProcessed = 1 << 20,
                                .bytesUploaded = 512, .progressPercent = 100.0, .errorMessage = "2 files skipped",
                                .durationSeconds = 3600, .currentPhase = "done"});
  EXPECT_EQ(done.currentPhase(), "done");
  Json doneRow = done.toJson();
  auto back = BackupJob::fromJson(doneRow);
  // Comparing the rows covers all stored fields at once, since BackupJob declares no equality
  // operator.
  EXPECT_EQ(back.toJson(), doneRow);
  EXPECT_FALSE(back.currentPhase());
  // The trailing Z of the completion time has to survive being written and read back.
  EXPECT_EQ(back.completedAt()->utc, true);
}

TEST_F(BackupJobTest, ReadsLooseRowsAndRejectsWrongTypes) {
  // Holds the four required keys, a percentage given as an integer, and a null where a text is
  // optional; all of these must be accepted.
  Json minimal{{"id", "1"}, {"job_type", "sql"}, {"status", "failed"}, {"started_at", "2026-03-01T10:00:00.000"},
               {"progress_percent", 100}, {"backup_set_id", nullptr}};
  auto j = BackupJob::fromJson(minimal);
  EXPECT_EQ(j.backupSetName(), "");
  EXPECT_EQ(j.backupSetId(), "");
  EXPECT_DOUBLE_EQ(j.progressPercent(), 100.0);
  EXPECT_EQ(j.filesTotal(), 0);

  // Returns a copy of the minimal row with one key changed. A discarded value is the signal to
  // erase the key, because null is a value a row can really hold.
  auto broken = [&](const char* key, Json value) {
    Json row = minimal;
    if (value.is_discarded()) row.erase(key);
    else row[key] = value;
    return row;
  };
  EXPECT_THROW(BackupJob::fromJson(broken("id", Json(Json::value_t::discarded))), InvalidArgumentError);
  EXPECT_THROW(BackupJob::fromJson(broken("status", 3)), InvalidArgumentError);
  EXPECT_THROW(BackupJob::fromJson(broken("files_total", 1.5)), InvalidArgumentError);
  EXPECT_THROW(BackupJob::fromJson(broken("progress_percent", "50")), InvalidArgumentError);
  // A text of the right type that is no date raises FormatError, unlike the type errors above.
  EXPECT_THROW(BackupJob::fromJson(broken("started_at", "yesterday")), FormatError);
  EXPECT_THROW(BackupJob::fromJson(broken("completed_at", "later")), FormatError);
}

TEST_F(BackupJobTest, CopyWithClearsPhase) {
  auto phased = job().copyWith({.currentPhase = "Uploading"});
  EXPECT_EQ(phased.copyWith({}).currentPhase(), "Uploading");
  // Both phase arguments are given on purpose, to fix that clearing wins over setting.
  EXPECT_FALSE(phased.copyWith({.currentPhase = "x", .clearCurrentPhase = true}).currentPhase());
}

// A job given up to copyWith (its texts moved, not copied) becomes the same
// job as a kept one taking the same changes; the kept one stays as it was.
TEST_F(BackupJobTest, CopyWithFromAJobGivenUpEqualsCopyWithFromAKeptOne) {
  // Being const, this job can only take the copying overload in the loop below.
  const BackupJob kept = job(42).copyWith({.errorMessage = "earlier", .currentPhase = "Scanning files..."});
  const Json before = kept.toJson();
  const BackupJobChanges cases[] = {
      {},
      {.filesProcessed = 3, .bytesProcessed = 4096, .progressPercent = 12.5, .clearCurrentPhase = true},
      {.status = "completed", .completedAt = IsoTime::parse("2026-03-01T11:00:00.000Z"), .errorMessage = "x",
       .durationSeconds = 7, .currentPhase = "Writing manifest…"},
  };
  for (const BackupJobChanges& c : cases) {
    // Each round needs a fresh copy, because the next line moves the texts out of it.
    BackupJob givenUp = kept;
    const BackupJob moved = std::move(givenUp).copyWith(c);
    const BackupJob copied = kept.copyWith(c);
    EXPECT_EQ(moved.toJson(), copied.toJson());
    EXPECT_EQ(moved.currentPhase(), copied.currentPhase());
    EXPECT_EQ(kept.toJson(), before);
  }
}

}  // namespace
}  // namespace corvane
