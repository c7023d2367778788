/*
 * Checks the report body through the public functions: labels, statuses, key order, email flag and
 * recipients. The body helper merges the results with mergeRunnerResults before building, so the
 * expected values depend on that merge as well, such as the "Failed for 1 of 2 destinations" text.
 * Sets come from setWith, which by default wants an email on every outcome.
 */
#include "services/orchestration/backup_report.h"

#include <gtest/gtest.h>

#include "services/jobs/merged_result.h"
#include "services/orchestration/orchestration_test_fixture.h"

namespace corvane::testing {
namespace {

BackupSet setWith(std::vector<DestinationConfig> destinations, bool email = true, bool onlyOnFailure = false) {
  return BackupSet({.id = "s1", .name = "Docs", .destinations = std::move(destinations), .emailNotification = email,
                    .emailOnlyOnFailure = onlyOnFailure});
}

Json body(const BackupSet& set, const std::vector<RunnerResult>& results, AppSettings settings = {}) {
  // The payload is dereferenced unchecked, so the set passed in needs at least one destination;
  // with none the optional is empty.
  return *buildReportPayload(set, mergeRunnerResults(results), results, settings);
}

TEST(BackupReport, DestinationLabelsFollowTheirKinds) {
  struct Case {
    DestinationConfig destination;
    std::string label;
  };
  // The cloud ignores its path, and a missing path and an empty one both read as root. In the
  // share's path each pair of backslashes is one character of the real string.
  const Case cases[] = {
      {DestinationConfig(BackupDestination::cloud, "/ignored"), "Corvane Cloud"},
      {DestinationConfig(BackupDestination::s3Compatible), "S3-Compatible Storage (root)"},
      {DestinationConfig(BackupDestination::networkPc, "\\\\nas\\share"), "Network PC (\\\\nas\\share)"},
      {DestinationConfig(BackupDestination::localPc, ""), "Local PC (root)"},
      {DestinationConfig(BackupDestination::azureBlob), "Azure Blob Storage (root)"},
      {DestinationConfig(BackupDestination::googleDrive, "/g"), "Google Drive (/g)"},
  };
  for (const Case& c : cases) EXPECT_EQ(reportDestinationLabel(c.destination), c.label);
}

TEST(BackupReport, TheBodyHoldsItsKeysInOrderAndTheDestinationsAsTabled) {
  const DestinationConfig a(BackupDestination::localPc, "/a"), b(BackupDestination::s3Compatible);
  // The deleted file's 5 bytes stay out of total_bytes, expected as 7 below, yet the file is still
  // one of the 2 in counts.
  RunnerResult ok = okResult(2, 100, "m1", {fileReport("x", FileStatus::newFile, 7), fileReport("y", FileStatus::deleted, 5)});
  ok.completedAt = IsoTime::local(ok.startedAt.time + std::chrono::milliseconds(1500));

  // One destination that succeeded.
  Json one = body(setWith({a}), {ok});
  std::vector<std::string> keys;
  // Walking the keys checks their order too, which a lookup by name could not; recipients is
  // missing from the list because these settings give no address.
  for (auto it = one.begin(); it != one.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "device_id", "backup_set_id", "backup_set_name",
                                            "destination_label", "destinations", "status", "started_at",
                                            "completed_at", "duration_ms", "total_bytes", "bytes_uploaded", "counts",
                                            "files", "error_message", "send_email"}));
  EXPECT_EQ(one["status"], "success");
  EXPECT_EQ(one["destination_label"], "Local PC (/a)");
  ASSERT_EQ(one["destinations"].size(), 1u);
  EXPECT_FALSE(one["destinations"][0].contains("error"));
  EXPECT_EQ(one["destinations"][0]["destination"], "local_pc");
  EXPECT_EQ(one["destinations"][0]["local_path"], "/a");
  EXPECT_EQ(one["duration_ms"], 1500);
  EXPECT_EQ(one["total_bytes"], 7);
  EXPECT_EQ(one["counts"]["total"], 2);
  EXPECT_EQ(one["files"][0]["path"], "x");
  EXPECT_TRUE(one["job_id"].is_null());
  EXPECT_TRUE(one["error_message"].is_null());

