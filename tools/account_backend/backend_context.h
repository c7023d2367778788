#pragma once
// What every route of the stand-in shares: the options, the SQLite state, the
// token signer, the fault rules and the clock of change stamps. Routes take
// the context's mutex for all database work; fault delays and the network
// stay outside it.

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account_backend/account_backend_server.h"
#include "account_backend/standin_db.h"
#include "account_backend/token_signer.h"

namespace corvane::standin {

using nlohmann::json;

struct Reply {
  Reply() = default;
  Reply(int status_, std::string body_, std::string contentType_,
        std::vector<std::pair<std::string, std::string>> headers_)
      : status(status_), body(std::move(body_)), contentType(std::move(contentType_)), headers(std::move(headers_)) {}

  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // A streamed reply (chunked): after `stallMs` without a byte, each piece is
  // one separate write, `pieceDelayMs` apart, so a client sees them arrive apart.
  bool streamed = false;
  std::vector<std::string> pieces;
  int stallMs = 0;
  int pieceDelayMs = 0;

  static Reply ofJson(int status, const json& value) { return Reply{status, value.dump(), "application/json", {}}; }
  // {"<key>": text}: the error shape each part of the backend uses ("error"
  // for functions, "msg"/"error_description" for auth, "message" for REST).
  static Reply error(int status, const std::string& key, const std::string& text) {
    return ofJson(status, json{{key, text}});
  }
};

// One request after authentication, as the routes see it.
struct Call {
  const httplib::Request& req;
  std::string method;
  std::string path;     // full path without the query
  std::string subpath;  // path below the service prefix ("/devices/x")
  json body;            // parsed body, null when absent or not JSON
  std::string userId;   // from a valid bearer token
  std::string email;
  std::string deviceId;  // device whose key came in X-Device-Key, when valid
  std::string param(const std::string& key) const { return req.has_param(key) ? req.get_param_value(key) : ""; }
  bool hasParam(const std::string& key) const { return req.has_param(key); }
};

class BackendContext {
 public:
  explicit BackendContext(AccountBackendOptions options);

  AccountBackendOptions options;
  StandinDb db;
  TokenSigner signer;
  std::mutex mu;
  std::string rootUrl;  // set once the port is known

  // A UTC ISO-8601 time with microseconds, strictly later than every stamp
  // handed out before, so "changed since" cursors never miss a row.
  std::string nextStamp();
  // The current time as a stamp that later stamps exceed.
  std::string cursorStamp();

  // Issues an access token and a single-use refresh token for a user.
  json issueSession(const std::string& userId, const std::string& email);
  std::string createUser(const std::string& email, const std::string& password, bool confirmed, const json& data);
  std::string signChunkUrl(const std::string& method, const std::string& hash, const std::string& userId);
  bool checkChunkSignature(const std::string& method, const std::string& hash, const std::string& userId,
                           const std::string& expires, const std::string& signature) const;
  json publicDevice(const json& row) const;

  // Fault rules and the interruptible delay.
  std::optional<AccountBackendFault> takeFault(const std::string& method, const std::string& path);
  std::vector<AccountBackendFault> faults;
  void sleepFor(int ms);
  void wakeSleepers();
  // The gate of held faults: a held request waits until release number
  // `release` has been given (or the server stops).
  std::uint64_t nextRelease();
  void waitForRelease(std::uint64_t release);
  void release();
  int heldNow();

  // Vault switches (vault_routes.cpp): chunks whose addresses are withheld,
  // and how many of the next addresses are withheld whatever the chunk.
  std::set<std::string> vaultNullHashes;
  int vaultNullCount = 0;

  // What the next restore-assistant replies look like (see assistant_routes.cpp).
  json assistantScript = json::object();

