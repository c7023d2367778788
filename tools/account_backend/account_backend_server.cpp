#include "account_backend/account_backend_server.h"

#include <iostream>
#include <stdexcept>
#include <thread>

#include "account_backend/backend_context.h"

namespace corvane::standin {

namespace {

// Values that must never land in the request log in clear.
const char* const kSecretKeys[] = {"password", "refresh_token", "access_token", "code_verifier", "auth_code",
                                   "device_key"};

// Works in place and at any depth: a matching key has its whole value replaced, even an object or
// a list, so {"user":{"password":"x"}} becomes {"user":{"password":"[redacted]"}}. A null stays
// null, which lets the log show that the field came without a value.
void redact(json& value) {
  if (value.is_object()) {
    for (auto& [key, inner] : value.items()) {
      bool secret = false;
      for (const char* k : kSecretKeys) secret = secret || key == k;
      if (secret && !inner.is_null()) inner = "[redacted]";
      else redact(inner);
    }
  } else if (value.is_array()) {
    // Elements have no key to match, but objects inside the list may hold secret keys. Text,
    // numbers and other plain values take neither branch and stay as they are.
    for (auto& inner : value) redact(inner);
  }
}

// The start position 0 makes rfind try that one place only, so the rest of a long string is not
// searched.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Any other scheme, or another spelling of this one, gives "", which route treats as a request
// without a token.
std::string bearerOf(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  if (startsWith(h, "Bearer ")) return h.substr(7);
  return "";
}

// Cuts the undecoded target at the first question mark, so escapes stay as sent: "/a?x=%20" gives
// "x=%20".
std::string queryOf(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? "" : req.target.substr(q + 1);
}

}  // namespace

struct AccountBackendServer::Impl {
  explicit Impl(AccountBackendOptions options) : ctx(std::move(options)) {}
  BackendContext ctx;
  httplib::Server http;
  std::thread thread;
  int port = 0;

