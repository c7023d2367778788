/*
 * Sends JSON calls to the backend's functions with the current access token and device key, and
 * turns replies into JSON or typed exceptions. A call goes through buildRequest, then
 * sendWithRenewals, which repeats sendOnce after a 401 once refreshAccessTokenSafely has obtained
 * another token, and ends in handleResponse; streamed replies go to the caller's sink instead.
 * Tokens, device key, the refresh in flight and the signalled flag are shared between threads
 * under mu_. The lock is released before network traffic and callbacks, so a callback may call the
 * setters.
 */
#include "api/backup_api_client.h"

#include <algorithm>
#include <iostream>

#include "api/reply_body.h"
#include "api/supabase_auth.h"
#include "common/bounded_json.h"
#include "common/visible_text.h"
#include "platform/interrupt_shield.h"
#include "net/curl_http_transport.h"

namespace corvane {

namespace {
// Folded to one line because the text can include server replies and exception messages.
void logLine(const std::string& line) { std::cerr << "BackupApiClient: " << oneLineText(line) << std::endl; }

std::string lowered(std::string text) {
  // The cast to unsigned char matters: tolower is undefined for negative char values, which bytes
  // above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}
}  // namespace

// Decides from the wording, so all conditions must hold: status 403, an error document made by the
// service, the word "device", and one of the listed phrases. "Unknown device" matches; "device
// quota reached" does not and stays an ordinary ApiException. The phrases must be lower case,
// since they are compared with lowered text.
bool isDeviceNotRegisteredAnswer(const ApiException& e) {
  if (e.statusCode() != 403 || !e.serviceDocument()) return false;
  const std::string text = lowered(e.error());
  if (text.find("device") == std::string::npos) return false;
  for (const char* words : {"invalid device key", "not registered", "unknown device", "device not found", "revoked",
                            "removed", "deleted", "deactivated"}) {
    if (text.find(words) != std::string::npos) return true;
  }
  return false;
}

BackupApiClient::BackupApiClient(BackupApiClientOptions options) : options_(std::move(options)) {
  if (!options_.transport) options_.transport = std::make_shared<CurlHttpTransport>();
}

std::unique_ptr<BackupApiClient> BackupApiClient::forEndpoint(const BackendEndpoint& endpoint,
                                                              BackupApiClientOptions callbacks) {
  // Created here rather than left to the constructor, so that the token refresher and the client
  // use the same transport.
  if (!callbacks.transport) callbacks.transport = std::make_shared<CurlHttpTransport>();
  callbacks.baseUrl = endpoint.functionsUrl();
  callbacks.timeout = endpoint.timeout;
  callbacks.connectTimeout = endpoint.connectTimeout;
  auto auth = std::make_shared<SupabaseAuth>(endpoint, callbacks.transport);
  // The lambda shares ownership of the auth object, which keeps it alive as long as the client's
  // options. Base URL, timeouts and refresher set by the caller are overwritten here.
  callbacks.refresher = [auth](const std::string& refreshToken) { return auth->refreshToken(refreshToken); };
  return std::make_unique<BackupApiClient>(std::move(callbacks));
}

void BackupApiClient::setAuth(const std::string& accessToken, const std::optional<std::string>& refreshToken) {
  std::lock_guard<std::mutex> lock(mu_);
  accessToken_ = accessToken;
  // Without a refresh token the one already held stays, so this cannot be used to clear it.
  if (refreshToken) refreshToken_ = refreshToken;
  // A new sign-in arms the sign-in-lost callback again.
  unauthorizedSignalled_ = false;
}

void BackupApiClient::setDeviceKey(const std::optional<std::string>& deviceKey) {
  std::lock_guard<std::mutex> lock(mu_);
  // Unlike the refresh token above, nullopt clears the key, and later requests go out without it.
  deviceKey_ = deviceKey;
}

std::optional<std::string> BackupApiClient::accessToken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accessToken_;
}

std::optional<std::string> BackupApiClient::refreshToken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refreshToken_;
}

