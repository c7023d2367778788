// `assistant` (alias `ask`): puts one question to the account backend's
// restore assistant and streams the answer (server-sent events) to the
// terminal as it arrives; with "--json" every event is printed as one
// compact JSON line instead. The request goes through the account client's
// stream call, so an expired access token is renewed like for every call.
// The reading fails after a quiet period without any byte (setting
// "assistant_idle_timeout_seconds", 120 by default). A reply that is not an
// event stream (an error, a redirect, a 204, a page or JSON answered with
// 200) or a stream without a single event is said so, with exit code 1; the
// server's text is shown with its control characters made visible.
#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>

#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/sse_reader.h"
#include "common/bounded_json.h"
#include "common/visible_text.h"
#include "net/http_transport.h"

namespace corvane {

namespace {

constexpr int kDefaultIdleTimeoutSeconds = 120;

struct AssistantRequest {
  std::string question;
  std::optional<std::string> session;
  std::optional<std::string> model;
};

std::string modelId(const std::string& choice) {
  if (choice == "opus") return "claude-opus-4-7";
  if (choice == "sonnet") return "claude-sonnet-4-6";
  return choice;
}

// Remembered counts of the last "usage" event; a present count must be an integer.
struct Usage {
  Json input, output, cacheRead;
};

Json usageCount(const Json& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end() || it->is_null()) return Json();
  if (!it->is_number_integer()) throw FormatError(std::string("usage \"") + key + "\" is not an integer: " + it->dump());
  return *it;
}

// A field of an event as it is printed inside a line ("[tool: <name>]"):
// the server's text, made visible, as one line.
std::string textOf(const Json& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end()) return "null";
  return oneLineText(plainText(*it));
}

