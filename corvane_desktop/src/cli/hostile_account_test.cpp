// The command line against a hostile or broken account backend: the real
// executable talks to the account-backend stand-in through a fault-injecting
// HTTP server that forwards, delays, rewrites, cuts or never ends replies.
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "cli/cli_backend_test_fixture.h"
#include "services/app_state/shared_token_refresh.h"
#include "testkit/fault_http_test_fixture.h"
#include "testkit/process_bed_test_fixture.h"

namespace corvane::clitest {
namespace {

using testkit::FaultAction;
using testkit::FaultHttpServer;

class HostileAccountTest : public BackendCliTest {
 protected:
  void SetUp() override {
    BackendCliTest::SetUp();
    const std::string root = server_->rootUrl();
    proxy_ = std::make_unique<FaultHttpServer>("127.0.0.1", std::stoi(root.substr(root.rfind(':') + 1)));
    // Every request of the executable goes through the proxy.
    db().saveSetting("supabase_url", proxy_->url() + "/functions/v1");
    db().saveSetting("account_user_id", userId_);
    db().saveSetting("user_email", kEmail);
  }
  void TearDown() override {
    // A SetUp that failed (the sign-in timed out on a starved machine) made no proxy.
    if (proxy_) proxy_->stop();
    BackendCliTest::TearDown();
  }

  std::size_t refreshGrants() const {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r["path"] == "/auth/v1/token" && r["query"] == "grant_type=refresh_token";
    return n;
  }

  // A pid no process has: a child that has ended and been reaped.
  static pid_t deadPid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
  }