std::optional<std::string> BackupApiClient::deviceKey() const {
  std::lock_guard<std::mutex> lock(mu_);
  return deviceKey_;
}

Json BackupApiClient::get(const std::string& p) { return send("GET", p, std::nullopt); }
Json BackupApiClient::post(const std::string& p, const Json& body) { return send("POST", p, body); }
Json BackupApiClient::patch(const std::string& p, const Json& body) { return send("PATCH", p, body); }
Json BackupApiClient::del(const std::string& p) { return send("DELETE", p, std::nullopt); }

// Leaves out the token and the device key on purpose: the result is reused for every resend, and
// those two may change in between.
HttpRequest BackupApiClient::buildRequest(const std::string& method, const std::string& pathAndQuery,
                                          const std::optional<Json>& body, const HttpHeaders& extraHeaders) const {
  HttpHeaders headers;
  if (!body) headers.emplace_back("Content-Type", "application/json");
  headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
  return jsonRequest(method, options_.baseUrl + pathAndQuery, std::move(headers), body, options_.timeout,
                     options_.connectTimeout);
}

// Takes the request by value, so the headers added here stay on this copy and do not pile up over
// resends. It reports the token and key it really used: the renewal compares the token with the
// current one, and send passes the key to its callback.
HttpResponse BackupApiClient::sendOnce(HttpRequest request, std::optional<std::string>& tokenUsed,
                                       std::optional<std::string>* deviceKeyUsed, bool withDeviceKey) {
  // Headers are added for each send, so a resend carries the current token.
  {
    std::lock_guard<std::mutex> lock(mu_);
    tokenUsed = accessToken_;
    if (accessToken_ && !accessToken_->empty()) request.headers.emplace_back("Authorization", "Bearer " + *accessToken_);
    const bool keySent = withDeviceKey && deviceKey_ && !deviceKey_->empty();
    if (keySent) request.headers.emplace_back("X-Device-Key", *deviceKey_);
    // Nullopt when no key went out, so a later refusal is not blamed on a key the server never
    // saw.
    if (deviceKeyUsed) *deviceKeyUsed = keySent ? deviceKey_ : std::nullopt;
  }
  try {
    return options_.transport->send(request);
  } catch (const ServiceUnavailableError&) {
    // Already the type callers handle, so it passes on unchanged.
    throw;
  } catch (const TransportError& e) {
    std::string detail = e.what();
    // Strips the 15-character prefix, so "HttpTransport: timed out" becomes "timed out".
    if (detail.rfind("HttpTransport: ", 0) == 0) detail.erase(0, 15);
    throw ServiceUnavailableError(e.kind(), detail);
  }
}

// Returns any status other than 401 as it is, and sends at most kMaxRenewals + 1 times. A lasting
// 401 ends in one of two ways: ServiceUnavailableError if the renewal could not be decided, which
// keeps the sign-in, or SignInExpiredError after the sign-in-lost signal.
int BackupApiClient::sendWithRenewals(const std::function<int(std::optional<std::string>& tokenUsed)>& sendOne) {
  std::optional<std::string> tokenUsed;
  int status = sendOne(tokenUsed);
  // A renewal may hand over a token that another process stored a while ago
  // and that has expired since; it then earns another renewal, which now
  // refreshes for real. Only a renewal that fails (a refused refresh token)
  // or a 401 after a few fresh tokens loses the sign-in.
  RenewalResult renewal{Renewal::renewed, "", TransportError::Kind::other};
  for (int n = 0; status == 401 && n < kMaxRenewals; ++n) {
    renewal = refreshAccessTokenSafely(tokenUsed);
    if (renewal.outcome != Renewal::renewed) break;
    status = sendOne(tokenUsed);
  }
  if (status != 401) return status;
  if (renewal.outcome == Renewal::unavailable) {
    // The service could not say whether the sign-in is still good: the call
    // fails, the sign-in stays for the next try.
    throw ServiceUnavailableError(renewal.kind, "the sign-in could not be renewed: " + renewal.reason);
  }
  // The reason is empty when every renewal succeeded and the server still answered 401; there is
  // nothing to log then.
  if (!renewal.reason.empty()) logLine("the sign-in was not renewed: " + renewal.reason);
  signalUnauthorized();
  throw SignInExpiredError();
}

