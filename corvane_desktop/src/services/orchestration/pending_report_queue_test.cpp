#include "services/orchestration/pending_report_queue.h"

#include <gtest/gtest.h>

#include "services/orchestration/orchestration_test_fixture.h"

namespace corvane::testing {
namespace {

using std::chrono::minutes;

class PendingReportQueueTest : public OrchestrationTest {
 protected:
  void SetUp() override {
    OrchestrationTest::SetUp();
    clock_.setNow(std::chrono::system_clock::now());
    db_.saveSetting("device_id", "dev-1");
  }
  void queue(const std::string& job, const std::string& payload) {
    db_.enqueuePendingBackupReport(job, "s1", payload, "first failure");
  }
  static std::string body(const std::string& job, const std::string& device = "dev-1") {
    return Json{{"job_id", nullptr}, {"device_id", device}, {"backup_set_id", "s1"}, {"status", "success"},
                {"marker", job}}
        .dump();
  }
  PendingRetryPass pass(bool backoff = true) {
    PendingReportQueue q(db_, *api_, clock_);
    PendingRetryOptions options;
    options.backoff = backoff;
    return q.retryPass(options);
  }
  std::vector<std::string> posted() {
    std::vector<std::string> out;
    for (const auto& r : transport_->requests()) {
      Json b = Json::parse(std::string(r.body.begin(), r.body.end()), nullptr, false);
      out.push_back(b.is_object() ? b.value("marker", "?") : "?");
    }
    return out;
  }
  Json row(const std::string& job) {
    for (const Json& r : db_.getPendingBackupReports())
      if (r["job_id"] == job) return r;
    return Json();
  }
};

TEST_F(PendingReportQueueTest, RowsArePostedOnceOldestFirstAndARowLeasedElsewhereIsLeftAlone) {
  queue("j1", body("j1"));
  queue("j2", body("j2"));
  queue("j3", body("j3"));
  // Another process leased j2 a minute ago and is posting it (its lease
  // stamps the row and clears the outcome of the attempt before).
  db_.db().execute("UPDATE pending_backup_reports SET last_retry_at = ?, last_error = NULL WHERE job_id = 'j2'",
                   {utcIsoString(clock_.now() - minutes(1))});
  PendingRetryPass p = pass();
  EXPECT_EQ(p.posted, 2);
  EXPECT_EQ(p.left, 1);
  EXPECT_EQ(posted(), (std::vector<std::string>{"j1", "j3"}));
  ASSERT_EQ(db_.getPendingBackupReports().size(), 1u);

  // A second pass at once leaves it too, a pass the user asked for included;
  // once the lease ran out it is posted.
  EXPECT_EQ(pass().posted, 0);
  p = pass(false);
  EXPECT_EQ(p.posted, 0);
  ASSERT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.rows[0].outcome, PendingRowOutcome::leased);
  EXPECT_EQ(p.rows[0].detail, "being posted elsewhere");
  clock_.advance(minutes(5));
  EXPECT_EQ(pass().posted, 1);
  EXPECT_EQ(posted(), (std::vector<std::string>{"j1", "j3", "j2"}));
  EXPECT_TRUE(db_.getPendingBackupReports().empty());
}

TEST_F(PendingReportQueueTest, TimerPassesBackOffPerRowWhileAPassTheUserAsksForRetriesEveryRowNow) {
  reportStatus_ = 503;
  queue("j1", body("j1"));
  EXPECT_EQ(pass().failed, 1);
  EXPECT_EQ(row("j1")["retry_count"], 1);
  EXPECT_EQ(row("j1")["last_error"], "ApiException(503): report refused");

  struct Step {
    minutes after;
    bool tried;
  };
  // 10 minutes after the first failure, then 20, then 40.
  const Step steps[] = {{minutes(9), false}, {minutes(1), true},   {minutes(19), false},
                        {minutes(1), true},  {minutes(39), false}, {minutes(1), true}};
  for (const Step& s : steps) {
    clock_.advance(s.after);
    EXPECT_EQ(pass().failed, s.tried ? 1 : 0) << clock_.monotonicMs() / 60000;
  }
  EXPECT_EQ(row("j1")["retry_count"], 4);
  EXPECT_EQ(PendingReportQueue::backoffAfter(20, {}), std::chrono::hours(24));

  // The user's retry posts the row at once, however recently it failed, and
  // again at once after that; a timer pass right after it still backs off.
  EXPECT_EQ(pass(false).failed, 1);
  EXPECT_EQ(pass(false).failed, 1);
  EXPECT_EQ(row("j1")["retry_count"], 6);
  EXPECT_EQ(pass().failed, 0);
  reportStatus_ = 200;
  EXPECT_EQ(pass(false).posted, 1);
  EXPECT_TRUE(db_.getPendingBackupReports().empty());
}

TEST_F(PendingReportQueueTest, RowsRefusedForGoodOrTooOldAreDroppedAndOthersStay) {
  struct Case {
    int status;
    bool dropped;
  };
  // Only the service's own refusal of the report (its error document on 400
  // or 422) drops it; a 404 may be a gateway's, and keeps it queued.
  for (const Case& c : {Case{400, true}, Case{422, true}, Case{404, false}, Case{401, false}, Case{408, false},
                        Case{429, false}, Case{500, false}}) {
    db_.db().execute("DELETE FROM pending_backup_reports");
    reportStatus_ = c.status;
    queue("j", body("j"));
    PendingRetryPass p = pass();
    EXPECT_EQ(p.dropped, c.dropped ? 1 : 0) << c.status;
    EXPECT_EQ(db_.getPendingBackupReports().size(), c.dropped ? 0u : 1u) << c.status;
  }

  db_.db().execute("DELETE FROM pending_backup_reports");
  reportStatus_ = 200;
  const std::size_t before = transport_->requestCount();
  queue("old", body("old"));
  clock_.advance(std::chrono::hours(24 * 7 + 1));
  EXPECT_EQ(pass().dropped, 1);
  EXPECT_EQ(transport_->requestCount(), before);
}

TEST_F(PendingReportQueueTest, OnlyReportsOfThisDeviceArePostedAndABrokenBodyCountsItsFailures) {
  queue("mine", body("mine"));
  queue("theirs", body("theirs", "dev-2"));
  queue("nodevice", Json{{"backup_set_id", "s1"}, {"marker", "nodevice"}}.dump());
  queue("broken", "{not json");
  for (int i = 0; i < 2; ++i) {
    PendingRetryPass p = pass(false);
    clock_.advance(minutes(5));
    if (i == 0) {
      EXPECT_EQ(p.posted, 2);
      EXPECT_EQ(p.failed, 1);
      EXPECT_EQ(p.left, 1);
    }
  }
  EXPECT_EQ(posted(), (std::vector<std::string>{"mine", "nodevice"}));
  EXPECT_EQ(row("broken")["retry_count"], 2);
  EXPECT_EQ(row("theirs")["retry_count"], 0);
}

}  // namespace
}  // namespace corvane::testing
