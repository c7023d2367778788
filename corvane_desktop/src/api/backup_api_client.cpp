#include "api/backup_api_client.h"

#include <iostream>

#include "api/reply_body.h"
#include "api/supabase_auth.h"
#include "net/curl_http_transport.h"

namespace corvane {

namespace {
void logLine(const std::string& line) { std::cerr << "BackupApiClient: " << line << std::endl; }

// Long bodies (an HTML error page) are cut so error texts stay readable.
std::string shortened(const std::string& text) {
  constexpr std::size_t kMax = 300;
  return text.size() <= kMax ? text : text.substr(0, kMax) + "...";
}
}  // namespace

BackupApiClient::BackupApiClient(BackupApiClientOptions options) : options_(std::move(options)) {
  if (!options_.transport) options_.transport = std::make_shared<CurlHttpTransport>();
}

std::unique_ptr<BackupApiClient> BackupApiClient::forEndpoint(const BackendEndpoint& endpoint,
                                                              BackupApiClientOptions callbacks) {
  if (!callbacks.transport) callbacks.transport = std::make_shared<CurlHttpTransport>();
  callbacks.baseUrl = endpoint.functionsUrl();
  callbacks.timeout = endpoint.timeout;
  callbacks.connectTimeout = endpoint.connectTimeout;
  auto auth = std::make_shared<SupabaseAuth>(endpoint, callbacks.transport);
  callbacks.refresher = [auth](const std::string& refreshToken) { return auth->refreshToken(refreshToken); };
  return std::make_unique<BackupApiClient>(std::move(callbacks));
}

void BackupApiClient::setAuth(const std::string& accessToken, const std::optional<std::string>& refreshToken) {
  std::lock_guard<std::mutex> lock(mu_);
  accessToken_ = accessToken;
  if (refreshToken) refreshToken_ = refreshToken;
  unauthorizedSignalled_ = false;
}

void BackupApiClient::setDeviceKey(const std::optional<std::string>& deviceKey) {
  std::lock_guard<std::mutex> lock(mu_);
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

HttpResponse BackupApiClient::sendOnce(const std::string& method, const std::string& pathAndQuery,
                                       const std::optional<Json>& body, std::optional<std::string>& tokenUsed) {
  // Headers are built for each send, so a resend carries the current token.
  HttpHeaders headers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tokenUsed = accessToken_;
    if (!body) headers.emplace_back("Content-Type", "application/json");
    if (accessToken_ && !accessToken_->empty()) headers.emplace_back("Authorization", "Bearer " + *accessToken_);
    if (deviceKey_ && !deviceKey_->empty()) headers.emplace_back("X-Device-Key", *deviceKey_);
  }
  return options_.transport->send(jsonRequest(method, options_.baseUrl + pathAndQuery, std::move(headers), body,
                                              options_.timeout, options_.connectTimeout));
}

Json BackupApiClient::send(const std::string& method, const std::string& pathAndQuery,
                           const std::optional<Json>& body) {
  std::optional<std::string> tokenUsed;
  HttpResponse response = sendOnce(method, pathAndQuery, body, tokenUsed);
  // A renewal may hand over a token that another process stored a while ago
  // and that has expired since; it then earns another renewal, which now
  // refreshes for real. Only a renewal that fails (a refused refresh token)
  // or a 401 after a few fresh tokens loses the sign-in.
  Renewal renewal = Renewal::renewed;
  for (int n = 0; response.status == 401 && n < kMaxRenewals; ++n) {
    renewal = refreshAccessTokenSafely(tokenUsed);
    if (renewal != Renewal::renewed) break;
    response = sendOnce(method, pathAndQuery, body, tokenUsed);
  }
  if (response.status == 401 && renewal != Renewal::unavailable) signalUnauthorized();
  return handleResponse(response);
}

Json BackupApiClient::sendDirect(const std::string& method, const std::string& pathAndQuery) {
  std::optional<std::string> tokenUsed;
  return handleResponse(sendOnce(method, pathAndQuery, std::nullopt, tokenUsed));
}

BackupApiClient::Renewal BackupApiClient::refreshAccessTokenSafely(const std::optional<std::string>& tokenUsed) {
  std::promise<Renewal> mine;
  std::shared_future<Renewal> waitOn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Another call refreshed after this request went out: resend with its token.
    if (accessToken_ && !accessToken_->empty() && accessToken_ != tokenUsed) return Renewal::renewed;
    if (inFlightRefresh_.valid()) {
      waitOn = inFlightRefresh_;
    } else {
      if (!refreshToken_ && !options_.readStoredTokens) return Renewal::refused;
      inFlightRefresh_ = mine.get_future().share();
    }
  }
  if (waitOn.valid()) {
    const Renewal shared = waitOn.get();
    std::lock_guard<std::mutex> lock(mu_);
    return shared == Renewal::renewed && !accessToken_.has_value() ? Renewal::refused : shared;
  }
  Renewal outcome = Renewal::unavailable;
  try {
    outcome = runRefresh(tokenUsed);
  } catch (const std::exception& e) {
    logLine(std::string("token refresh failed: ") + e.what());
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    inFlightRefresh_ = {};
  }
  mine.set_value(outcome);
  return outcome;
}

BackupApiClient::Renewal BackupApiClient::runRefresh(const std::optional<std::string>& tokenUsed) {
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
      logLine(std::string("reading the stored tokens failed: ") + e.what());
    }
    // Another process refreshed already: its tokens are the current ones, and
    // the refresh token this client holds has been spent.
    if (stored.accessToken && !stored.accessToken->empty() && stored.accessToken != tokenUsed) {
      std::lock_guard<std::mutex> lock(mu_);
      accessToken_ = stored.accessToken;
      if (stored.refreshToken) refreshToken_ = stored.refreshToken;
      return Renewal::renewed;
    }
    if (stored.refreshToken && !stored.refreshToken->empty()) refresh = stored.refreshToken;
  }
  if (!refresh || !options_.refresher) return Renewal::refused;
  AuthResult session;
  try {
    session = options_.refresher(*refresh);
  } catch (const AuthException& e) {
    logLine(std::string("token refresh failed: ") + e.what());
    return Renewal::refused;
  } catch (const std::exception& e) {
    // Not a refusal: the service could not be asked. The sign-in stays.
    logLine(std::string("token refresh failed: ") + e.what());
    return Renewal::unavailable;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    accessToken_ = session.accessToken;
    refreshToken_ = session.refreshToken;
  }
  if (options_.onTokensRefreshed) {
    try {
      options_.onTokensRefreshed(session.accessToken, session.refreshToken);
    } catch (const std::exception& e) {
      // The new tokens work; losing them on disk must not sign the user out.
      logLine(std::string("storing the refreshed tokens failed: ") + e.what());
    }
  }
  return Renewal::renewed;
}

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

Json BackupApiClient::handleResponse(const HttpResponse& response) {
  std::string text = replyText(response);
  auto object = parseJsonObject(text);
  if (!object) throw ApiException(response.status, "Invalid response body: " + shortened(text));
  if (response.status < 400) return *object;
  std::string error = "Request failed";
  auto it = object->find("error");
  if (it != object->end()) {
    if (it->is_string()) error = it->get<std::string>();
    else if (it->is_object() && it->contains("message") && (*it)["message"].is_string()) error = (*it)["message"];
  }
  throw ApiException(response.status, error);
}

}  // namespace corvane
