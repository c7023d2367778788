// Test switches over HTTP (/__admin/...), for tests and demos that run the
// stand-in as a separate process. Loopback callers with the API key only.
// These requests are not recorded.

#include "account_backend/backend_context.h"

namespace corvane::standin {

// Takes no lock of its own, because server methods such as createUser and addFault lock ctx.mu and
// would deadlock if it were already held. The first matching path and method wins.
Reply handleAdmin(BackendContext& ctx, AccountBackendServer& server, const httplib::Request& req) {
  bool loopback = req.remote_addr.rfind("127.", 0) == 0 || req.remote_addr == "::1";
  if (!loopback || req.get_header_value("apikey") != ctx.options.apiKey) {
    return Reply::error(403, "error", "admin endpoints need a loopback caller and the API key");
  }
  // An empty body counts as {}, so switches without fields need none. Broken JSON is discarded
  // rather than thrown and, like a list or a number, fails the object test below.
  json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
  if (!body.is_object()) return Reply::error(400, "error", "Invalid JSON body");
  // "/__admin" has 8 characters, so "/__admin/users" becomes "/users". dispatch sends only paths
  // with that prefix, so the cut is in range.
  const std::string p = req.path.substr(8);
  const std::string& m = req.method;

  if (auto r = handleVaultAdmin(ctx, m, p, body)) return *r;
  if (m == "POST" && p == "/users") {
    std::string id = server.createUser(textOr(body, "email"), textOr(body, "password"), body.value("confirmed", true));
    return Reply::ofJson(200, {{"id", id}});
  }
  if (m == "POST" && p == "/confirm") {
    server.confirmUser(textOr(body, "email"));
    return Reply::ofJson(200, json::object());
  }
  if (m == "POST" && p == "/expire-tokens") {
    server.expireTokens();
    return Reply::ofJson(200, json::object());
  }
  if (p == "/faults" && m == "DELETE") {
    server.clearFaults();
    return Reply::ofJson(200, json::object());
  }
  if (p == "/faults" && m == "POST") {
    // Omitted fields match any method and path, once, with no change to the answer.
    // {"path":"/rest/v1/","status":503,"times":2} gives the next two REST requests a 503. held is
    // not read from the body and stays false.
    AccountBackendFault f;
    f.method = textOr(body, "method");
    f.pathPrefix = textOr(body, "path");
    f.status = body.value("status", 0);
    f.body = textOr(body, "body");
    f.contentType = textOr(body, "content_type", "application/json");
    f.delayMs = body.value("delay_ms", 0);
    f.times = body.value("times", 1);
    f.after = body.value("after", false);
    server.addFault(f);
    return Reply::ofJson(200, json::object());
  }
  if (auto r = handleAssistantAdmin(ctx, m, p, body)) return *r;
  if (p == "/captcha" && m == "POST") {
    server.setCaptcha(body.value("required", false), textOr(body, "mode", "manual"), body.value("ttl_seconds", 120));
    return Reply::ofJson(200, json::object());
  }
  if (p == "/captcha" && m == "GET") return Reply::ofJson(200, server.captchaPresentations());
  if (p == "/requests" && m == "GET") return Reply::ofJson(200, server.requests());
  if (p == "/requests" && m == "DELETE") {
    server.clearRequests();
    return Reply::ofJson(200, json::object());
  }
  if (p == "/directives" && m == "POST") {
    std::string id = server.queueDirective(textOr(body, "device_id"), textOr(body, "directive_type"),
                                           body.value("payload", json::object()));
    return Reply::ofJson(200, {{"id", id}});
  }
  if (p == "/directive-results" && m == "GET") return Reply::ofJson(200, server.directiveResults());
  if (p == "/outbox" && m == "GET") return Reply::ofJson(200, server.outbox());
  if (p == "/spent-refresh-tokens" && m == "GET") return Reply::ofJson(200, server.spentRefreshTokens());
  if (p == "/oauth" && m == "POST") {
    // An omitted e-mail falls back to the configured account and an omitted error to "", so an
    // empty body restores the successful sign-in.
    server.setOAuthOutcome(textOr(body, "email", ctx.options.googleEmail), textOr(body, "error"),
                           textOr(body, "error_description"));
    return Reply::ofJson(200, json::object());
  }
  return Reply::error(404, "error", "Unknown admin endpoint");
}

}  // namespace corvane::standin