  // The captcha (captcha_routes.cpp): whether sign-in and sign-up demand a
  // token, the page's mode ("manual", "auto", "fail", "never-ready",
  // "malformed"), the tokens' lifetime, the tokens issued (by the SHA-256 of
  // the token) and every presentation, in order.
  struct CaptchaToken {
    std::int64_t expiresAtMs = 0;
    bool used = false;
  };
  bool captchaRequired = false;
  std::string captchaMode = "manual";
  int captchaTtlSeconds = 120;
  std::map<std::string, CaptchaToken> captchaTokens;
  json captchaPresented = json::array();

  // OAuth outcome for the next authorisations.
  std::string oauthEmail;
  std::string oauthError;
  std::string oauthErrorDescription;

 private:
  std::int64_t lastStampMicros_ = 0;
  std::mutex sleepMu_;
  std::condition_variable sleepCv_;
  bool stopping_ = false;
  std::uint64_t releases_ = 0;  // guarded by sleepMu_
  int heldNow_ = 0;             // guarded by sleepMu_
};

// Route families. Each returns nullopt when the path is not one of its own.
std::optional<Reply> handleAuth(BackendContext& ctx, Call& call);
std::optional<Reply> handleRest(BackendContext& ctx, Call& call);
std::optional<Reply> handleDevices(BackendContext& ctx, Call& call);
std::optional<Reply> handleJobs(BackendContext& ctx, Call& call);
std::optional<Reply> handleReports(BackendContext& ctx, Call& call);
std::optional<Reply> handleSetSync(BackendContext& ctx, Call& call);
std::optional<Reply> handleAiAssets(BackendContext& ctx, Call& call);
std::optional<Reply> handleAssistant(BackendContext& ctx, Call& call);
// The admin switch of the assistant: POST /__admin/assistant.
std::optional<Reply> handleAssistantAdmin(BackendContext& ctx, const std::string& method, const std::string& path,
                                          const json& body);
std::optional<Reply> handleVault(BackendContext& ctx, const httplib::Request& req);
Reply handleAdmin(BackendContext& ctx, AccountBackendServer& server, const httplib::Request& req);
// The captcha page and its token issuer (no API key, as on the web site).
std::optional<Reply> handleCaptcha(BackendContext& ctx, const std::string& method, const std::string& path);
// Records the token a sign-in or sign-up presented and spends it; answers the
// refusal's message while the switch is on and the token is missing, unknown,
// spent or expired. Caller holds ctx.mu.
std::optional<std::string> checkCaptchaToken(BackendContext& ctx, const json& body);

// The vault (vault_routes.cpp). Callers hold ctx.mu, except handleVaultAdmin,
// which takes it. vaultAddress: a signed address, or null when a switch
// withholds it. grantChunkUploads: upload addresses for the chunks of one
// backup-init entry (an error reply for a malformed list).
json vaultAddress(BackendContext& ctx, const std::string& method, const std::string& hash, const std::string& userId);
// The account's own copy of a chunk: whether it is there, its bytes, storing it.
bool vaultHas(BackendContext& ctx, const std::string& userId, const std::string& hash);
std::optional<std::string> vaultGet(BackendContext& ctx, const std::string& userId, const std::string& hash);
void vaultPut(BackendContext& ctx, const std::string& userId, const std::string& hash, const std::string& bytes);
std::optional<Reply> grantChunkUploads(BackendContext& ctx, const json& chunkHashes, const std::string& userId,
                                       json& urls, json& existing, std::set<std::string>& seen);
void setVaultNullHashes(BackendContext& ctx, const std::vector<std::string>& hashes);
void setVaultNullCount(BackendContext& ctx, int count);
bool alterVaultChunk(BackendContext& ctx, const std::string& hash);
void clearVaultSwitches(BackendContext& ctx);
std::optional<Reply> handleVaultAdmin(BackendContext& ctx, const std::string& method, const std::string& path,
                                      const json& body);

// Small helpers shared by the routes.
bool isText(const json& body, const char* key);
std::string textOr(const json& body, const char* key, const std::string& fallback = "");
std::string urlEncode(const std::string& text);
bool isUuid(const std::string& text);
json parseJsonText(const json& value, const json& fallback);

}  // namespace corvane::standin
