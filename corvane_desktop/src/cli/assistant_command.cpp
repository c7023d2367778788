// `assistant` (alias `ask`): puts one question to the account backend's
// restore assistant and streams the answer (server-sent events) to the
// terminal as it arrives; with "--json" every event is printed as one
// compact JSON line instead. The request goes out with the stored access
// token, outside the account client (the reply is a stream, not one JSON
// object). The reading fails after a quiet period without any byte (setting
// "assistant_idle_timeout_seconds", 120 by default).
#include <iostream>
#include <optional>

#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/sse_reader.h"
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

std::string textOf(const Json& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end()) return "null";
  return plainText(*it);
}

// Takes the reply: the whole body of a refused request, the events otherwise.
class AssistantSink : public HttpBodySink {
 public:
  AssistantSink(CliContext& ctx) : ctx_(ctx), reader_([this](const std::vector<std::string>& data) { return onEvent(data); }) {}

  void begin(int status, const HttpHeaders&) override { status_ = status; }
  bool write(const std::uint8_t* data, std::size_t size) override {
    if (status_ >= 400) {
      errorBody_.append(reinterpret_cast<const char*>(data), size);
      return true;
    }
    return reader_.feed(data, size);
  }
  void finish() {
    if (status_ < 400 && !ended_) reader_.finish();
  }

  int status() const { return status_; }
  const std::string& errorBody() const { return errorBody_; }
  int exitCode() const { return exitCode_; }

 private:
  bool onEvent(const std::vector<std::string>& payloads) {
    for (const std::string& payload : payloads) {
      if (payload.empty() || payload == "[DONE]") continue;
      Json event = Json::parse(payload, nullptr, false);
      if (event.is_discarded() || !event.is_object()) continue;
      if (ctx_.json()) {
        ctx_.out() << event.dump() << '\n';
        ctx_.out().flush();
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
    std::ostream& out = ctx_.out();
    const std::string type = event.contains("type") && event["type"].is_string() ? event["type"].get<std::string>() : "";
    if (type == "text") {
      if (auto d = event.find("delta"); d != event.end() && !d->is_null()) out << plainText(*d);
    } else if (type == "tool_use") {
      out << "\n[tool: " << textOf(event, "name") << "]\n";
    } else if (type == "tool_result") {
      if (event.contains("error") && !event["error"].is_null()) {
        out << "\n[tool failed: " << textOf(event, "name") << " — " << textOf(event, "error") << "]\n";
      } else {
        const bool hasSummary = event.contains("summary") && !event["summary"].is_null();
        out << "\n[tool ✓ " << textOf(event, "name") << " — " << (hasSummary ? textOf(event, "summary") : "done")
            << "]\n";
      }
    } else if (type == "usage") {
      usage_ = Usage{usageCount(event, "input"), usageCount(event, "output"), usageCount(event, "cache_read")};
    } else if (type == "model_fallback") {
      out << "\n[model fallback: " << textOf(event, "from") << " → " << textOf(event, "to") << "]\n";
    } else if (type == "done") {
      out << '\n';
      if (usage_ && !usage_->input.is_null()) {
        out << "\n— " << plainText(usage_->input) << " in / " << plainText(usage_->output) << " out / "
            << plainText(usage_->cacheRead) << " cached —\n";
      }
      out.flush();
      exitCode_ = 0;
      return false;
    } else if (type == "error") {
      out << "\n[error: " << textOf(event, "message") << "]\n";
      out.flush();
      exitCode_ = 1;
      return false;
    }
    out.flush();
    return true;
  }

  CliContext& ctx_;
  SseReader reader_;
  int status_ = 0;
  std::string errorBody_;
  std::optional<Usage> usage_;
  bool ended_ = false;
  int exitCode_ = 0;
};

int idleTimeoutSeconds(CliContext& ctx) {
  if (auto stored = ctx.db().getSetting("assistant_idle_timeout_seconds")) {
    if (auto n = parseInteger(*stored); n && *n > 0 && *n <= 86400) return static_cast<int>(*n);
  }
  return kDefaultIdleTimeoutSeconds;
}

}  // namespace

int assistantCommand(CliContext& ctx, const CliArgs& given) {
  if (given.empty()) {
    errorOut(ctx, "Usage: corvane assistant ask \"<question>\" [--session <id>] [--model sonnet|opus]");
    return 1;
  }
  CliArgs args = given;
  if (args.front() == "ask") args.erase(args.begin());
  if (args.empty()) {
    errorOut(ctx, "Missing question. Wrap it in quotes.");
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
    errorOut(ctx, "Missing question.");
    return 1;
  }
  request.question = *question;

  const AppSettings& settings = ctx.reloadSettings();
  if (!settings.accessToken) {
    errorOut(ctx, "Not logged in. Run the GUI to sign in first.");
    return 1;
  }

  Json body = Json::object();
  if (request.session) body["session_id"] = *request.session;
  if (request.model) body["model_override"] = modelId(*request.model);
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", request.question}}});
  const std::string text = body.dump();

  HttpRequest http;
  http.method = "POST";
  http.url = ctx.api().baseUrl() + "/restore-assistant";
  http.headers = {{"Authorization", "Bearer " + *settings.accessToken},
                  {"Content-Type", "application/json"},
                  {"Accept", "text/event-stream"}};
  http.body.assign(text.begin(), text.end());
  http.connectTimeout = std::chrono::seconds(15);
  const int idleSeconds = idleTimeoutSeconds(ctx);
  http.stallTimeout = std::chrono::seconds(idleSeconds);

  AssistantSink sink(ctx);
  http.bodySink = &sink;
  try {
    defaultHttpTransport()->send(http);
  } catch (const TransportError& e) {
    if (e.kind() == TransportError::Kind::timeout) {
      throw TransportError(TransportError::Kind::timeout,
                           "The restore assistant sent nothing for " + std::to_string(idleSeconds) + " seconds");
    }
    throw;
  }
  if (sink.status() >= 400) {
    errorOut(ctx, "HTTP " + std::to_string(sink.status()) + ": " + sink.errorBody());
    return 1;
  }
  sink.finish();
  return sink.exitCode();
}

}  // namespace corvane