Json BackupApiClient::send(const std::string& method, const std::string& pathAndQuery, const std::optional<Json>& body,
                           const HttpHeaders& extraHeaders, bool withDeviceKey) {
  const HttpRequest request = buildRequest(method, pathAndQuery, body, extraHeaders);
  HttpResponse response;
  std::optional<std::string> deviceKeyUsed;
  try {
    // Each attempt overwrites the response and the key used, so both belong to the last send
    // afterwards, including the refusal logged below.
    sendWithRenewals([&](std::optional<std::string>& tokenUsed) {
      response = sendOnce(request, tokenUsed, &deviceKeyUsed, withDeviceKey);
      return response.status;
    });
  } catch (const SignInExpiredError&) {
    logLine(method + " " + redactedUrl(pathAndQuery) + " refused: " + shownServerText(replyText(response), 300));
    throw;
  }
  try {
    return handleResponse(response);
  } catch (const ApiException& e) {
    // With no key sent, or with any other error, the original exception goes on with its status
    // and text.
    if (!deviceKeyUsed || !isDeviceNotRegisteredAnswer(e)) throw;
    logLine(method + " " + redactedUrl(pathAndQuery) + " refused: this device is not registered with the account (" +
            e.error() + ")");
    if (options_.onDeviceNotRegistered) {
      try {
        // Gets the key that was refused, not the one held now, since another thread may have set a
        // new key in the meantime. A failing callback is logged and must not hide the exception
        // thrown below.
        options_.onDeviceNotRegistered(*deviceKeyUsed);
      } catch (const std::exception& callbackError) {
        logLine(std::string("device-not-registered callback failed: ") + callbackError.what());
      }
    }
    throw DeviceNotRegisteredError();
  }
}

namespace {

// Hands every reply but a 401 to the caller's sink; a 401's body is kept
// (capped) only for the log.
class RenewalGate : public HttpBodySink {
 public:
  explicit RenewalGate(HttpBodySink& inner) : inner_(inner) {}
  void begin(int status, const HttpHeaders& headers) override {
    // Remembered because write has to know where the bytes belong; a 401 never reaches the
    // caller's sink, which therefore sees only the final reply.
    status_ = status;
    if (status != 401) inner_.begin(status, headers);
  }
  bool write(const std::uint8_t* data, std::size_t size) override {
    if (status_ != 401) return inner_.write(data, size);
    // The inner min keeps the unsigned subtraction from wrapping. With a cap of 100 and 90 bytes
    // held, a block of 30 adds 10, and the false returned below says that no more is wanted.
    refusal_.append(reinterpret_cast<const char*>(data), std::min(size, kServerTextShown - std::min(kServerTextShown, refusal_.size())));
    return refusal_.size() < kServerTextShown;
  }
  int status() const { return status_; }
  const std::string& refusal() const { return refusal_; }

 private:
  HttpBodySink& inner_;
  int status_ = 0;
  std::string refusal_;
};

}  // namespace

int BackupApiClient::postStream(const std::string& pathAndQuery, const Json& body, HttpBodySink& sink,
                                std::chrono::milliseconds stallTimeout, const HttpHeaders& extraHeaders) {
  HttpRequest request = buildRequest("POST", pathAndQuery, body, extraHeaders);
  // Zero replaces the overall timeout set by buildRequest, since a stream may run long; the
  // caller's stall limit is set beside it.
  request.timeout = std::chrono::milliseconds(0);
  request.stallTimeout = stallTimeout;
  std::string refusal;
  try {
    return sendWithRenewals([&](std::optional<std::string>& tokenUsed) {
      // A new gate for each attempt, so the status and refusal text of an earlier 401 do not carry
      // over.
      RenewalGate gate(sink);
      HttpRequest attempt = request;
      attempt.bodySink = &gate;
      sendOnce(std::move(attempt), tokenUsed);
      refusal = gate.refusal();
      // The status comes from the gate, which heard it in begin, and it drives the renewal loop.
      // Statuses of 400 and above other than 401 are returned to the caller, not thrown.
      return gate.status();
    });
  } catch (const SignInExpiredError&) {
    logLine("POST " + redactedUrl(pathAndQuery) + " refused: " + shownServerText(refusal, 300));
    throw;
  }
}

