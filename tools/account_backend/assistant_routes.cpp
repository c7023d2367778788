// The restore assistant: POST /functions/v1/restore-assistant answers with
// server-sent events scripted by the test (POST /__admin/assistant or
// AccountBackendServer::scriptAssistant): the events themselves, the line
// ends, where the output is cut into separate network writes, a refusal, or
// a stall before the first byte. The request (its body included) is in the
// request log like any other; an expired token gets 401 before this runs.

#include "account_backend/backend_context.h"

namespace corvane::standin {

namespace {

// Every "\n" of the text as the scripted line end.
std::string withLineEnds(const std::string& text, const std::string& lineEnd) {
  if (lineEnd == "\n") return text;
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += lineEnd;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<Reply> handleAssistant(BackendContext& ctx, Call& call) {
  if (call.subpath != "/restore-assistant") return std::nullopt;
  if (call.method != "POST") return Reply::error(405, "error", "Method not allowed");
  json script;
  {
    std::lock_guard<std::mutex> lock(ctx.mu);
    script = ctx.assistantScript;
  }
  if (script.contains("status")) {
    return Reply{script.value("status", 500), textOr(script, "body"), "text/plain", {}};
  }
  const std::string lineEnd = textOr(script, "line_end", "\n");
  std::string output;
  for (const json& event : script.value("events", json::array())) {
    std::string text = event.is_string() ? event.get<std::string>() : "data: " + event.dump() + "\n\n";
    output += withLineEnds(text, lineEnd);
  }
  // Raw bytes after the events (hexadecimal), for bodies that are not valid UTF-8.
  const std::string hex = textOr(script, "tail_hex");
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) output += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  Reply reply{200, "", "text/event-stream", {{"Cache-Control", "no-cache"}}};
  reply.streamed = true;
  reply.stallMs = script.value("stall_ms", 0);
  reply.pieceDelayMs = script.value("piece_delay_ms", 40);
  std::size_t from = 0;
  for (const json& split : script.value("splits", json::array())) {
    const std::size_t at = std::min<std::size_t>(split.get<std::size_t>(), output.size());
    if (at <= from) continue;
    reply.pieces.push_back(output.substr(from, at - from));
    from = at;
  }
  reply.pieces.push_back(output.substr(from));
  return reply;
}

std::optional<Reply> handleAssistantAdmin(BackendContext& ctx, const std::string& method, const std::string& path,
                                          const json& body) {
  if (path != "/assistant" || method != "POST") return std::nullopt;
  std::lock_guard<std::mutex> lock(ctx.mu);
  ctx.assistantScript = body;
  return Reply::ofJson(200, json::object());
}

}  // namespace corvane::standin