  void dispatch(AccountBackendServer& self, const httplib::Request& req, httplib::Response& res);
  Reply route(Call& call, json& record);
};

// Runs the checks in a fixed order (API key, token, device key) and then offers the call to the
// handlers of its prefix. A handler returns nullopt to pass the call on; any Reply, an error
// included, ends the search. The outcome of each check goes into record as it is made, so an early
// return leaves the later fields at the defaults dispatch gave them.
Reply AccountBackendServer::Impl::route(Call& call, json& record) {
  const auto& req = call.req;
  const std::string& path = call.path;
  // Vault and captcha paths are offered before the key check, so whatever is answered here is
  // logged with "apikey" still "absent", even if the header was sent.
  if (startsWith(path, "/storage/v1/vault/")) {
    if (auto r = handleVault(ctx, req)) return *r;
  }

  if (auto r = handleCaptcha(ctx, req.method, path)) return *r;

  bool isAuth = startsWith(path, "/auth/v1/");
  bool isRest = startsWith(path, "/rest/v1/");
  bool isFunction = startsWith(path, "/functions/v1/");
  // An unknown prefix gets its 404 before the key is looked at.
  if (!isAuth && !isRest && !isFunction) return Reply::error(404, "error", "Not found");

  std::string apikey = req.get_header_value("apikey");
  // Recorded for the exempt paths too, so a test can see what key a function call carried.
  record["apikey"] = apikey.empty() ? "absent" : (apikey == ctx.options.apiKey ? "valid" : "invalid");
  // The browser leg of the Google sign-in carries no key, as with the hosted service.
  bool keyExempt = isFunction || (isAuth && path == "/auth/v1/authorize");
  if (!keyExempt && apikey != ctx.options.apiKey) {
    return Reply::ofJson(401, {{"message", "Invalid API key"}, {"hint", "Double check your apikey header"}});
  }

  // A missing or bad token is not refused here, because auth paths such as sign-in must work
  // without one. The reason is kept in tokenError, and the REST and function branches answer 401
  // with it when userId is still empty.
  std::string token = bearerOf(req);
  std::string tokenError = "Missing authorization header";
  if (!token.empty()) {
    auto verified = ctx.signer.verify(token);
    record["auth"] = verified.ok ? "valid" : (verified.error == "JWT expired" ? "expired" : "invalid");
    if (verified.claims.is_object()) record["token_id"] = verified.claims.value("jti", "");
    if (verified.ok) {
      // The lock ends with this block. Handlers lock ctx.mu themselves, so holding it on the way
      // into them would deadlock.
      std::lock_guard<std::mutex> lock(ctx.mu);
      std::string sub = verified.claims.value("sub", "");
      // A well-signed token may name a user who no longer has a row. The record then says "valid",
      // yet the call goes on as signed out.
      if (ctx.db.queryOne("SELECT id FROM users WHERE id = ?", json::array({sub}))) {
        call.userId = sub;
        call.email = verified.claims.value("email", "");
        record["user_id"] = sub;
      } else {
        tokenError = "User not found";
      }
    } else {
      tokenError = verified.error;
    }
  }

  std::string deviceKey = req.get_header_value("X-Device-Key");
  bool deviceKeyBad = false;
  // A key can only be matched against the devices of a known user. Without one the record keeps
  // "unchecked".
  if (!deviceKey.empty() && !call.userId.empty()) {
    std::lock_guard<std::mutex> lock(ctx.mu);
    const std::string hash = sha256Hex(deviceKey);
    // The hash may match the device's own key_hash or a row in device_keys, hence the same value
    // bound twice. In both cases the device must be active and belong to this user.
    auto row = ctx.db.queryOne(
        "SELECT id FROM devices WHERE user_id = ? AND status = 'active' AND (key_hash = ? OR id IN "
        "(SELECT device_id FROM device_keys WHERE key_hash = ?))",
        json::array({call.userId, hash, hash}));
    if (row) call.deviceId = (*row)["id"].get<std::string>();
    // A bad key is only remembered here. Function calls are refused for it further down, while
    // auth and REST calls continue with an empty deviceId.
    deviceKeyBad = !row.has_value();
    record["device_key"] = row ? "valid" : "invalid";
  }

  if (isAuth) {
    // "/auth/v1" has 8 characters, so the slash after it stays: "/auth/v1/token" becomes "/token".
    // "/rest/v1" is just as long.
    call.subpath = path.substr(8);
    if (auto r = handleAuth(ctx, call)) return *r;
    return Reply::ofJson(404, {{"msg", "Not found"}, {"code", 404}});
  }
  if (isRest) {
    call.subpath = path.substr(8);
    if (call.userId.empty()) return Reply::ofJson(401, {{"code", "PGRST301"}, {"message", tokenError}});
    if (auto r = handleRest(ctx, call)) return *r;
    return Reply::ofJson(404, {{"code", "PGRST205"}, {"message", "Table not found"}});
  }
  // "/functions/v1" has 13 characters, so "/functions/v1/ai-asset-capture" becomes
  // "/ai-asset-capture", the form the handlers compare with.
  call.subpath = path.substr(13);
  if (call.userId.empty()) return Reply::error(401, "error", tokenError);
  if (deviceKeyBad) return Reply::error(403, "error", "Invalid device key");
  // Tried from left to right, so a handler must return nullopt for subpaths that are not its own,
  // or those after it are never asked.
  for (auto handler : {handleDevices, handleJobs, handleReports, handleSetSync, handleAiAssets, handleAssistant}) {
    if (auto r = handler(ctx, call)) return *r;
  }
  return Reply::error(404, "error", "Function not found");
}

void AccountBackendServer::Impl::dispatch(AccountBackendServer& self, const httplib::Request& req,
                                          httplib::Response& res) {
  // Admin calls leave before the fault lookup, so a fault that matches every path cannot block the
  // call that clears it.
  if (startsWith(req.path, "/__admin/")) {
    Reply r = handleAdmin(ctx, self, req);
    res.status = r.status;
    res.set_content(r.body, r.contentType);
    return;
  }

  // These are the values a request keeps when it is answered before route has checked the matching
  // part.
  json record = {{"method", req.method},  {"path", req.path},       {"query", queryOf(req)},
                 {"content_type", req.get_header_value("Content-Type")},
                 {"apikey", "absent"},     {"auth", "absent"},       {"token_id", nullptr},
                 {"user_id", nullptr},     {"device_key", req.has_header("X-Device-Key") ? "unchecked" : "absent"},
                 {"prefer", req.get_header_value("Prefer")},         {"accept", req.get_header_value("Accept")},
                 {"fault", false}};
  // With exceptions off, text that is not JSON comes back as discarded and is turned into null,
  // which is what the handlers then see as the body.
  json body = req.body.empty() ? json(nullptr) : json::parse(req.body, nullptr, false);
  if (body.is_discarded()) body = nullptr;
  // Key order as sent, for clients whose contract fixes it.
  auto ordered = nlohmann::ordered_json::parse(req.body, nullptr, false);
  // The plain json type sorts its keys: {"b":1,"a":2} would be read back as a, b. The ordered
  // parse yields ["b","a"].
  if (!req.body.empty() && ordered.is_object()) {
    json keys = json::array();
    for (const auto& item : ordered.items()) keys.push_back(item.key());
    record["body_keys"] = keys;
  }
  if (body.is_null()) {
    // A body that is not JSON is logged as text, cut to its first 4096 bytes.
    record["body"] = req.body.empty() ? json(nullptr) : json(req.body.substr(0, 4096));
  } else {
    // Redaction works on a copy, because route still needs the real password or token in body.
    json logged = body;
    redact(logged);
    record["body"] = logged;
  }

  std::optional<AccountBackendFault> fault;
  {
    // The lock covers only the lookup. Kept through the delay or hold below, it would stall other
    // requests and the switches that need it.
    std::lock_guard<std::mutex> lock(ctx.mu);
    fault = ctx.takeFault(req.method, req.path);
  }
  Reply reply;
  // Runs at most once per request. An exception from a handler becomes a 500 that is recorded and
  // sent like any other reply.
  const auto carryOut = [&] {
    Call call{req, req.method, req.path, "", body, "", "", ""};
    try {
      reply = route(call, record);
    } catch (const std::exception& e) {
      std::cerr << "AccountBackend: " << req.method << " " << req.path << " failed: " << e.what() << "\n";
      reply = Reply::error(500, "error", std::string("Internal error: ") + e.what());
    }
  };
  // A fault "after" the request: carried out as usual, its answer then late or lost.
  if (fault && fault->after) carryOut();
  // With status 503, delayMs 200 and after false, the request sleeps 200 ms and gets 503 without
  // reaching route. With after true, route runs first and its reply is then replaced. With status
  // 0 the real reply is kept and is merely late.
  if (fault && fault->delayMs > 0) ctx.sleepFor(fault->delayMs);
  if (fault && fault->held) ctx.waitForRelease(fault->heldUntilRelease);
  if (fault && fault->status != 0) {
    // The empty header list also drops headers that route's reply had set. "fault" turns true only
    // for a replaced answer, so a pure delay is logged as false.
    reply = Reply{fault->status, fault->body, fault->contentType, {}};
    record["fault"] = true;
  } else if (!fault || !fault->after) {
    carryOut();
  }
  // The row is written before the response goes out, so a client that has its answer can already
  // find the request in the log. A held request appears there only once it is let go.
  record["status"] = reply.status;
  {
    // Binary bodies (vault chunks) are not UTF-8: their bytes are logged replaced.
    std::lock_guard<std::mutex> lock(ctx.mu);
    // With its default handler dump would throw on bytes that are not UTF-8, and this call is
    // outside the try in carryOut.
    ctx.db.run("INSERT INTO requests(record) VALUES (?)", json::array({record.dump(-1, ' ', false, json::error_handler_t::replace)}));
  }
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (reply.streamed) {
    // httplib calls the provider after dispatch has returned, when the local reply is gone, so the
    // lambda shares ownership of it. Status and headers are read before the move.
    auto streamed = std::make_shared<Reply>(std::move(reply));
    res.set_chunked_content_provider(streamed->contentType, [this, streamed](std::size_t, httplib::DataSink& sink) {
      if (streamed->stallMs > 0) ctx.sleepFor(streamed->stallMs);
      for (std::size_t i = 0; i < streamed->pieces.size(); ++i) {
        if (i > 0 && streamed->pieceDelayMs > 0) ctx.sleepFor(streamed->pieceDelayMs);
        const std::string& piece = streamed->pieces[i];
        // In chunked coding a chunk of size zero ends the body, so an empty piece is skipped,
        // though its delay still passes. A failed write ends the stream.
        if (!piece.empty() && !sink.write(piece.data(), piece.size())) return false;
      }
      sink.done();
      return true;
    });
    return;
  }
  // A 204 without a body gets no content type; other empty replies still do.
  if (!reply.body.empty() || reply.status != 204) res.set_content(reply.body, reply.contentType);
}

AccountBackendServer::AccountBackendServer(AccountBackendOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  // One request per connection: stop() then never waits for a client's idle
  // kept-alive connection to time out.
  impl_->http.set_keep_alive_max_count(1);
  // The lambda keeps the address of this object, which stays valid because the class cannot be
  // copied or moved.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->dispatch(*this, req, res); };
  impl_->http.Get(".*", handler);
  impl_->http.Post(".*", handler);
  impl_->http.Put(".*", handler);
  impl_->http.Patch(".*", handler);
  impl_->http.Delete(".*", handler);
}

// Destroying a std::thread that is still joinable terminates the process, so the join in stop()
// must come first.
AccountBackendServer::~AccountBackendServer() { stop(); }

int AccountBackendServer::start(int port) {
  if (impl_->thread.joinable()) throw std::runtime_error("AccountBackend: already started");
  // Both ways of binding are brought to one result: the port, or a value that is not positive on
  // failure. Binding happens on the caller's thread, so the failure can be thrown from here.
  int bound = port == 0 ? impl_->http.bind_to_any_port("127.0.0.1")
                        : (impl_->http.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) throw std::runtime_error("AccountBackend: cannot bind 127.0.0.1:" + std::to_string(port));
  impl_->port = bound;
  // Set before the serving thread exists, so handlers and rootUrl() can read it without a lock.
  impl_->ctx.rootUrl = "http://127.0.0.1:" + std::to_string(bound);
  impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
  // stop() before the accept loop runs would be lost; wait until it runs.
  while (!impl_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

// Does nothing when no thread is running, so calling it twice is fine. Sleepers are woken first
// because the join waits for requests in progress, and a delayed one would hold it up.
void AccountBackendServer::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->ctx.wakeSleepers();
  impl_->http.stop();
  impl_->thread.join();
}

void AccountBackendServer::setCaptcha(bool required, const std::string& mode, int tokenTtlSeconds) {
  std::lock_guard<std::mutex> lock(impl_->ctx.mu);
  impl_->ctx.captchaRequired = required;
  // The mode is written into the page's script: only the known words pass.
  const bool known = mode == "manual" || mode == "auto" || mode == "fail" || mode == "never-ready" || mode == "malformed";
  impl_->ctx.captchaMode = known ? mode : "manual";
  impl_->ctx.captchaTtlSeconds = tokenTtlSeconds;
}

nlohmann::json AccountBackendServer::captchaPresentations() const {
  std::lock_guard<std::mutex> lock(impl_->ctx.mu);
  return impl_->ctx.captchaPresented;
}

std::string AccountBackendServer::rootUrl() const { return impl_->ctx.rootUrl; }
const std::string& AccountBackendServer::apiKey() const { return impl_->ctx.options.apiKey; }

std::string AccountBackendServer::createUser(const std::string& email, const std::string& password, bool confirmed) {
  std::lock_guard<std::mutex> lock(impl_->ctx.mu);
  return impl_->ctx.createUser(email, password, confirmed, json::object());
}

void AccountBackendServer::confirmUser(const std::string& email) {
  std::lock_guard<std::mutex> lock(impl_->ctx.mu);
  impl_->ctx.db.run("UPDATE users SET confirmed = 1 WHERE email = ?", json::array({email}));
}

// The signer is used without ctx.mu, here as in route.
void AccountBackendServer::expireTokens() { impl_->ctx.signer.expireAll(); }

void AccountBackendServer::scriptAssistant(const nlohmann::json& script) {
  std::lock_guard<std::mutex> lock(impl_->ctx.mu);
  impl_->ctx.assistantScript = script;
}

void AccountBackendServer::addFault(const AccountBackendFault& fault) {
  AccountBackendFault added = fault;
  // Stamped on every fault, held or not; dispatch passes the number to waitForRelease only for
  // held ones.
  added.heldUntilRelease = impl_->ctx.nextRelease();
  std::lock_guard<std::mutex> lock(impl_->ctx.mu);
  impl_->ctx.faults.push_back(added);
}

int AccountBackendServer::heldRequests() const { return impl_->ctx.heldNow(); }

void AccountBackendServer::releaseHeld() { impl_->ctx.release(); }

void AccountBackendServer::clearFaults() {
  std::lock_guard<std::mutex> lock(impl_->ctx.mu);
  impl_->ctx.faults.clear();
}

nlohmann::json AccountBackendServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->ctx.mu);
  json out = json::array();
  for (const auto& row : impl_->ctx.db.query("SELECT seq, record FROM requests ORDER BY seq")) {
    json r = json::parse(row["record"].get<std::string>());
    // The sequence number lives in its own column, not in the stored text, so it is added to each
    // object here.
    r["seq"] = row["seq"];
    out.push_back(std::move(r));
  }
  return out;
}