// Sends once, with no renewal: a 401 surfaces as an ApiException and the sign-in-lost callback is
// not called.
Json BackupApiClient::sendDirect(const std::string& method, const std::string& pathAndQuery) {
  std::optional<std::string> tokenUsed;
  return handleResponse(sendOnce(buildRequest(method, pathAndQuery, std::nullopt, {}), tokenUsed));
}

// Lets one thread refresh while the others wait for its result, because a refresh token may be
// good for one use only. The first caller publishes a future under the lock and does the work;
// later callers copy that future and block on it outside the lock.
BackupApiClient::RenewalResult BackupApiClient::refreshAccessTokenSafely(const std::optional<std::string>& tokenUsed) {
  std::promise<RenewalResult> mine;
  std::shared_future<RenewalResult> waitOn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Another call refreshed after this request went out: resend with its token.
    if (accessToken_ && !accessToken_->empty() && accessToken_ != tokenUsed) return {Renewal::renewed, "", TransportError::Kind::other};
    if (inFlightRefresh_.valid()) {
      waitOn = inFlightRefresh_;
    } else {
      // Checked before the future is published, so this early return leaves no waiter behind.
      if (!refreshToken_ && !options_.readStoredTokens) return {Renewal::refused, "no refresh token is stored", TransportError::Kind::other};
      inFlightRefresh_ = mine.get_future().share();
    }
  }
  if (waitOn.valid()) {
    RenewalResult shared = waitOn.get();
    std::lock_guard<std::mutex> lock(mu_);
    // A waiter resends with the token held now; if there is none, a resend would be pointless.
    if (shared.outcome == Renewal::renewed && !accessToken_.has_value()) shared.outcome = Renewal::refused;
    return shared;
  }
  RenewalResult outcome;
  try {
    outcome = runRefresh(tokenUsed);
  } catch (const std::exception& e) {
    // Caught so that set_value below is still reached; otherwise waiters would get a broken
    // promise and later calls would find the old future.
    logLine(std::string("token refresh failed: ") + e.what());
    outcome.reason = e.what();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared before the result is handed out, so a later 401 starts a new refresh instead of
    // reading this result. Waiters hold their own copy of the future and still get it.
    inFlightRefresh_ = {};
  }
  mine.set_value(outcome);
  return outcome;
}