// The most of a reply that is not an event stream (an error page, a
// redirect's body) kept to show where it went wrong.
constexpr std::size_t kOddReplyKept = 64 * 1024;

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Takes the reply: the events of an event stream; of anything else (an
// error status, a redirect, a 204, a page or a JSON document answered with
// 200) the start of its body, to say what came back.
class AssistantSink : public HttpBodySink {
 public:
  AssistantSink(CliContext& ctx) : ctx_(ctx), reader_([this](const std::vector<std::string>& data) { return onEvent(data); }) {}

  void begin(int status, const HttpHeaders& headers) override {
    status_ = status;
    contentType_ = findHeader(headers, "Content-Type").value_or("");
    location_ = findHeader(headers, "Location").value_or("");
    if (auto length = findHeader(headers, "Content-Length")) {
      if (auto n = parseInteger(*length); n && *n > 0) announced_ = static_cast<std::uint64_t>(*n);
    }
    stream_ = status >= 200 && status < 300 && status != 204 &&
              lowered(contentType_).rfind("text/event-stream", 0) == 0;
  }
  bool write(const std::uint8_t* data, std::size_t size) override {
    if (!stream_) {
      // Kept up to a bound; the rest is not read.
      oddBody_.append(reinterpret_cast<const char*>(data), std::min(size, kOddReplyKept - oddBody_.size()));
      oddBytes_ += size;
      return oddBody_.size() < kOddReplyKept;
    }
    return reader_.feed(data, size);
  }
  void finish() {
    if (stream_ && !ended_) reader_.finish();
  }

  bool isStream() const { return stream_; }
  int status() const { return status_; }
  int exitCode() const { return exitCode_; }
  std::size_t events() const { return events_; }
  // A "done" or "error" event (or "[DONE]") came: the answer is whole, or
  // its failure was said.
  bool completed() const { return completed_; }
  // Why the reading stopped at an event too deeply nested or too large; "" otherwise.
  const std::string& tooComplex() const { return tooComplex_; }
  // An answer printed so far that does not end with a line break.
  bool midLine() const { return midLine_; }

  // What came back instead of an event stream, for the error line.
  std::string oddReplyText() const {
    const std::string body = shownServerText(oddBody_, kServerTextShown, std::max<std::uint64_t>(announced_, oddBytes_));
    const std::string code = "HTTP " + std::to_string(status_);
    if (status_ >= 400) return code + ": " + body;
    if (status_ >= 300 && status_ < 400) {
      return "The restore assistant answered with a redirect (" + code + ") to " +
             (location_.empty() ? "no address" : oneLineText(location_)) + " instead of an answer";
    }
    if (status_ == 204 || oddBody_.empty()) return "The restore assistant sent no answer (" + code + ", no content)";
    return "The restore assistant answered with " +
           (contentType_.empty() ? "no content type" : oneLineText(contentType_)) + " instead of an event stream (" +
           code + "): " + body;
  }

 private:
  void print(const std::string& text) {
    if (text.empty()) return;
    ctx_.out() << text;
    midLine_ = text.back() != '\n';
  }

  bool onEvent(const std::vector<std::string>& payloads) {
    for (const std::string& payload : payloads) {
      if (payload.empty()) continue;
      if (payload == "[DONE]") {
        completed_ = true;
        continue;
      }
      Json event;
      try {
        event = parseBoundedJson<Json>(payload, {}, false);
      } catch (const JsonTooComplexError& e) {
        // Nothing printed could show it; the answer is not whole.
        tooComplex_ = std::string("an event of the restore assistant is ") + e.what();
        ended_ = true;
        return false;
      }
      if (event.is_discarded() || !event.is_object()) continue;
      ++events_;
      if (ctx_.json()) {
        ctx_.out() << terminalSafeJson(event, -1) << '\n';
        ctx_.out().flush();
        // Reading goes on after "done" and "error"; each still says how it ended.
        const auto type = event.find("type");
        if (type != event.end() && *type == "done") completed_ = true;
        if (type != event.end() && *type == "error") {
          completed_ = true;
          exitCode_ = 1;
        }
        continue;
      }
      if (!handleText(event)) {
        ended_ = true;
        return false;
      }
    }
    return true;
  }

  // Returns false when the event ends the command.
  bool handleText(const Json& event) {
    const std::string type = event.contains("type") && event["type"].is_string() ? event["type"].get<std::string>() : "";
    if (type == "text") {
      // The answer itself is prose of many lines: its line feeds stay.
      if (auto d = event.find("delta"); d != event.end() && !d->is_null()) print(visibleText(plainText(*d)));
    } else if (type == "tool_use") {
      print("\n[tool: " + textOf(event, "name") + "]\n");
    } else if (type == "tool_result") {
      if (event.contains("error") && !event["error"].is_null()) {
        print("\n[tool failed: " + textOf(event, "name") + " — " + textOf(event, "error") + "]\n");
      } else {
        const bool hasSummary = event.contains("summary") && !event["summary"].is_null();
        print("\n[tool ✓ " + textOf(event, "name") + " — " + (hasSummary ? textOf(event, "summary") : "done") + "]\n");
      }
    } else if (type == "usage") {
      usage_ = Usage{usageCount(event, "input"), usageCount(event, "output"), usageCount(event, "cache_read")};
    } else if (type == "model_fallback") {
      print("\n[model fallback: " + textOf(event, "from") + " → " + textOf(event, "to") + "]\n");
    } else if (type == "done") {
      print("\n");
      if (usage_ && !usage_->input.is_null()) {
        print("\n— " + plainText(usage_->input) + " in / " + plainText(usage_->output) + " out / " +
              plainText(usage_->cacheRead) + " cached —\n");
      }
      ctx_.out().flush();
      completed_ = true;
      return false;
    } else if (type == "error") {
      // The answer's line ends on standard output; the error line goes to standard error.
      print("\n");
      ctx_.out().flush();
      std::cerr << "[error: " << textOf(event, "message") << "]" << std::endl;
      completed_ = true;
      exitCode_ = 1;
      return false;
    }
    ctx_.out().flush();
    return true;
  }

  CliContext& ctx_;
  SseReader reader_;
  int status_ = 0;
  bool stream_ = false;
  std::string contentType_;
  std::string location_;
  std::uint64_t announced_ = 0;
  std::string oddBody_;
  std::uint64_t oddBytes_ = 0;
  std::optional<Usage> usage_;
  std::size_t events_ = 0;
  bool ended_ = false;
  bool completed_ = false;
  std::string tooComplex_;
  bool midLine_ = false;
  int exitCode_ = 0;
};

int idleTimeoutSeconds(CliContext& ctx) {
  if (auto stored = ctx.db().getSetting("assistant_idle_timeout_seconds")) {
    if (auto n = parseInteger(*stored); n && *n > 0 && *n <= 86400) return static_cast<int>(*n);
  }
  return kDefaultIdleTimeoutSeconds;
}

}  // namespace

