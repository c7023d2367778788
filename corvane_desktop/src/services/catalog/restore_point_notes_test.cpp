/*
 * Checks the flags and both texts of a restore point's notes against one table of cases, each a
 * point built in memory and read at the same fixed instant. Every row runs through the same five
 * expectations, so the flags and the sentences are held to one another.
 */
#include "services/catalog/restore_point_notes.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

constexpr std::int64_t kNotesNowMs = 1800000000000;

// The run time reaches the code under test through the key, whose digits give the point's version
// number, so the empty completedAt plays no part. `marked` makes a point count as failed even
// though its manifest records nothing.
ManifestInfo notedPoint(std::int64_t runMs, Json manifest, bool marked = false) {
  ManifestInfo p{.key = "users/u/sets/s/manifests/" + std::to_string(runMs) + ".json",
                 .type = "file",
                 .backupSetId = "s",
                 .backupSetName = "Docs",
                 .destinationId = "local",
                 .destination = "Folder",
                 .backupSet = BackupSet({.id = "s", .name = "Docs"}),
                 .startedAt = {},
                 .completedAt = {},
                 .files = {},
                 .includePaths = {},
                 .storagePrefix = std::nullopt,
                 .manifest = std::move(manifest)};
  p.markedIncomplete = marked;
  return p;
}

// The count and the names are separate arguments so that a case can record more failed items than
// it names.
Json failedRunRecord(std::int64_t count, std::vector<std::string> names) {
  return {{"run_complete", false}, {"failed_item_count", count}, {"failed_items", std::move(names)}};
}

// What every listing and restore says of a point: from its run's record or
// its mark, and from its date against the clock, with one margin.
TEST(RestorePointNotesTest, SayWhatAFailedBackupsPointLacksAndThatAPointIsDatedAhead) {
  const SystemTime now = fromEpochMillis(kNotesNowMs);
  const std::int64_t minute = 60000;
  struct Case {
    const char* name;
    ManifestInfo point;
    bool failed, ahead;
    std::string lacks;
    std::string notes;
  };
  // The sentence without its subject: rows put "This restore point " before it when the date is
  // the only note, and "It " when the lacks sentence comes first.
  const std::string ahead =
      "is dated in the future (made while a clock ran ahead): it is listed after the other restore points and never "
      "taken as the newest.";
  // One name more than the text prints. With a count of 13, ten names appear and the rest is 13 -
  // 10 = 3 more, taken from the count; taken from the eleven names it would be 1.
  std::vector<std::string> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back("f" + std::to_string(i));
  // The rows at five and six minutes sit on either side of the clock tolerance. The row with an
  // empty, unmarked manifest shows that a missing record is not read as a failure.
  const std::vector<Case> cases = {
      {"complete", notedPoint(kNotesNowMs - minute, {{"run_complete", true}, {"failed_item_count", 0}}), false, false, "", ""},
      {"an older run's, unmarked", notedPoint(kNotesNowMs - minute, Json::object()), false, false, "", ""},
      {"one item", notedPoint(kNotesNowMs - minute, failedRunRecord(1, {"docs/readme.txt"})), true, false,
       "this restore point lacks 1 item its backup could not store: docs/readme.txt",
       "This restore point lacks 1 item its backup could not store: docs/readme.txt."},
      {"more items than named", notedPoint(kNotesNowMs - minute, failedRunRecord(13, eleven)), true, false,
       "this restore point lacks 13 items its backup could not store: f0, f1, f2, f3, f4, f5, f6, f7, f8, f9 and 3 more",
       "This restore point lacks 13 items its backup could not store: f0, f1, f2, f3, f4, f5, f6, f7, f8, f9 and 3 "
       "more."},
      {"marked only", notedPoint(kNotesNowMs - minute, Json::object(), true), true, false,
       "this restore point is of a backup that failed: it may lack what that backup could not store (see that backup's "
       "log)",
       "This restore point is of a backup that failed: it may lack what that backup could not store (see that "
       "backup's log)."},
      {"five minutes ahead", notedPoint(kNotesNowMs + 5 * minute, Json::object()), false, false, "", ""},
      {"six minutes ahead", notedPoint(kNotesNowMs + 6 * minute, Json::object()), false, true, "", "This restore point " + ahead},
      {"failed and ahead", notedPoint(kNotesNowMs + 40 * minute, failedRunRecord(1, {"a"})), true, true,
       "this restore point lacks 1 item its backup could not store: a",
       "This restore point lacks 1 item its backup could not store: a. It " + ahead},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the expectations below.
    SCOPED_TRACE(c.name);
    const RestorePointNotes notes = restorePointNotes(c.point, now);
    EXPECT_EQ(notes.failedRun, c.failed);
    EXPECT_EQ(notes.clockAhead, c.ahead);
    EXPECT_EQ(notes.any(), c.failed || c.ahead);
    EXPECT_EQ(restorePointLacksText(c.point), c.lacks);
    EXPECT_EQ(restorePointNotesText(c.point, now), c.notes);
  }
}

}  // namespace
}  // namespace corvane