// Tries the stored tokens first and asks the server only if they are no newer. If tokenUsed is A
// and the store holds B, B is adopted without a request; if the store also holds A, a refresh
// follows, preferring the stored refresh token over the one in memory.
BackupApiClient::RenewalResult BackupApiClient::runRefresh(const std::optional<std::string>& tokenUsed) {
  std::optional<std::string> refresh;
  {
    std::lock_guard<std::mutex> lock(mu_);
    refresh = refreshToken_;
  }
  if (options_.readStoredTokens) {
    StoredTokens stored;
    try {
      stored = options_.readStoredTokens();
    } catch (const std::exception& e) {
      // An unreadable store is not fatal: stored stays empty and the refresh token in memory is
      // used.
      logLine(std::string("reading the stored tokens failed: ") + e.what());
    }
    // Another process refreshed already: its tokens are the current ones, and
    // the refresh token this client holds has been spent.
    if (stored.accessToken && !stored.accessToken->empty() && stored.accessToken != tokenUsed) {
      std::lock_guard<std::mutex> lock(mu_);
      accessToken_ = stored.accessToken;
      if (stored.refreshToken) refreshToken_ = stored.refreshToken;
      return {Renewal::renewed, "", TransportError::Kind::other};
    }
    if (stored.refreshToken && !stored.refreshToken->empty()) refresh = stored.refreshToken;
  }
  if (!refresh || !options_.refresher) return {Renewal::refused, "no refresh token is stored", TransportError::Kind::other};
  // From the moment the refresh request is sent, the server may have spent
  // the old refresh token: an interrupt waits until the new pair is stored.
  InterruptShield shield("renewing the sign-in");
  AuthResult session;
  try {
    session = options_.refresher(*refresh);
  } catch (const AuthException& e) {
    logLine(std::string("token refresh refused: ") + e.what());
    // The only failure of the refresh request that counts as a refusal, and so can cost the user
    // the sign-in; the handlers below report unavailable.
    return {Renewal::refused, e.what(), TransportError::Kind::other};
  } catch (const TransportError& e) {
    logLine(std::string("token refresh failed: ") + e.what());
    std::string detail = e.what();
    if (detail.rfind("HttpTransport: ", 0) == 0) detail.erase(0, 15);
    return {Renewal::unavailable, detail, e.kind()};
  } catch (const ApiException& e) {
    logLine(std::string("token refresh failed: ") + e.what());
    return {Renewal::unavailable, e.error(), TransportError::Kind::other};
  } catch (const std::exception& e) {
    // Not a refusal: the service could not be asked, or its reply was not
    // one to store. The sign-in stays as it was.
    logLine(std::string("token refresh failed: ") + e.what());
    return {Renewal::unavailable, e.what(), TransportError::Kind::other};
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Both tokens change under one lock, so no reader sees a new access token beside an old
    // refresh token.
    accessToken_ = session.accessToken;
    refreshToken_ = session.refreshToken;
  }
  if (options_.onTokensRefreshed) {
    try {
      // Runs without the lock but with the interrupt shield still in place, since the shield lasts
      // until this method returns.
      options_.onTokensRefreshed(session.accessToken, session.refreshToken);
    } catch (const std::exception& e) {
      // The new tokens work; losing them on disk must not sign the user out.
      logLine(std::string("storing the refreshed tokens failed: ") + e.what());
    }
  }
  return {Renewal::renewed, "", TransportError::Kind::other};
}

// Tells the application once per sign-in, however many calls fail together: the first to set the
// flag under the lock makes the callback, and only setAuth resets it.
void BackupApiClient::signalUnauthorized() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (unauthorizedSignalled_) return;
    unauthorizedSignalled_ = true;
  }
  if (!options_.onUnauthorized) return;
  try {
    options_.onUnauthorized();
  } catch (const std::exception& e) {
    logLine(std::string("sign-in-lost callback failed: ") + e.what());
  }
}

// The body must be a JSON object whatever the status, so even a 200 with other content throws,
// carrying that 200 as its status.
Json BackupApiClient::handleResponse(const HttpResponse& response) const {
  std::string text = replyText(response);
  std::optional<Json> object;
  try {
    object = parseJsonObject(text);
  } catch (const JsonTooComplexError& e) {
    throw ApiException(response.status, "the reply of " + redactedUrl(options_.baseUrl) + " is " + e.what());
  }
  if (!object) throw ApiException(response.status, "Invalid response body: " + shownServerText(text, 300));
  if (response.status < 400) return *object;
  std::string error = "Request failed";
  auto it = object->find("error");
  // Accepts a plain string or an object with a string message; for example,
  // {"error":{"message":"Unknown device"}} yields "Unknown device". An object without such a
  // message keeps "Request failed" but is still marked as the service's own document, which
  // isDeviceNotRegisteredAnswer requires.
  if (it != object->end()) {
    if (it->is_string()) error = shownServerText(it->get_ref<const std::string&>());
    else if (it->is_object() && it->contains("message") && (*it)["message"].is_string())
      error = shownServerText((*it)["message"].get_ref<const std::string&>());
    // The service's own error document: a refusal the service made.
    if (it->is_string() || it->is_object()) throw ApiException(response.status, error, ApiException::ServiceDocument{});
  }
  // Reached when error is missing or has another type, such as a number; without the mark, a 403
  // of this kind is not taken for an unregistered device.
  throw ApiException(response.status, error);
}

}  // namespace corvane