void AccountBackendServer::clearRequests() {
  std::lock_guard<std::mutex> lock(impl_->ctx.mu);
  impl_->ctx.db.run("DELETE FROM requests");
}

std::string AccountBackendServer::queueDirective(const std::string& deviceId, const std::string& type,
                                                 const nlohmann::json& payload) {
  std::lock_guard<std::mutex> lock(impl_->ctx.mu);
  std::string id = randomUuid();
  impl_->ctx.db.run("INSERT INTO directives(id, device_id, directive_type, payload, created_at) VALUES (?,?,?,?,?)",
                    json::array({id, deviceId, type, payload.dump(), impl_->ctx.nextStamp()}));
  return id;
}

nlohmann::json AccountBackendServer::directiveResults() const {
  std::lock_guard<std::mutex> lock(impl_->ctx.mu);
  json out = json::array();
  for (const auto& row : impl_->ctx.db.query(
           "SELECT id, device_id, directive_type, state, result FROM directives WHERE result IS NOT NULL "
           "ORDER BY created_at")) {
    json r = row;
    // The column holds JSON as text; parsing it saves callers from getting a quoted string.
    r["result"] = parseJsonText(row["result"], nullptr);
    out.push_back(std::move(r));
  }
  return out;
}

nlohmann::json AccountBackendServer::spentRefreshTokens() const {
  std::lock_guard<std::mutex> lock(impl_->ctx.mu);
  return impl_->ctx.db.query("SELECT user_id, token_id, issued_at, presented_at FROM spent_refresh_tokens ORDER BY seq");
}