  // Two destinations, the second failed.
  Json two = body(setWith({a, b}), {ok, failedResult("S3-Compatible Storage: denied")});
  EXPECT_EQ(two["status"], "failed");
  EXPECT_EQ(two["error_message"], "Failed for 1 of 2 destinations: S3-Compatible Storage: denied");
  EXPECT_EQ(two["destinations"][0]["status"], "success");
  EXPECT_EQ(two["destinations"][1]["status"], "failed");
  EXPECT_EQ(two["destinations"][1]["error"], "S3-Compatible Storage: denied");
  EXPECT_EQ(two["destinations"][1]["local_path"], nullptr);

  // Two that succeeded, a file failed in the first: partial and a warning.
  RunnerResult partial = okResult(1, 1, "m", {fileReport("bad", FileStatus::failed)});
  // The result with the failed file comes first and so pairs with destination a; the second entry
  // stays "success" even though the merged status is a warning.
  Json warn = body(setWith({a, b}), {partial, ok});
  EXPECT_EQ(warn["status"], "warning");
  EXPECT_EQ(warn["destinations"][0]["status"], "partial");
  EXPECT_EQ(warn["destinations"][1]["status"], "success");

  // One failed destination of one: the merged error names it.
  Json failedOne = body(setWith({a}), {failedResult("boom")});
  EXPECT_EQ(failedOne["destinations"][0]["status"], "failed");
  // With one result the entry is filled from the merged outcome, so its error carries the merged
  // prefix, unlike the bare error in the two-destination case above.
  EXPECT_EQ(failedOne["destinations"][0]["error"], "Failed for 1 of 1 destinations: boom");
}

TEST(BackupReport, EmailFlagsAndRecipientsFollowTheSetAndTheSettings) {
  const DestinationConfig a(BackupDestination::localPc, "/a");
  const RunnerResult ok = okResult(1, 1, "m");
  const RunnerResult warning = okResult(1, 1, "m", {fileReport("bad", FileStatus::failed)});
  // A run that stored its point but warned (earlier points under a key this
  // machine no longer has) is a warning too.
  RunnerResult warned = okResult(1, 1, "m");
  warned.warning = true;
  warned.errorMessage = "earlier points under an earlier key";
  struct Case {
    bool email, onlyOnFailure;
    RunnerResult result;
    bool sendEmail;
  };
  // Each row reads email, onlyOnFailure, result, expected flag. A plain success is held back by
  // onlyOnFailure, both kinds of warning are not, and with email off even a failure sends nothing.
  const Case cases[] = {{true, false, ok, true},          {true, true, ok, false},
                        {true, true, warning, true},      {true, true, warned, true},
                        {true, true, failedResult("x"), true}, {false, false, failedResult("x"), false}};
  for (const Case& c : cases) {
    EXPECT_EQ(body(setWith({a}, c.email, c.onlyOnFailure), {c.result})["send_email"], c.sendEmail)
        << c.email << c.onlyOnFailure << reportStatus(mergeRunnerResults({c.result}));
  }
  AppSettings settings;
  // One padded address, one blank and one empty: just the first survives trimming, without its
  // spaces.
  settings.notificationEmails = {"  ops@example.com ", " ", ""};
  settings.deviceId = "dev-1";
  Json withRecipients = body(setWith({a}), {ok}, settings);
  EXPECT_EQ(withRecipients["recipients"], Json::array({"ops@example.com"}));
  EXPECT_EQ(withRecipients["device_id"], "dev-1");
  // When no address survives, the key must be missing rather than hold an empty array.
  settings.notificationEmails = {" "};
  EXPECT_FALSE(body(setWith({a}), {ok}, settings).contains("recipients"));
}

}  // namespace
}  // namespace corvane::testing
