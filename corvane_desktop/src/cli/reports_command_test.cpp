// reports and usage-report through the real executable against the
// account-backend stand-in.
#include "cli/cli_backend_test_fixture.h"
#include "cli/cli_output.h"

namespace corvane::clitest {
namespace {

// Checks what the two commands print, which code they exit with and what they ask of the backend.
// A test seeds reports through postReport or rows in the local retry queue, runs cli, then
// compares run.out with the requests the server recorded and the rows left in either database. A
// fault has to be added before the run it is meant for, as it replaces the server's own answer.
// Recorded requests pile up within a test, which is why the latest is read with back(). Whole
// outputs and totals are compared, so each test counts on starting with no reports and an empty
// queue.
class ReportsCommandTest : public BackendCliTest {
 protected:
  // The set id is derived from the name, so two reports with the same name belong to one set. The
  // counts go out nested under "counts", while `reports show` reads flat fields such as
  // total_files and files_new; the expected "12 (2 new, 1 modified, 0 deleted)" therefore also
  // covers the backend's mapping between the two shapes.
  Json report(const std::string& set, const std::string& status, int files) {
    return Json{{"backup_set_id", "id-" + set},
                {"backup_set_name", set},
                {"status", status},
                {"completed_at", "2026-12-01T09:05:33.120Z"},
                {"bytes_uploaded", 2048},
                {"counts", {{"total", files}, {"new", 2}, {"modified", 1}, {"deleted", 0}}}};
  }
  // Writes the row straight into the local queue, as if an earlier run's post had failed. The
  // payload is a raw string rather than Json so that a test can queue text that does not parse.
  void enqueue(const std::string& job, const std::string& set, const std::string& payload) {
    db().enqueuePendingBackupReport(job, set, payload, "HTTP 503");
  }
  nlohmann::json reportRows() const { return server_->query("SELECT backup_set_id FROM reports ORDER BY created_at"); }
};

TEST_F(ReportsCommandTest, ListShowsOneLinePerReportWithTheMailMarkAndPlural) {
  // One report: no plural "s".
  postReport(report("Docs", "success", 12));
  CliRun run = cli({"reports"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // The name is padded to 30 columns. The time has its T replaced by a blank and is then cut to 16
  // characters, which drops the seconds: 2026-12-01T09:05:33.120Z becomes 2026-12-01 09:05.
  EXPECT_EQ(run.out, "1 backup report:\n    Docs                           success  2026-12-01 09:05  12 files\n");
  EXPECT_EQ(requestsTo("/reports")[0]["query"], "limit=20");

  // A mailed report is marked; a report without a name or time still lists.
  Json mailed = report("Mail", "failed", 3);
  mailed["send_email"] = true;
  mailed["recipients"] = {"boss@example.com"};
  postReport(mailed);
  Json bare = {{"backup_set_id", "x"}, {"status", "warning"}};
  postReport(bare);
  run = cli({"reports", "list", "abc"});  // not a number: 20
  ASSERT_EQ(run.exitCode, 0);
  // The report posted last is listed first. In the "Unknown" line the missing time leaves its two
  // separators side by side, hence four blanks between "warning" and "0 files".
  EXPECT_EQ(run.out,
            "3 backup reports:\n"
            "    Unknown                        warning    0 files\n"
            "  ✓ Mail                           failed  2026-12-01 09:05  3 files\n"
            "    Docs                           success  2026-12-01 09:05  12 files\n");
  // std::stoi throws on "abc"; the command swallows that and keeps its initial limit instead of
  // refusing the argument.
  EXPECT_EQ(requestsTo("/reports").back()["query"], "limit=20");

  run = cli({"reports", "list", "5", "--json"});
  EXPECT_EQ(requestsTo("/reports").back()["query"], "limit=5");
  Json listed = parseJson(run.out)["reports"];
  ASSERT_EQ(listed.size(), 3u);
  // Index 1 is the mailed report, between the bare one and Docs. JSON mode hands on the server's
  // fields unformatted, so the recipients can be read here although the text list shows only a
  // mark.
  EXPECT_EQ(listed[1]["email_recipients"], Json::array({"boss@example.com"}));
}

TEST_F(ReportsCommandTest, ShowSendAndTheirRefusals) {
  const std::string id = postReport(report("Docs", "success", 12));
  CliRun run = cli({"reports", "show", id});
  ASSERT_EQ(run.exitCode, 0);
  // Unlike the list, show prints completed_at as the server gave it, with the T, the fraction and
  // the Z.
  EXPECT_EQ(run.out,
            "Backup Set: Docs\n"
            "Status:     success\n"
            "Completed:  2026-12-01T09:05:33.120Z\n"
            "Files:      12 (2 new, 1 modified, 0 deleted)\n"
            "Uploaded:   2048 bytes\n");
  run = cli({"reports", "show", "no-such-report"});
  // An unknown id is an answer, not an error: exit code 0 in text mode, and a null report in JSON
  // mode. Scripts have to look at the output to tell the difference.
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "Report not found.\n");
  EXPECT_EQ(parseJson(cli({"reports", "show", "nope", "--json"}).out), Json({{"report", nullptr}}));

  // Recipients are split at commas and sent as typed; the line is plain text also in JSON mode.
  run = cli({"reports", "send", id, "a@example.com,b@example.com", "--json"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "Sent to 2 recipient(s).\n");
  EXPECT_EQ(requestsTo("/send-backup-report").back()["body"]["recipients"],
            Json::array({"a@example.com", "b@example.com"}));

  // Blanks and empty items are read as by every command that takes addresses.
  run = cli({"reports", "send", id, " a@example.com ,,\tb@example.com "});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(requestsTo("/send-backup-report").back()["body"]["recipients"],
            Json::array({"a@example.com", "b@example.com"}));

  // The server answers that every recipient failed: a failure, each address named.
  server_->addFault({"PATCH", "/functions/v1/send-backup-report", 200,
                     R"({"data":{"report_id":"r","recipients":[],"failures":[)"
                     R"({"email":"a@example.com","error":"Mailbox unavailable"},)"
                     R"({"email":"b@example.com","error":"Domain refused\u001b[2K"}]}})"});
  run = cli({"reports", "send", id, "a@example.com,b@example.com"});
  // The HTTP status was 200, yet the exit code is 2: the failures in the body decide. Code 1 is
  // left for calls that were refused or failed as a whole.
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out,
            "Sent to 0 recipient(s); 2 failed:\n"
            "  ✗ a@example.com: Mailbox unavailable\n"
            "  ✗ b@example.com: Domain refused\\x1b[2K\n");
  server_->clearFaults();

  struct Refusal {
    std::vector<std::string> args;
    std::string error;
  };
  // The first two fail on the argument count and the third on the subcommand name, all before the
  // API is called. The expected texts leave out the "error: " prefix, which is added in the
  // comparison.
  for (const Refusal& r : std::vector<Refusal>{
           {{"reports", "show"}, "Usage: reports show <report_id>"},
           {{"reports", "send"}, "Usage: reports send <report_id> [email1,email2,...]"},
           {{"reports", "frob"}, "Usage: reports {list [N]|show <id>|send <id> [emails]|retry-pending}"}}) {
    run = cli(r.args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "error: " + r.error + "\n");
  }

  // A backend failure reaches the frame's guard.
  server_->addFault({"GET", "/functions/v1/reports", 500, R"({"error":"boom"})"});
  // reportsList does not catch the exception itself; the text and exit code 1 come from its
  // caller.
  run = cli({"reports"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error: ApiException(500): boom\n");
}

// Covers an empty queue, a mixed queue, a refusal by the backend and an immediate second try,
// checking the queue and the stored reports after each pass that had rows.
TEST_F(ReportsCommandTest, RetryPendingResendsEachRowOnceAndKeepsTheFailingOne) {
  CliRun run = cli({"reports", "retry-pending"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "No pending reports queued.\n");
  EXPECT_EQ(parseJson(cli({"reports", "retry", "--json"}).out),
            Json({{"pending", 0}, {"retried", 0}, {"remaining", 0}, {"failed", 0}, {"dropped", 0}}));

  // The broken row stands between two good ones, so job-3 being sent proves that a failing row
  // does not end the pass.
  enqueue("job-1", "set-a", report("A", "success", 1).dump());
  enqueue("job-2", "set-b", "{not json");
  enqueue("job-3", "set-c", report("C", "failed", 2).dump());
  run = cli({"reports", "retry-pending"});
  // One row left in the queue is enough for exit code 1, even though two were sent.
  EXPECT_EQ(run.exitCode, 1);
  const auto out = lines(run.out);
  ASSERT_EQ(out.size(), 5u) << run.out;
  EXPECT_EQ(out[0], "Retrying 3 pending report(s)…");
  EXPECT_EQ(out[1], "  ✓ set=set-a job=job-1 resent");
  // rfind with position 0 compared to 0 means "starts with"; the reason after the prefix is the
  // decoder's wording and is not pinned.
  EXPECT_EQ(out[2].rfind("  ✗ set=set-b job=job-2 still failing: ", 0), 0u) << out[2];
  EXPECT_EQ(out[3], "  ✓ set=set-c job=job-3 resent");
  EXPECT_EQ(out[4], "Done. 2 resent, 1 still pending.");

  auto rows = db().getPendingBackupReports();
  // The rows that were posted are gone from the queue; the failed one stays with its attempt
  // counted and the reason recorded.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["job_id"], "job-2");
  EXPECT_EQ(rows[0]["retry_count"], 1);
  EXPECT_FALSE(rows[0]["last_error"].get<std::string>().empty());  // the decoding error
  // Only the two decodable payloads reached the backend.
  EXPECT_EQ(reportRows().size(), 2u);

  // A backend refusal is kept on the row too; JSON mode gives the counts.
  db().deletePendingBackupReport(rows[0]["id"].get<std::int64_t>());
  // With the broken row deleted, job-4 is alone in the queue, so the JSON counts below are about
  // this row only.
  enqueue("job-4", "set-d", report("D", "success", 1).dump());
  server_->addFault({"POST", "/functions/v1/send-backup-report", 503, R"({"error":"busy"})"});
  run = cli({"reports", "retry-pending", "--json"});
  EXPECT_EQ(run.exitCode, 1);
  // The whole output has to parse as one object, so JSON mode must print neither the heading nor
  // the line per row. The same row counts as failed and as remaining.
  EXPECT_EQ(parseJson(run.out),
            Json({{"pending", 1}, {"retried", 0}, {"remaining", 1}, {"failed", 1}, {"dropped", 0}}));
  EXPECT_EQ(db().getPendingBackupReports()[0]["last_error"], "ApiException(503): busy");
  EXPECT_EQ(reportRows().size(), 2u);

  // Asked again at once, the row that failed a moment ago is posted now: the
  // back-off is the automatic timer's, never the user's.
  run = cli({"reports", "retry-pending"});
  // Nothing cleared the 503 fault, so this success also shows that it was used up by the earlier
  // post.
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(lines(run.out), (std::vector<std::string>{"Retrying 1 pending report(s)…",
                                                      "  ✓ set=set-d job=job-4 resent", "Done. 1 resent, 0 still pending."}));
  EXPECT_TRUE(db().getPendingBackupReports().empty());
  EXPECT_EQ(reportRows().size(), 3u);
}

// Adds nothing to the fixture; it gives the usage-report tests their own suite name while they
// share report().
class UsageReportTest : public ReportsCommandTest {};

TEST_F(UsageReportTest, ShowPrintsTheBoxWithRoundedRateAndTwoDecimalGigabytes) {
  // 3 of 8 successful: 37.5 rounds to 38.
  for (int i = 0; i < 8; ++i) {
    // i = 0 to 2 are successes, 3 and 4 warnings, 5 to 7 failures, which gives 3, 2 and 3. The
    // names alternate between S0 and S1, so eight reports make two backup sets.
    Json r = report("S" + std::to_string(i % 2), i < 3 ? "success" : i < 5 ? "warning" : "failed", 1);
    r["bytes_uploaded"] = 1610612736 / 8;  // 1.5 GiB in all
    postReport(r);
  }
  // Subcommand and period are accepted in upper case; the query checked below carries the period
  // in lower case.
  CliRun run = cli({"usage-report", "SHOW", "MONTHLY"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const auto box = lines(run.out);
  ASSERT_EQ(box.size(), 15u) << run.out;
  // Width is measured in columns, not bytes, because the frame characters take several bytes each
  // in UTF-8.
  for (const std::string& line : box) EXPECT_EQ(textWidth(line), 52u) << line;
  EXPECT_EQ(box[1], "║   Monthly Usage Report                           ║");
  EXPECT_EQ(box[5], "║ Total Backups:    8                              ║");
  EXPECT_EQ(box[6], "║   Successful:     3                              ║");
  EXPECT_EQ(box[7], "║   Warning:        2                              ║");
  EXPECT_EQ(box[8], "║   Failed:         3                              ║");
  EXPECT_EQ(box[9], "║ Success Rate:     38%                            ║");
  EXPECT_EQ(box[11], "║ Data Backed Up:   1.50 GB                        ║");
  EXPECT_EQ(box[13], "║ Backup Sets:      2                              ║");
  EXPECT_EQ(requestsTo("/usage-report").back()["query"], "period=monthly");

  run = cli({"usage", "show", "weekly", "2026-01-05", "--json"});
  EXPECT_EQ(run.exitCode, 0);
  Json summary = parseJson(run.out)["report"];
  EXPECT_EQ(summary["period_start"], "2026-01-05");
  // None of the eight reports falls in the week asked for, so the start date really limits the
  // summary.
  EXPECT_EQ(summary["total_backups"], 0);
  EXPECT_EQ(requestsTo("/usage-report").back()["query"], "period=weekly&start=2026-01-05");

  // No backups: a rate of 0; the box of a summary without dates.
  server_->addFault({"GET", "/functions/v1/usage-report", 200, R"({"data":{"total_bytes_uploaded":12.9}})"});
  run = cli({"usage-report", "show"});
  ASSERT_EQ(run.exitCode, 0);
  // With the period left out, the command falls back to weekly.
  EXPECT_EQ(lines(run.out)[1], "║   Weekly Usage Report                            ║");
  EXPECT_EQ(lines(run.out)[3], "║ Period:     →                                    ║");
  // The reply has no backup counts, so the rate must be given as 0 rather than divided by a total
  // of zero.
  EXPECT_EQ(lines(run.out)[9], "║ Success Rate:     0%                             ║");
  EXPECT_EQ(lines(run.out)[11], "║ Data Backed Up:   0.00 GB                        ║");

  server_->addFault({"GET", "/functions/v1/usage-report", 500, R"({"error":"down"})"});
  run = cli({"usage-report", "show"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error: Failed to load usage report: ApiException(500): down\n");
}

TEST_F(UsageReportTest, SendTrimsRecipientsAndExitsTwoWhenSomeFailed) {
  CliRun run = cli({"usage-report", "send", "weekly", " a@example.com ,, b@example.com "});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(run.out, "✓ Usage report sent to 2 recipient(s)\n");
  EXPECT_EQ(requestsTo("/usage-report").back()["body"]["recipients"], Json::array({"a@example.com", "b@example.com"}));

  // An empty third argument sends no list; the period start goes along.
  cli({"usage-report", "send", "monthly", "", "2026-11-01"});
  // The date is recognised by its position after the recipients argument, so that place has to be
  // filled even when no list is wanted.
  Json body = requestsTo("/usage-report").back()["body"];
  EXPECT_FALSE(body.contains("recipients"));
  EXPECT_EQ(body["period_start"], "2026-11-01");

  // Well-formed addresses the backend cannot deliver to (the reserved domain ".invalid").
  run = cli({"usage-report", "send", "weekly", "ok@example.com,broken@mail.invalid,also-broken@mail.invalid"});
  // No ✓ then: each failed address is named with the server's reason.
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out,
            "Sent to 1 recipient(s); 2 failed:\n"
            "  ✗ broken@mail.invalid: Invalid email address\n"
            "  ✗ also-broken@mail.invalid: Invalid email address\n");
  // Here --json is honoured for partial failures too, unlike `reports send`, which prints plain
  // text; the exit code stays 2 in both modes.
  run = cli({"usage-report", "send", "weekly", "ok@example.com,broken@mail.invalid", "--json"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(parseJson(run.out), Json({{"sent", 1},
                                      {"failed", 1},
                                      {"recipients", {"ok@example.com"}},
                                      {"failures", {{{"email", "broken@mail.invalid"}, {"error", "Invalid email address"}}}}}));

  server_->addFault({"POST", "/functions/v1/usage-report", 502, R"({"error":"gateway"})"});
  run = cli({"usage-report", "send", "weekly"});
  // A call that fails as a whole exits with 1, which keeps it apart from the 2 for some failed
  // recipients.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error: Failed to send usage report: ApiException(502): gateway\n");
}

TEST_F(UsageReportTest, RefusalsComeBeforeAnyCall) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string usage =
      "Usage:\n  corvane usage-report show <weekly|monthly> [start-date]\n  corvane usage-report send <weekly|monthly> "
      "[emails]\n\nExamples:\n  corvane usage-report show weekly\n  corvane usage-report show monthly 2026-04-01\n"
      "  corvane usage-report send weekly ops@example.com,cto@example.com\n";
  // "bogus" with "yearly" is wrong twice and gets the period message, so the period is checked
  // before the subcommand. "Print" comes back as "print" because the name is lowered before it is
  // compared.
  for (const Case& c : std::vector<Case>{
           {{"usage-report"}, usage},
           {{"usage-report", "show", "daily"}, "period must be weekly or monthly"},
           {{"usage-report", "bogus", "yearly"}, "period must be weekly or monthly"},
           {{"usage", "Print"}, "Unknown usage-report subcommand: print. Expected show or send."}}) {
    std::vector<std::string> args = c.args;
    // In JSON mode the message stands in an "error" field without the "error: " prefix, so it can
    // be compared as it is.
    args.push_back("--json");
    CliRun run = cli(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(parseJson(run.out)["error"], c.error);
  }
  EXPECT_EQ(requestsTo("/usage-report").size(), 0u);

  // Signed out: the sign-in message, even without arguments.
  db().saveSetting("access_token", "");
  // The same bare command gave the usage text above; now the sign-in message wins, so the session
  // is checked before the arguments.
  CliRun run = cli({"usage-report"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error: Not logged in. Run the GUI to sign in.\n");
}

}  // namespace
}  // namespace corvane::clitest
