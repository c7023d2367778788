#pragma once
// A local stand-in of the account backend (authentication, the REST view of
// the account's tables and the server functions) for development and tests.
// It binds 127.0.0.1 only, keeps its state in its own SQLite file, checks the
// public API key, signed access tokens with expiry, single-use refresh tokens
// and device keys, and records every request (secrets redacted) so tests can
// check what a client sent, and every presentation of a spent refresh token. Test switches: expire all tokens, inject faults
// (status, body, content type, delay), queue heartbeat directives.
//
// start() and stop() belong to the owning thread; every other member is safe
// from any thread while the server runs. Each request costs one SQLite
// transaction or a few under one mutex.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvane::standin {

struct AccountBackendOptions {
  std::string dbPath;  // the SQLite file of the state (created when missing)
  std::string apiKey;  // the public API key every auth and REST request must carry
  std::string jwtSecret;  // signing secret of access tokens; empty draws one at start
  std::int64_t accessTokenTtlSeconds = 3600;
  bool autoConfirmSignUps = false;  // sign-up answers with a session instead of a confirmation mail
  std::string googleEmail = "google.user@example.com";  // the account a Google sign-in lands in
};

// One injected fault: the next `times` requests whose method matches (empty:
// any) and whose path begins with `pathPrefix` wait `delayMs`, then get
// `status`/`body`/`contentType` instead of the real answer (status 0: only the
// delay, then the real answer). times < 0: every matching request.
// `held`: after the delay, the request also waits until releaseHeld() is
// called (a request in progress for exactly as long as the test needs).
// `after`: the request is carried out first, as it would be without the
// fault, and only then come the delay, the hold and the given answer: an
// answer lost (or late) after the backend recorded the request.
struct AccountBackendFault {
  std::string method;
  std::string pathPrefix;
  int status = 0;
  std::string body;
  std::string contentType = "application/json";
  int delayMs = 0;
  int times = 1;
  bool held = false;
  bool after = false;
  std::uint64_t heldUntilRelease = 0;  // set by addFault: the release it waits for
};

class AccountBackendServer {
 public:
  explicit AccountBackendServer(AccountBackendOptions options);
  ~AccountBackendServer();
  AccountBackendServer(const AccountBackendServer&) = delete;
  AccountBackendServer& operator=(const AccountBackendServer&) = delete;

  // Binds 127.0.0.1:<port> (0 picks a free port), starts serving on a thread
  // and returns the port. Throws std::runtime_error when the port is taken.
  int start(int port = 0);
  // Stops serving and waits for the serving thread; pending fault delays end early.
  void stop();
  // "http://127.0.0.1:<port>": the project root of the backend.
  std::string rootUrl() const;
  // The root followed by "/functions/v1".
  std::string functionsUrl() const { return rootUrl() + "/functions/v1"; }
  const std::string& apiKey() const;

  // The test switches, also reachable over HTTP under /__admin (loopback only,
  // guarded by the API key).
  std::string createUser(const std::string& email, const std::string& password, bool confirmed = true);
  void confirmUser(const std::string& email);
  void expireTokens();
  // The replies of POST /functions/v1/restore-assistant from now on, an
  // object of: "events" (list; a text is written exactly as given, an object
  // as "data: <json>" and a blank line), "line_end" ("\n", "\r\n" or "\r"
  // for every line end), "splits" (byte offsets where the output is cut into
  // separate writes), "status" and "body" (a refusal instead), "stall_ms"
  // (no byte at all for that long first), "tail_hex" (raw bytes written
  // after the events, for bodies that are not valid UTF-8).
  void scriptAssistant(const nlohmann::json& script);
  void addFault(const AccountBackendFault& fault);
  void clearFaults();
  // How many requests of held faults wait now.
  int heldRequests() const;
  // Lets every request of the held faults added before this call go, those
  // waiting now and those still to come; a held fault added later waits for
  // the next call.
  void releaseHeld();
  // The recorded requests, oldest first: objects with "seq", "method", "path",
  // "query" (raw), "content_type", "apikey", "auth", "token_id", "user_id",
  // "device_key", "prefer", "accept", "body" (JSON with secrets redacted, or
  // the raw text), "body_keys" (top-level keys in the order sent), "status", "fault".
  nlohmann::json requests() const;
  void clearRequests();
  // Queues a directive for the device's next heartbeat; returns its id.
  std::string queueDirective(const std::string& deviceId, const std::string& type, const nlohmann::json& payload);
  // The directive results that heartbeats brought back.
  nlohmann::json directiveResults() const;
  // Every refresh grant that presented a refresh token already spent (and was
  // refused), oldest first: {"user_id", "token_id" (a prefix of the token's
  // SHA-256), "issued_at", "presented_at"}. Empty while every client keeps to
  // single use.
  nlohmann::json spentRefreshTokens() const;
  // Mails the backend would have sent (confirmation, password reset, reports).
  nlohmann::json outbox() const;
  // The outcome of the next Google sign-ins: an account e-mail, or an error
  // code with an optional description (empty code: success).
  void setOAuthOutcome(const std::string& email, const std::string& error = "", const std::string& description = "");
  // Vault switches: the chunks' addresses are withheld (null) by backup-init,
  // chunk_urls and file-snapshot-restore from now on; or the next `count`
  // addresses handed out, whatever the chunk; one byte of a stored chunk
  // flipped (false when the vault lacks it); all switches off.
  void nullVaultAddresses(const std::vector<std::string>& hashes);
  void nullVaultAddressCount(int count);
  bool alterVaultChunk(const std::string& hash);
  void clearVaultSwitches();
  // The captcha switch: while `required`, password sign-in and sign-up accept
  // only a token the captcha page issued, unexpired and unused (else 400 with
  // a "msg"); `mode` is the page's ("manual", "auto", "fail", "never-ready",
  // "malformed"); tokens expire after `tokenTtlSeconds`.
  void setCaptcha(bool required, const std::string& mode = "manual", int tokenTtlSeconds = 120);
  // Every token presented to sign-in or sign-up, oldest first: {"token_id" (a
  // prefix of its SHA-256, "" when none came), "verdict" ("accepted",
  // "missing", "unknown", "spent", "expired")}.
  nlohmann::json captchaPresentations() const;
  // Runs a query on the state, for tests that look behind the API.
  nlohmann::json query(const std::string& sql, const nlohmann::json& params = nlohmann::json::array()) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::standin
