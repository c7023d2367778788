// assistant through the real executable against the account-backend
// stand-in's scripted event streams.
#include "cli/cli_backend_test_fixture.h"

namespace corvane::clitest {
namespace {

class AssistantCommandTest : public BackendCliTest {
 protected:
  // A "data:" event line and its blank line.
  static std::string event(const Json& payload) { return "data: " + payload.dump() + "\n\n"; }
  void script(const Json& s) { server_->scriptAssistant(nlohmann::json::parse(s.dump())); }
  // The last request body, compared without regard to key order (the log keeps the order apart).
  nlohmann::json lastBody() { return unordered(requestsTo("/restore-assistant").back()["body"]); }
  static nlohmann::json unordered(const Json& j) { return nlohmann::json::parse(j.dump()); }
};

const Json kTextA = {{"type", "text"}, {"delta", "Your "}};
const Json kTextB = {{"type", "text"}, {"delta", "files are safe."}};
const Json kDone = {{"type", "done"}};

TEST_F(AssistantCommandTest, EventsAreHandledOnceHoweverTheStreamIsCut) {
  const std::string body = event({{"type", "session"}, {"id", "s1"}}) + event(kTextA) + event(kTextB) +
                           event({{"type", "tool_use"}, {"name", "list_sets"}}) +
                           event({{"type", "tool_result"}, {"name", "list_sets"}}) +
                           event({{"type", "tool_result"}, {"name", "find"}, {"summary", "3 hits"}}) +
                           event({{"type", "tool_result"}, {"name", "fetch"}, {"error", "denied"}}) +
                           event({{"type", "model_fallback"}, {"from", "opus"}, {"to", "sonnet"}}) +
                           event({{"type", "usage"}, {"input", 1200}, {"output", 300}, {"cache_read", 0}}) + event(kDone) +
                           event({{"type", "text"}, {"delta", "never shown"}});
  const std::string expected =
      "Your files are safe.\n[tool: list_sets]\n\n[tool ✓ list_sets — done]\n\n[tool ✓ find — 3 hits]\n"
      "\n[tool failed: fetch — denied]\n\n[model fallback: opus → sonnet]\n\n\n— 1200 in / 300 out / 0 cached —\n";
  const std::size_t inTheFirstEvent = 10, midCharacter = body.find("→") + 1;
  std::string crlf;
  for (char ch : body) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const std::size_t betweenCrAndLf = crlf.find("\r\n") + 1;
  struct Cut {
    const char* name;
    Json splits;
    std::string lineEnd;
  };
  for (const Cut& c : std::vector<Cut>{{"one write", Json::array(), "\n"},
                                       {"an event across two writes", {inTheFirstEvent, body.size() / 2}, "\n"},
                                       {"a character across two writes", {midCharacter}, "\n"},
                                       {"CRLF line ends cut between CR and LF", {betweenCrAndLf}, "\r\n"},
                                       {"CR line ends", {body.size() / 3}, "\r"}}) {
    SCOPED_TRACE(c.name);
    script({{"events", {body}}, {"splits", c.splits}, {"line_end", c.lineEnd}});
    CliRun run = cli({"assistant", "ask", "Where are my photos?"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, expected);
  }
  const Json request = requestsTo("/restore-assistant").back();
  EXPECT_EQ(request["accept"], "text/event-stream");
  EXPECT_EQ(request["auth"], "valid");
  EXPECT_EQ(unordered(request["body"]), unordered(Json({{"messages", {{{"role", "user"}, {"content", "Where are my photos?"}}}}})));
}

// (An error event among them makes the exit code 1: the answer failed.)
TEST_F(AssistantCommandTest, JsonModePrintsEveryEventAndDoesNotStopAtDone) {
  script({{"events",
           {event(kTextA) + event({{"type", "error"}, {"message", "x"}}) + event(kDone) + event(kTextB) +
            "data: [DONE]\n\n" + "data: not json\n\n" + "data: [1,2]\n\n" + "event: ping\n\n" +
            event({{"type", "text"}, {"delta", "lost: no blank line"}}).substr(0, 40)}},
          {"splits", {5, 50}}});
  CliRun run = cli({"ask", "q", "--json"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, kTextA.dump() + "\n" + Json({{"type", "error"}, {"message", "x"}}).dump() + "\n" + kDone.dump() +
                         "\n" + kTextB.dump() + "\n");
}

TEST_F(AssistantCommandTest, EndingsAndErrors) {
  // An error event ends the command with 1; an unterminated last event is not handled.
  script({{"events", {event(kTextA) + event({{"type", "error"}, {"message", "quota"}}) + event(kTextB)}}});
  CliRun run = cli({"assistant", "q"});
  // The answer on standard output, the error line on standard error.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "Your \n");
  EXPECT_EQ(run.err, "[error: quota]\n");

  script({{"events", {event(kTextA) + "data: [DONE]\n\n" + "data: {\"type\":\"done\"}"}}});
  run = cli({"assistant", "q"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "Your ");

  // A stream that stops before its "done" event: half an answer is no answer.
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    script({{"events", {event(kTextA) + event(kTextB)}}});
    run = json ? cli({"assistant", "q", "--json"}) : cli({"assistant", "q"});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.err.find("The restore assistant's answer stopped before its end (no "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("done"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" event after 2 events): the answer is incomplete"), std::string::npos) << run.err;
    if (!json) EXPECT_EQ(run.out.back(), '\n') << run.out;
  }
  // An event nested 300,000 levels deep ends the command with an error, not a crash.
  script({{"events", {event(kTextA) + "data: " + std::string(300000, '[') + std::string(300000, ']') + "\n\n" +
                      event(kDone)}}});
  run = cli({"assistant", "q"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "error: The restore assistant's answer could not be read: an event of the restore assistant is "
                     "nested deeper than 100 levels\n");

  // A usage count that is not an integer fails the command.
  script({{"events", {event({{"type", "usage"}, {"input", "many"}}) + event(kDone)}}});
  run = cli({"assistant", "q"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("error: "), std::string::npos) << run.err;

  // Malformed UTF-8 in the stream fails the command.
  // (raw bytes: 'data: {"type":"text","delta":"' 0xFF '"}' and a blank line)
  script({{"events", {event(kTextA)}},
          {"tail_hex", "646174613a207b2274797065223a2274657874222c2264656c7461223a22ff227d0a0a"}});
  run = cli({"assistant", "q"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("Malformed UTF-8"), std::string::npos) << run.err;

  script({{"status", 429}, {"body", "slow down"}});
  run = cli({"assistant", "q"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: HTTP 429: slow down\n");

  // No byte for longer than the idle time-out.
  db().saveSetting("assistant_idle_timeout_seconds", "1");
  script({{"events", {event(kDone)}}, {"stall_ms", 4000}});
  run = cli({"assistant", "q"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "error: The restore assistant sent nothing for 1 seconds\n");
}

TEST_F(AssistantCommandTest, ArgumentsOptionsAndRefusals) {
  script({{"events", {event(kDone)}}});
  struct Case {
    std::vector<std::string> args;
    Json body;
  };
  const auto msg = [](const std::string& q) { return Json::array({{{"role", "user"}, {"content", q}}}); };
  for (const Case& c : std::vector<Case>{
           {{"ask", "--model", "opus"}, {{"model_override", "claude-opus-4-7"}, {"messages", msg("opus")}}},
           {{"assistant", "ask", "two", "words"}, {{"messages", msg("two")}}},
           {{"assistant", " q ", "--session", "s9", "--model", "sonnet"},
            {{"session_id", "s9"}, {"model_override", "claude-sonnet-4-6"}, {"messages", msg(" q ")}}},
           {{"assistant", "q", "--model", "haiku-x", "--session", "a", "--session", "b"},
            {{"session_id", "b"}, {"model_override", "haiku-x"}, {"messages", msg("q")}}}}) {
    CliRun run = cli(c.args);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(lastBody(), unordered(c.body));
    // Keys in the documented order.
    std::vector<std::string> keys;
    for (auto& [k, v] : c.body.items()) keys.push_back(k);
    EXPECT_EQ(requestsTo("/restore-assistant").back()["body_keys"], Json(keys));
  }

  struct Refusal {
    std::vector<std::string> args;
    std::string error;
    bool ownError = true;  // the command's own error, on standard error; else the frame's usage error, on standard output
  };
  for (const Refusal& r : std::vector<Refusal>{
           {{"assistant"}, "Usage: corvane assistant ask \"<question>\" [--session <id>] [--model sonnet|opus]"},
           {{"assistant", "ask"}, "Missing question. Wrap it in quotes."},
           // An option left without its value is a usage error, as for every command.
           {{"ask", "--session"},
            "Option --session needs a value. Usage: corvane assistant \"<question>\" [--session <id>] [--model "
            "sonnet|opus]",
            false},
           {{"assistant", "q", "--model"},
            "Option --model needs a value. Usage: corvane assistant \"<question>\" [--session <id>] [--model "
            "sonnet|opus]",
            false},
           {{"ask", "   "}, "Missing question."}}) {
    CliRun run = cli(r.args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(r.ownError ? run.err : run.out, "error: " + r.error + "\n");
  }
  db().db().execute("DELETE FROM settings WHERE key = 'access_token'");
  CliRun run = cli({"ask", "q"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: Not logged in. Run the GUI to sign in first.\n");
}

}  // namespace
}  // namespace corvane::clitest