nlohmann::json AccountBackendServer::outbox() const {
  std::lock_guard<std::mutex> lock(impl_->ctx.mu);
  return impl_->ctx.db.query("SELECT kind, recipient, subject, created_at FROM outbox ORDER BY seq");
}

// All three values change under one lock, and a call with only an e-mail clears an earlier error.
void AccountBackendServer::setOAuthOutcome(const std::string& email, const std::string& error,
                                           const std::string& description) {
  std::lock_guard<std::mutex> lock(impl_->ctx.mu);
  impl_->ctx.oauthEmail = email;
  impl_->ctx.oauthError = error;
  impl_->ctx.oauthErrorDescription = description;
}

void AccountBackendServer::nullVaultAddresses(const std::vector<std::string>& hashes) {
  std::lock_guard<std::mutex> lock(impl_->ctx.mu);
  setVaultNullHashes(impl_->ctx, hashes);
}

void AccountBackendServer::nullVaultAddressCount(int count) {
  std::lock_guard<std::mutex> lock(impl_->ctx.mu);
  setVaultNullCount(impl_->ctx, count);
}

bool AccountBackendServer::alterVaultChunk(const std::string& hash) {
  std::lock_guard<std::mutex> lock(impl_->ctx.mu);
  // The qualified name is needed: inside the class the plain one finds this member and hides the
  // function of the namespace.
  return corvane::standin::alterVaultChunk(impl_->ctx, hash);
}

void AccountBackendServer::clearVaultSwitches() {
  std::lock_guard<std::mutex> lock(impl_->ctx.mu);
  corvane::standin::clearVaultSwitches(impl_->ctx);
}

nlohmann::json AccountBackendServer::query(const std::string& sql, const nlohmann::json& params) const {
  std::lock_guard<std::mutex> lock(impl_->ctx.mu);
  return impl_->ctx.db.query(sql, params);
}

}  // namespace corvane::standin