static int askCommand(CliContext& ctx, const CliArgs& given) {
  if (given.empty()) {
    errorOut(ctx, "Usage: corvane assistant ask \"<question>\" [--session <id>] [--model sonnet|opus]", std::cerr);
    return 1;
  }
  CliArgs args = given;
  if (args.front() == "ask") args.erase(args.begin());
  if (args.empty()) {
    errorOut(ctx, "Missing question. Wrap it in quotes.", std::cerr);
    return 1;
  }
  AssistantRequest request;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--session") request.session = args[i + 1];
    if (args[i] == "--model") request.model = args[i + 1];
  }
  std::optional<std::string> question;
  for (const std::string& a : args) {
    if (a.rfind("--", 0) != 0) {
      question = a;
      break;
    }
  }
  if (!question || question->find_first_not_of(" \t\r\n") == std::string::npos) {
    errorOut(ctx, "Missing question.", std::cerr);
    return 1;
  }
  request.question = *question;

  const AppSettings& settings = ctx.reloadSettings();
  if (!settings.accessToken) {
    errorOut(ctx, "Not logged in. Run the GUI to sign in first.", std::cerr);
    return 1;
  }

  Json body = Json::object();
  if (request.session) body["session_id"] = *request.session;
  if (request.model) body["model_override"] = modelId(*request.model);
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", request.question}}});

  const int idleSeconds = idleTimeoutSeconds(ctx);
  AssistantSink sink(ctx);
  try {
    // Through the account client: an expired access token is renewed and the
    // question asked again, as for every other call.
    ctx.api().postStream("/restore-assistant", body, sink, std::chrono::seconds(idleSeconds),
                         {{"Accept", "text/event-stream"}});
  } catch (const std::exception& e) {
    // An error line never continues a half-printed answer.
    if (sink.midLine()) ctx.out() << '\n';
    const auto* transport = dynamic_cast<const TransportError*>(&e);
    if (transport && transport->kind() == TransportError::Kind::timeout) {
      throw TransportError(TransportError::Kind::timeout,
                           "The restore assistant sent nothing for " + std::to_string(idleSeconds) + " seconds");
    }
    throw;
  }
  if (!sink.isStream()) {
    errorOut(ctx, sink.oddReplyText(), std::cerr);
    return 1;
  }
  try {
    sink.finish();
  } catch (const std::exception&) {
    if (sink.midLine()) ctx.out() << '\n';
    throw;
  }
  if (!sink.tooComplex().empty()) {
    if (sink.midLine()) ctx.out() << '\n';
    errorOut(ctx, "The restore assistant's answer could not be read: " + sink.tooComplex(), std::cerr);
    return 1;
  }
  if (sink.events() == 0) {
    errorOut(ctx, "The restore assistant's reply held no events (HTTP " + std::to_string(sink.status()) + ")", std::cerr);
    return 1;
  }
  // A stream that stops before its "done" event leaves the answer cut short:
  // what was printed may end mid-sentence, and is no answer to rely on.
  if (!sink.completed()) {
    if (sink.midLine()) ctx.out() << '\n';
    errorOut(ctx,
             "The restore assistant's answer stopped before its end (no \"done\" event after " +
                 std::to_string(sink.events()) + " event" + (sink.events() == 1 ? "" : "s") + "): the answer is incomplete",
             std::cerr);
    return 1;
  }
  return sink.exitCode();
}

// Errors of `ask` go to standard error, so its standard output holds the
// answer alone; an error that escapes the command is printed there too.
int assistantCommand(CliContext& ctx, const CliArgs& given) {
  try {
    return askCommand(ctx, given);
  } catch (const std::exception& e) {
    errorOut(ctx, exceptionText(e), std::cerr);
    return 1;
  }
}

}  // namespace corvane