  static std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<FaultHttpServer> proxy_;
};

// ---- Bounded replies ----

TEST_F(HostileAccountTest, AReplyOrAnEventLineThatNeverEndsStopsAtItsCapWithMemoryFlat) {
  proxy_->addRule("GET", "/functions/v1/reports", FaultAction::forward().endless(), -1);
  CliRun run = cli({"reports", "list"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error: the server's reply is larger than 64 MiB\n") << run.err;
  EXPECT_LT(run.maxRssKb, 400 * 1024) << "peak memory in KiB";

  // One event line that never ends: capped at 1 MiB.
  proxy_->addRule("POST", "/restore-assistant", FaultAction::reply(200, "data: {\"type\":\"text\",\"delta\":\"", "text/event-stream").endless(), -1);
  run = cli({"ask", "where are my photos?"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "error: the server's reply is larger than 1 MiB\n") << run.err;
  EXPECT_LT(run.maxRssKb, 200 * 1024) << "peak memory in KiB";

  // An error page that never ends: the error shows its start only.
  proxy_->clearRules();
  proxy_->addRule("POST", "/restore-assistant", FaultAction::reply(503, "<html>", "text/html").endless('x'), -1);
  run = cli({"ask", "q"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err.rfind("error: HTTP 503: <html>xxx", 0), 0u) << run.err.substr(0, 200);
  EXPECT_NE(run.err.find(" more bytes left out)\n"), std::string::npos);
  EXPECT_LT(run.err.size(), 4000u);
}

// A reply small on the wire that holds a million values (3 MB of empty
// reports) is read whole: the reading is linear in the reply, so the command
// ends (it used to take hours on such a reply). How fast is the benchmark's
// business (corvane_reply_parse_bench), not this test's.
TEST_F(HostileAccountTest, AReplyOfAMillionEmptyObjectsIsReadWhole) {
  std::string reports = "{\"data\":{\"reports\":[{}";
  for (int i = 1; i < 1'000'000; ++i) reports += ",{}";
  reports += "]}}";
  proxy_->addRule("GET", "/functions/v1/reports", FaultAction::reply(200, reports), -1);
  CliRun run = cli({"reports", "list", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const Json listed = parseJson(run.out);
  ASSERT_TRUE(listed.contains("reports")) << run.out.substr(0, 200);
  EXPECT_EQ(listed["reports"].size(), 1'000'000u);
  EXPECT_EQ(listed["reports"][999'999], Json::object());
}

// ---- Ctrl+C during a token refresh ----

TEST_F(HostileAccountTest, CtrlCDuringASlowRefreshKeepsTheNewTokensAndTheNextCommandWorks) {
  server_->expireTokens();
  // The refresh reaches the server (the old refresh token is spent then) and
  // its answer is held on the way until the user has pressed Ctrl+C and the
  // command has taken it, however long that takes on a loaded machine.
  proxy_->addRule("POST", "/auth/v1/token", FaultAction::forward().held());
  const Spawned list = spawnCli({"reports", "list"}, scratch() / "runs", "interrupted");
  ASSERT_TRUE(waitFor([&] { return proxy_->heldReplies() == 1; }, std::chrono::seconds(30))) << list.output();
  EXPECT_EQ(refreshGrants(), 1u);
  ::kill(list.pid, SIGINT);
  const bool finishesFirst = waitFor(
      [&] { return list.output().find("Interrupted: finishing renewing the sign-in first...") != std::string::npos; },
      std::chrono::seconds(30));
  proxy_->releaseHeld();
  EXPECT_TRUE(finishesFirst) << list.output();
  EXPECT_EQ(waitExit(list, std::chrono::seconds(30)), 130) << list.output();
  EXPECT_NE(db().getSetting("refresh_token"), session_.refreshToken);
  EXPECT_FALSE(db().getSetting(kTokenRefreshLeaseKey).has_value());

  // The next command starts with the stored pair: no sign-in, no spent token.
  CliRun run = cli({"reports", "list"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "0 backup reports:\n");
  EXPECT_TRUE(server_->spentRefreshTokens().empty()) << server_->spentRefreshTokens().dump();
}

TEST_F(HostileAccountTest, ARefreshLeaseOfAProcessThatIsGoneIsTakenOverAtOnce) {
  server_->expireTokens();
  // A command killed while it held the lease; its expiry is far off.
  db().saveSetting(kTokenRefreshLeaseKey, "cli-" + std::to_string(deadPid()) + "|2999-01-01T00:00:00.000Z");
  const auto start = std::chrono::steady_clock::now();
  CliRun run = cli({"reports", "list"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_LT(took, std::chrono::seconds(10)) << "waited out the dead holder's lease";
  EXPECT_NE(run.err.find("its process is gone"), std::string::npos) << run.err;
  EXPECT_EQ(refreshGrants(), 1u);
}

// ---- Server text shown as text ----

TEST_F(HostileAccountTest, EscapeSequencesFromTheServerAreShownNotObeyed) {
  // An error text that would erase the line and print a false result.
  proxy_->addRule("GET", "/functions/v1/reports",
                  FaultAction::reply(500, R"({"error":"\u001b[2K\r0 backup reports:"})"));
  CliRun run = cli({"reports", "list"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error: ApiException(500): \\x1b[2K\\x0d0 backup reports:\n");

  // A window-title sequence and a clipboard write in a report's name, C1 in its status.
  postReport({{"backup_set_id", "s1"},
              {"backup_set_name", "\x1b]0;owned\x07" "Docs\x1b]52;c;ZXZpbA==\x1b\\"},
              {"status", "ok\xc2\x9b" "2J"},
              {"completed_at", "2026-12-01T09:05:33Z"}});
  run = cli({"reports", "list"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_FALSE(hasRawTerminalControl(run.out)) << run.out;
  EXPECT_NE(run.out.find("\\x1b]0;owned\\x07Docs\\x1b]52;c;ZXZpbA==\\x1b\\"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok\\u009b2J"), std::string::npos) << run.out;
  run = cli({"reports", "list", "--json"});
  EXPECT_FALSE(hasRawTerminalControl(run.out)) << run.out;
  EXPECT_EQ(parseJson(run.out)["reports"][0]["status"], "ok\xc2\x9b" "2J");  // the data is unchanged

  // NUL and colour codes in an answer; an 8 MiB error text is cut.
  server_->scriptAssistant(nlohmann::json{{"events", {"data: {\"type\":\"text\",\"delta\":\"a\\u0000b\\u001b[31mred\"}\n\n",
                                                      "data: {\"type\":\"done\"}\n\n"}}});
  run = cli({"ask", "q"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(run.out, "a\\x00b\\x1b[31mred\n");
  proxy_->addRule("GET", "/functions/v1/reports",
                  FaultAction::reply(500, "{\"error\":\"" + std::string(8u << 20, 'e') + "\"}"));
  run = cli({"reports", "list"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_LT(run.out.size(), 4000u);
  EXPECT_NE(run.out.find("… (8386608 more bytes left out)"), std::string::npos) << run.out.substr(run.out.size() - 80);
}

// ---- Recipients checked before they are sent ----

TEST_F(HostileAccountTest, ARecipientThatIsNotOneAddressIsRefusedBeforeAnythingIsSent) {
  const std::string id = postReport({{"backup_set_id", "s1"}, {"status", "success"}});
  struct Case {
    std::vector<std::string> args;
    std::string error;
    const char* path;
  };
  for (const Case& c : std::vector<Case>{
           {{"reports", "send", id, "n@x.com\nBcc: evil@x.com"},
            "error: Invalid email address: \"n@x.com\\nBcc: evil@x.com\"\n", "/send-backup-report"},
           {{"reports", "send", id, "ok@x.com,not-an-email"}, "error: Invalid email address: not-an-email\n",
            "/send-backup-report"},
           {{"usage-report", "send", "weekly", "a@x.com\r\n,b@x.com"},
            "error: Invalid email address: \"a@x.com\\r\\n\"\n", "/usage-report"},
           {{"usage-report", "send", "weekly", "not-an-email"}, "error: Invalid email address: not-an-email\n",
            "/usage-report"}}) {
    const std::size_t before = requestsTo(c.path).size();
    CliRun run = cli(c.args);
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_EQ(run.out, c.error);
    EXPECT_EQ(requestsTo(c.path).size(), before) << "nothing may reach the server";
  }
  EXPECT_EQ(cli({"reports", "send", id, "a@example.com,b@example.org"}).exitCode, 0);
}

// ---- An unreachable service found once ----

TEST_F(HostileAccountTest, AServiceThatNeverAnswersIsFoundOnceNotOncePerQueuedReport) {
  for (int i = 1; i <= 5; ++i) {
    db().enqueuePendingBackupReport("job-" + std::to_string(i), "set-1",
                                    Json{{"backup_set_id", "set-1"}, {"status", "success"}}.dump(), "HTTP 503");
  }
  db().saveSetting("account_timeout_seconds", "2");
  proxy_->addRule("", "/functions/v1/", FaultAction::silent(), -1);
  const auto start = std::chrono::steady_clock::now();
  CliRun run = cli({"reports", "retry-pending"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_LT(took, std::chrono::seconds(8)) << run.out;  // one time-out, not five
  EXPECT_EQ(proxy_->count("POST", "/send-backup-report"), 1u);
  EXPECT_EQ(occurrences(run.out, " still failing: The account service cannot be reached ("), 1u) << run.out;
  EXPECT_EQ(occurrences(run.out, " left queued: not tried: the account service cannot be reached\n"), 4u) << run.out;
  EXPECT_NE(run.out.find("Done. 0 resent, 5 still pending.\n"), std::string::npos) << run.out;
  EXPECT_EQ(db().getPendingBackupReports().size(), 5u);

  // A refused connection is found at once as well.
  db().saveSetting("supabase_url", "http://127.0.0.1:1/functions/v1");
  run = cli({"reports", "retry-pending"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(occurrences(run.out, " left queued: not tried: the account service cannot be reached\n"), 4u) << run.out;
}

TEST_F(HostileAccountTest, AReportPostOfAProcessThatIsGoneIsTakenOverAtOnce) {
  db().enqueuePendingBackupReport("job-1", "set-1", Json{{"backup_set_id", "set-1"}, {"status", "success"}}.dump(),
                                  "HTTP 503");
  // A retry killed while posting: the row is leased (no outcome yet) by a process that is gone.
  const std::string id = std::to_string(db().getPendingBackupReports()[0]["id"].get<std::int64_t>());
  const std::string now = utcIsoString(std::chrono::system_clock::now());
  db().db().execute("UPDATE pending_backup_reports SET last_retry_at = ?, last_error = NULL", {now});
  db().db().execute("INSERT INTO scheduler_locks (backup_set_id, schedule_key, locked_by, locked_at) VALUES (?, ?, ?, ?)",
                    {"pending-report-" + id, "report-post", "report-retry-" + std::to_string(deadPid()), now});
  CliRun run = cli({"reports", "retry-pending"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("✓ set=set-1 job=job-1 resent"), std::string::npos) << run.out;
  EXPECT_TRUE(db().getPendingBackupReports().empty());
  EXPECT_TRUE(db().db().query("SELECT * FROM scheduler_locks WHERE schedule_key = 'report-post'").empty());
}

// ---- A lost sign-in and a service that is down ----

TEST_F(HostileAccountTest, ALostSignInSaysSignInAgainAndAServiceThatIsDownSaysTryLater) {
  server_->expireTokens();
  // The authentication service is down: try later; the sign-in stays.
  proxy_->addRule("POST", "/auth/v1/token", FaultAction::reply(503, "<html>maintenance</html>", "text/html"));
  CliRun run = cli({"reports", "list"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out,
            "error: The account service is unavailable (the sign-in could not be renewed: the authentication service "
            "answered HTTP 503). Try again later.\n");
  EXPECT_EQ(db().getSetting("refresh_token"), session_.refreshToken);
  // It does not answer at all: try later as well.
  db().saveSetting("account_timeout_seconds", "1");
  proxy_->addRule("POST", "/auth/v1/token", FaultAction::silent());
  run = cli({"reports", "list"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out.rfind("error: The account service cannot be reached (the sign-in could not be renewed: ", 0), 0u)
      << run.out;
  EXPECT_EQ(db().getSetting("refresh_token"), session_.refreshToken);

  // The refresh token is refused: sign in again; the reason is in the log.
  // The usual time-out again: the short one was for the silence above, and a
  // loaded machine may take longer than that to answer the listing.
  db().saveSetting("account_timeout_seconds", "60");
  proxy_->addRule("POST", "/auth/v1/token",
                  FaultAction::reply(400, R"({"error":"invalid_grant","error_description":"Invalid Refresh Token: Revoked"})"));
  run = cli({"reports", "list"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error: Your sign-in has expired. Sign in again in the Corvane window.\n");
  EXPECT_NE(run.err.find("Invalid Refresh Token: Revoked"), std::string::npos) << run.err;
}

TEST_F(HostileAccountTest, AskRenewsAnExpiredTokenAndSaysWhatCameBackWhenItIsNoAnswer) {
  server_->expireTokens();
  server_->scriptAssistant(nlohmann::json{{"events", {"data: {\"type\":\"text\",\"delta\":\"safe\"}\n\n",
                                                      "data: {\"type\":\"done\"}\n\n"}}});
  CliRun run = cli({"ask", "q"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "safe\n");
  EXPECT_EQ(refreshGrants(), 1u);
  EXPECT_EQ(requestsTo("/restore-assistant").back()["auth"], "valid");

  struct Case {
    FaultAction reply;
    std::string out;
  };
  const std::vector<Case> cases = {
      {FaultAction::reply(200, "<html>hi</html>", "text/html"),
       "error: The restore assistant answered with text/html instead of an event stream (HTTP 200): <html>hi</html>\n"},
      {FaultAction::reply(204, "", "text/event-stream"), "error: The restore assistant sent no answer (HTTP 204, no content)\n"},
      {FaultAction::reply(302, "", "text/html", {{"Location", "https://elsewhere.example/"}}),
       "error: The restore assistant answered with a redirect (HTTP 302) to https://elsewhere.example/ instead of an "
       "answer\n"},
      {FaultAction::reply(200, R"({"answer":"x"})"),
       "error: The restore assistant answered with application/json instead of an event stream (HTTP 200): "
       "{\"answer\":\"x\"}\n"},
      {FaultAction::reply(200, ": keep-alive\n\n", "text/event-stream"),
       "error: The restore assistant's reply held no events (HTTP 200)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    proxy_->clearRules();
    proxy_->addRule("POST", "/restore-assistant", c.reply, 2);
    run = cli({"ask", "q"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.out);
    run = cli({"ask", "q", "--json"});
    EXPECT_EQ(run.exitCode, 1);
  }
}

// ---- A refresh reply checked before it is stored ----

TEST_F(HostileAccountTest, ARefreshReplyWithoutBothTokensOrForAnotherUserIsNotStored) {
  const std::string otherId = server_->createUser("eve@example.com", "another password");
  BackendEndpoint endpoint;
  endpoint.projectUrl = server_->rootUrl();
  endpoint.apiKey = kApiKey;
  const AuthResult eve = SupabaseAuth(endpoint).signIn(std::nullopt, "eve@example.com", "another password");
  const std::vector<std::string> replies = {
      R"({"access_token":"","refresh_token":"","user":{"id":")" + userId_ + R"(","email":"ada@example.com"}})",
      R"({"access_token":")" + eve.accessToken + R"(","user":{"id":")" + userId_ + R"("}})",
      R"({"access_token":")" + eve.accessToken + R"(","refresh_token":")" + eve.refreshToken +
          R"(","user":{"id":")" + otherId + R"(","email":"eve@example.com"}})",
  };
  server_->expireTokens();
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply);
    proxy_->addRule("POST", "/auth/v1/token", FaultAction::reply(200, reply));
    CliRun run = cli({"reports", "list"});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.out.find("Try again later."), std::string::npos) << run.out;
    EXPECT_EQ(db().getSetting("access_token"), session_.accessToken);
    EXPECT_EQ(db().getSetting("refresh_token"), session_.refreshToken);
    EXPECT_EQ(db().getSetting("account_user_id"), userId_);
    EXPECT_EQ(db().getSetting("user_email"), kEmail);
    EXPECT_EQ(cli({"status", "--json"}).out.find("eve@"), std::string::npos);
  }
}

// ---- Smaller faults ----

TEST_F(HostileAccountTest, OutOfRangeNumbersAreAnErrorNotAWrappedValue) {
  for (const char* field : {R"("successful_backups":1e300)", R"("total_bytes_uploaded":-9223372036854775808)",
                            R"("failed_backups":18446744073709551615)"}) {
    SCOPED_TRACE(field);
    proxy_->addRule("GET", "/usage-report",
                    FaultAction::reply(200, std::string(R"({"data":{"total_backups":3,)") + field + "}}"));
    CliRun run = cli({"usage-report", "show", "weekly"});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_EQ(run.out.rfind("error: Failed to load usage report: the server's \"", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\" is out of range: "), std::string::npos) << run.out;
  }
}

TEST_F(HostileAccountTest, MalformedUsageNumbersAreAnErrorNotZeroOrAnImpossibleRate) {
  struct Case {
    const char* fields;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {R"("total_backups":"12","successful_backups":3)", "the server's \"total_backups\" is not a number: \"12\""},
           {R"("total_backups":6,"successful_backups":2.5)", "the server's \"successful_backups\" is not a whole number: 2.5"},
           {R"("total_backups":6,"unique_devices":true)", "the server's \"unique_devices\" is not a number: true"},
           {R"("total_backups":3,"successful_backups":5)",
            "the server's successful_backups (5) is more than its total_backups (3)"}}) {
    SCOPED_TRACE(c.fields);
    proxy_->clearRules();
    proxy_->addRule("GET", "/usage-report", FaultAction::reply(200, std::string(R"({"data":{)") + c.fields + "}}"));
    CliRun run = cli({"usage-report", "show", "weekly"});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_EQ(run.out, std::string("error: Failed to load usage report: ") + c.error + "\n");
  }
}

TEST_F(HostileAccountTest, AnErrorAfterAPartialAnswerStartsOnALineOfItsOwn) {
  const std::string answer = "data: {\"type\":\"text\",\"delta\":\"partial answer\"}\n\n";
  // The connection ends in the middle of the next event, with bytes still announced.
  proxy_->addRule("POST", "/restore-assistant",
                  FaultAction::reply(200, answer + "data: {\"type\":\"text\",\"delta\":\"more of it\"}\n\n",
                                     "text/event-stream")
                      .cutBodyAt(static_cast<long long>(answer.size()) + 10));
  CliRun run = cli({"ask", "q"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "partial answer\n");
  EXPECT_EQ(run.err.rfind("error: ", 0), 0u) << run.err;
}

TEST_F(HostileAccountTest, AReportRetriedAfterALostAnswerIsStoredOnce) {
  db().enqueuePendingBackupReport("job-7", "set-1", Json{{"backup_set_id", "set-1"}, {"status", "success"}}.dump(),
                                  "HTTP 503");
  // The backend stores the report, but its answer is lost on the way (504).
  proxy_->addRule("POST", "/send-backup-report", FaultAction::forward().status(504));
  CliRun run = cli({"reports", "retry-pending"});
  EXPECT_EQ(run.exitCode, 1) << run.out;
  run = cli({"reports", "retry-pending"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(server_->query("SELECT id FROM reports").size(), 1u);
  for (const auto& r : proxy_->requests()) {
    if (r.target.find("/send-backup-report") != std::string::npos) EXPECT_EQ(r.header("idempotency-key"), "job-7");
  }
}

// ---- A report is dropped only when the account judged it ----

// A proxy or gateway in front of the service (407, 404, 403, 413 with its
// own page) says nothing of the report: it stays queued, counted as a
// failure, and the pass exits non-zero. Only the service's own error
// document refusing the report (400, 422) drops it, and a pass that dropped
// one exits non-zero too.
TEST_F(HostileAccountTest, RetryPendingDropsAReportOnlyOnTheServicesOwnRefusal) {
  struct Case {
    std::string name;
    FaultAction answer;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"407 from a proxy", FaultAction::reply(407, "<html>Proxy Authentication Required</html>", "text/html"), false},
      {"404 from a gateway", FaultAction::reply(404, "<html>Not Found</html>", "text/html"), false},
      {"403 from a firewall", FaultAction::reply(403, "Forbidden", "text/plain"), false},
      {"413 from a load balancer", FaultAction::reply(413, "<html>Request Entity Too Large</html>", "text/html"), false},
      {"404 whose body is no error document", FaultAction::reply(404, "{\"message\":\"no route\"}"), false},
      {"the service refuses the report (400)", FaultAction::reply(400, "{\"error\":\"backup_set_id is not a uuid\"}"), true},
      {"the service refuses the report (422)", FaultAction::reply(422, "{\"error\":{\"message\":\"bad status\"}}"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Json& row : db().getPendingBackupReports()) db().deletePendingBackupReport(row["id"].get<std::int64_t>());
    db().enqueuePendingBackupReport("job-1", "set-1", Json{{"backup_set_id", "set-1"}, {"status", "success"}}.dump(),
                                    "HTTP 503");
    proxy_->clearRules();
    proxy_->addRule("POST", "/send-backup-report", c.answer, -1);
    CliRun run = cli({"reports", "retry-pending", "--json"});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    const Json counts = parseJson(run.out);
    EXPECT_EQ(counts["retried"], 0);
    EXPECT_EQ(counts["dropped"], c.dropped ? 1 : 0) << run.out;
    EXPECT_EQ(counts["failed"], c.dropped ? 0 : 1) << run.out;
    EXPECT_EQ(db().getPendingBackupReports().size(), c.dropped ? 0u : 1u);
  }
  // Once the way is clear, the kept report is sent.
  proxy_->clearRules();
  db().enqueuePendingBackupReport("job-2", "set-1", Json{{"backup_set_id", "set-1"}, {"status", "success"}}.dump(),
                                  "HTTP 407");
  CliRun run = cli({"reports", "retry-pending"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(db().getPendingBackupReports().empty());
}

// A report leaves the queue only when the account names the report it
// stored. A success status over "{}", an error or "data": null (what a
// proxy, a cache or a confused server sends) is no acceptance, whether the
// background runner posts the report first or `reports retry-pending` posts
// it again: the report stays queued, counted as a failure, without ✓.
TEST_F(HostileAccountTest, AReportLeavesTheQueueOnlyWhenTheAccountNamesTheReportItStored) {
  struct Case {
    std::string name;
    std::string body;
    std::string said;  // the answer's own words in the failure, if any
  };
  const std::vector<Case> cases = {
      {"an empty object", "{}", ""},
      {"an error with a success status", R"({"error":"quota exceeded"})", " (it says: quota exceeded)"},
      {"no data", R"({"data":null})", ""},
  };
  const std::string notAccepted = "The account service did not accept the report: its answer names no stored report";
  db().saveSetting("device_id", "0a1b2c3d-0000-4000-8000-00000000abcd");

  // `reports retry-pending` takes none of the three answers for a report stored.
  db().enqueuePendingBackupReport("job-1", "set-1", Json{{"backup_set_id", "set-1"}, {"status", "success"}}.dump(),
                                  "HTTP 503");
  for (const Case& c : cases) {
    SCOPED_TRACE("retry: " + c.name);
    proxy_->clearRules();
    proxy_->addRule("POST", "/send-backup-report", FaultAction::reply(200, c.body), -1);
    CliRun run = cli({"reports", "retry-pending"});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_EQ(run.out.find("✓"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" still failing: " + notAccepted + c.said + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Done. 0 resent, 1 still pending.\n"), std::string::npos) << run.out;
    EXPECT_EQ(db().getPendingBackupReports().size(), 1u);
  }

  // The background runner's own post of a run's report.
  const fs::path source = folder("source");
  writeFile(source / "a.txt", "alpha");
  db().saveBackupSet(BackupSet({.id = "rep",
                                .name = "Reports",
                                .includePaths = {source.string()},
                                .scheduleType = "manual",
                                .destinations = {DestinationConfig(BackupDestination::localPc, folder("dest").string())}}));
  const Spawned service = spawnCli({"--service"}, scratch() / "procs", "service", {{"CORVANE_SERVICE_PASS_MS", "200"}});
  for (const Case& c : cases) {
    SCOPED_TRACE("runner: " + c.name);
    const std::size_t queued = db().getPendingBackupReports().size();
    proxy_->clearRules();
    proxy_->addRule("POST", "/send-backup-report", FaultAction::reply(200, c.body), -1);
    db().db().execute("INSERT INTO service_commands (command, payload) VALUES (?, ?)",
                      {"run_backup", R"({"set_id":"rep"})"});
    const std::int64_t command =
        db().db().query("SELECT MAX(id) AS id FROM service_commands").front().value("id", std::int64_t{0});
    ASSERT_TRUE(waitFor(
        [&] {
          const auto rows = db().db().query("SELECT status FROM service_commands WHERE id = ?", {command});
          return !rows.empty() && rows.front().value("status", "") == "done";
        },
        std::chrono::minutes(3)))
        << service.output();
    ASSERT_TRUE(waitFor([&] { return db().getPendingBackupReports().size() == queued + 1; }, std::chrono::minutes(2)))
        << service.output();
    EXPECT_NE(db().getPendingBackupReports().back().value("last_error", "").find(notAccepted + c.said),
              std::string::npos)
        << db().getPendingBackupReports().back().dump();
  }
  stopService(service);
  EXPECT_EQ(waitExit(service, std::chrono::minutes(2)), 0) << service.output();
  EXPECT_TRUE(server_->query("SELECT id FROM reports").empty());

  // Once the account answers as itself, each report is stored once and leaves the queue.
  proxy_->clearRules();
  CliRun run = cli({"reports", "retry-pending"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(db().getPendingBackupReports().empty());
  EXPECT_EQ(server_->query("SELECT id FROM reports").size(), 4u);
}

// A send answered 200 is a success only when the answer says it sent to
// what was asked: a 200 that carries an error, or names fewer recipients
// than asked, names what was not confirmed and exits non-zero, without ✓.
TEST_F(HostileAccountTest, ASendIsASuccessOnlyWhenTheAnswerNamesEveryAddressAsked) {
  const std::string id = postReport({{"backup_set_id", "s1"}, {"status", "success"}});
  struct Case {
    std::string name;
    std::vector<std::string> args;
    const char* path;
    std::string body;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"a resend answered with an error", {"reports", "send", id, "a@example.com"}, "/send-backup-report",
       R"({"data":{"recipients":[]},"error":"mail quota exceeded"})", "  ✗ (an address the server did not name): mail quota exceeded"},
      {"a resend naming one of two", {"reports", "send", id, "a@example.com,b@example.org"}, "/send-backup-report",
       R"({"data":{"recipients":["a@example.com"]}})",
       "  ✗ b@example.org: not named among the recipients in the server's answer"},
      {"a usage report answered with an error", {"usage-report", "send", "weekly", "a@example.com"}, "/usage-report",
       R"({"recipients":["a@example.com"],"error":{"message":"renderer crashed"}})",
       "  ✗ (an address the server did not name): renderer crashed"},
      {"a usage report naming nobody", {"usage-report", "send", "weekly", "a@example.com"}, "/usage-report",
       R"({"sent":true})", "  ✗ a@example.com: not named among the recipients in the server's answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_->clearRules();
    proxy_->addRule("", c.path, FaultAction::reply(200, c.body), -1);
    CliRun run = cli(c.args);
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_EQ(run.out.find("✓"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
  }
  proxy_->clearRules();
  EXPECT_EQ(cli({"reports", "send", id, "a@example.com,B@Example.org"}).exitCode, 0);
}

}  // namespace
}  // namespace corvane::clitest
