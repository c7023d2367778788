/*
 * Talks to the account backend for sign-in, sign-up, token refresh, profile and device
 * registration, turning replies into results or exceptions. Calls go through send, which adds the
 * API key and the endpoint's time limits; post adds an optional bearer token. Replies are then
 * read strictly, where a body that is not a JSON object is an error, or leniently, where it counts
 * as empty. The browser sign-in also runs a loopback server and exchanges the code it receives for
 * a session.
 */
#include "api/supabase_auth.h"

#include <iostream>

#include "api/api_exception.h"
#include "api/oauth_callback_server.h"
#include "api/oauth_pkce.h"
#include "api/reply_body.h"
#include "common/time_format.h"
#include "common/visible_text.h"
#include "net/curl_http_transport.h"
#include "net/url.h"

namespace corvane {

namespace {

// For replies whose content matters: anything but a JSON object raises FormatError with the HTTP
// status, and the body is not quoted.
Json strictObject(const HttpResponse& response) {
  auto object = parseJsonObject(replyText(response));
  if (!object) {
    throw FormatError("SupabaseAuth: reply is not a JSON object (HTTP " + std::to_string(response.status) + ")");
  }
  return *object;
}

// For replies already known to be failures: an unreadable body becomes an empty object, so
// serverMessage falls through to the caller's fallback text.
Json lenientObject(const HttpResponse& response) { return parseJsonObject(replyText(response)).value_or(Json::object()); }

// The first of `keys` that holds a text, as a message for the user: control
// characters made visible and a long text cut; else `fallback`.
std::string serverMessage(const Json& reply, std::initializer_list<const char*> keys, const std::string& fallback) {
  auto text = firstText(reply, keys);
  return text ? shownServerText(*text) : fallback;
}

// Shared by password sign-in, refresh and the Google exchange, so the three accept a session on
// the same terms. Both tokens and the user id must be non-empty texts; the email may be missing
// and is then left empty.
AuthResult sessionFrom(const Json& reply) {
  auto text = [&](const Json& object, const char* key) -> std::string {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
      throw FormatError(std::string("SupabaseAuth: session reply lacks \"") + key + "\"");
    }
    return it->get<std::string>();
  };
  auto user = reply.find("user");
  if (user == reply.end() || !user->is_object()) throw FormatError("SupabaseAuth: session reply lacks \"user\"");
  AuthResult r;
  r.accessToken = text(reply, "access_token");
  r.refreshToken = text(reply, "refresh_token");
  r.userId = text(*user, "id");
  // A session without both tokens or without its user cannot be used, and
  // storing it would lose the one that works.
  if (r.accessToken.empty() || r.refreshToken.empty()) throw FormatError("SupabaseAuth: session reply has an empty token");
  if (r.userId.empty()) throw FormatError("SupabaseAuth: session reply has an empty user id");
  r.email = user->contains("email") && (*user)["email"].is_string() ? (*user)["email"].get<std::string>() : "";
  return r;
}

// The token must be present, since it is dereferenced unchecked; callers test for that first.
Json captchaBlock(const std::optional<std::string>& captchaToken) {
  return Json{{"captcha_token", *captchaToken}};
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

// A null transport or an empty opener selects the real one, curl and xdg-open; tests pass their
// own.
SupabaseAuth::SupabaseAuth(BackendEndpoint endpoint, std::shared_ptr<HttpTransport> transport, BrowserOpener opener)
    : endpoint_(std::move(endpoint)),
      transport_(transport ? std::move(transport) : std::make_shared<CurlHttpTransport>()),
      opener_(opener ? std::move(opener) : BrowserOpener(openWithXdgOpen)) {}

// The path is appended to the project URL as it stands, so callers must encode query values
// themselves.
HttpResponse SupabaseAuth::send(const std::string& method, const std::string& pathAndQuery,
                                const std::optional<Json>& body, HttpHeaders extra) const {
  HttpHeaders headers = {{"apikey", endpoint_.apiKey}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return transport_->send(jsonRequest(method, endpoint_.projectUrl + pathAndQuery, std::move(headers), body,
                                      endpoint_.timeout, endpoint_.connectTimeout));
}

HttpResponse SupabaseAuth::post(const std::string& pathAndQuery, const Json& body,
                                const std::optional<std::string>& bearer) const {
  HttpHeaders extra;
  if (bearer) extra.emplace_back("Authorization", "Bearer " + *bearer);
  return send("POST", pathAndQuery, body, std::move(extra));
}

AuthResult SupabaseAuth::signIn(const std::optional<std::string>& captchaToken, const std::string& email,
                                const std::string& password) const {
  Json body = {{"email", email}, {"password", password}};
  // The captcha block is left out altogether when the token is absent or empty.
  if (captchaToken && !captchaToken->empty()) body["gotrue_meta_security"] = captchaBlock(captchaToken);
  HttpResponse response = post("/auth/v1/token?grant_type=password", body);
  Json reply = strictObject(response);
  // The body is parsed before the status is looked at, so an error page that is not JSON raises
  // FormatError, not a failed login.
  if (response.status != 200) throw AuthException(serverMessage(reply, {"msg", "error_description"}, "Login failed"));
  return sessionFrom(reply);
}

// Sorts failures by what they mean for the stored sign-in: ApiException when the service could not
// answer, FormatError when the reply is unreadable, and AuthException when the token was refused.
// Callers depend on this difference, so the order of the checks matters.
AuthResult SupabaseAuth::refreshToken(const std::string& refreshToken) const {
  HttpResponse response = post("/auth/v1/token?grant_type=refresh_token", Json{{"refresh_token", refreshToken}});
  // Only an answer about the token is a refusal; a service that is down or
  // busy says nothing about it, and the caller keeps its sign-in.
  if (response.status >= 500 || response.status == 408 || response.status == 429) {
    throw ApiException(response.status,
                       "the authentication service answered HTTP " + std::to_string(response.status));
  }
  // A reply that is not JSON (a proxy's page) is no answer about the token.
  const Json reply = strictObject(response);
  if (response.status != 200) {
    // The reason ("Invalid Refresh Token: Revoked") goes to the log; the user
    // is told to sign in again.
    std::cerr << "SupabaseAuth: token refresh refused (HTTP " << response.status << "): "
              << serverMessage(reply, {"error_description", "msg", "message", "error"}, "no reason given") << std::endl;
    throw AuthException("Token refresh failed");
  }
  return sessionFrom(reply);
}

SignUpResult SupabaseAuth::signUp(const std::optional<std::string>& captchaToken, const std::string& email,
                                  const std::optional<std::string>& organizationName, const std::string& password,
                                  const std::string& dataRegion) const {
  Json data = {{"region", dataRegion}};
  // A name made of blanks alone is treated as not given, and a real one is sent trimmed.
  if (organizationName && !trim(*organizationName).empty()) data["organization_name"] = trim(*organizationName);
  Json body = {{"email", email}, {"password", password}, {"data", data}};
  if (captchaToken && !captchaToken->empty()) body["gotrue_meta_security"] = captchaBlock(captchaToken);
  HttpResponse response = post("/auth/v1/signup", body);
  Json reply = strictObject(response);
  if (response.status > 399) {
    throw AuthException(serverMessage(reply, {"msg", "error_description", "error"}, "Sign up failed"));
  }
  SignUpResult result;
  result.email = email;
  auto user = reply.find("user");
  // The address the server reports replaces the one typed in, if it is a non-empty text.
  if (user != reply.end() && user->is_object()) {
    if (auto e = firstText(*user, {"email"})) result.email = *e;
  }
  // A sign-up reply without an access token, or with a null one, means that the account must first
  // be confirmed. No session is returned in either case.
  result.needsConfirmation = !reply.contains("access_token") || reply["access_token"].is_null();
  return result;
}

void SupabaseAuth::requestPasswordReset(const std::string& email) const {
  Json body = {{"email", email}, {"gotrue_meta_security", Json::object()}};
  // The redirect is sent only when the endpoint has a reset page.
  if (!endpoint_.passwordResetPage().empty()) body["redirect_to"] = endpoint_.passwordResetPage();
  HttpResponse response = post("/auth/v1/recover", body);
  if (response.status < 400) return;
  // Read leniently because the status already says that the request failed; a proxy's HTML page
  // then yields the fallback with the status code.
  Json reply = lenientObject(response);
  throw AuthException(serverMessage(reply, {"msg", "error_description", "error"}, "Could not send password reset email (HTTP " + std::to_string(response.status) + ")"));
}

void SupabaseAuth::resendConfirmationEmail(const std::string& email) const {
  HttpResponse response = post("/auth/v1/resend", Json{{"type", "signup"}, {"email", email}});
  // Parsed before the status check, so even a successful reply must be a JSON object.
  Json reply = strictObject(response);
  if (response.status < 400) return;
  throw AuthException(serverMessage(reply, {"msg", "error_description"}, "Could not resend verification email"));
}

std::optional<Json> SupabaseAuth::getProfile(const std::string& accessToken) const {
  HttpResponse response = send("GET", "/rest/v1/profiles?select=*&limit=1", std::nullopt,
                               {{"Authorization", "Bearer " + accessToken}, {"Accept", "application/json"}});
  auto value = parseJson(replyText(response));
  if (!value) throw FormatError("SupabaseAuth: profile reply is not JSON (HTTP " + std::to_string(response.status) + ")");
  // The query asks for at most one row, so the first element is the profile; an empty array means
  // there is none.
  if (value->is_array() && !value->empty()) return (*value)[0];
  return std::nullopt;
}

void SupabaseAuth::completeOnboarding(const std::string& accessToken, const std::string& storageRegion) const {
  // The row to update is found by the id inside the token, so a malformed token throws before
  // anything is sent.
  std::string userId = uidFromJwt(accessToken);
  Json body = {{"storage_region", storageRegion}, {"onboarded_at", utcIsoString(std::chrono::system_clock::now())}};
  // The filter has the form "eq.<id>" and is encoded as one query value. It limits the update to
  // this user's row.
  HttpResponse response = send("PATCH", "/rest/v1/profiles?id=" + uriEncode("eq." + userId), body,
                               {{"Authorization", "Bearer " + accessToken}, {"Prefer", "return=minimal"}});
  if (response.status < 400) return;
  Json reply = lenientObject(response);
  throw AuthException(serverMessage(reply, {"message", "msg", "error"}, "Could not save your selections (HTTP " + std::to_string(response.status) + ")"));
}

Json SupabaseAuth::registerDevice(const std::optional<std::string>& accessToken, const std::string& agentVersion,
                                  const std::string& deviceName, const std::string& osVersion) const {
  // The shorter form sends no installation id and keeps the default platform.
  return registerDevice(accessToken,
                        DeviceRegistration{.name = deviceName, .osVersion = osVersion, .agentVersion = agentVersion});
}

Json SupabaseAuth::registerDevice(const std::optional<std::string>& accessToken,
                                  const DeviceRegistration& registration) const {
  HttpResponse response = post("/functions/v1/register-device", registration.body(), accessToken.value_or(""));
  Json reply = strictObject(response);
  if (response.status >= 400) throw AuthException(serverMessage(reply, {"error"}, "Device registration failed"));
  return reply;
}

// Runs the whole PKCE flow on the calling thread: listen, open the browser, wait for the code,
// exchange it. The verifier stays in this call and is sent only in the final exchange, which is
// how the backend can tie the code to the challenge it saw earlier.
AuthResult SupabaseAuth::signInWithGoogle(std::chrono::milliseconds timeout) const {
  std::string verifier = generateCodeVerifier();
  std::string challenge = computeCodeChallenge(verifier);
  OAuthCallbackServer server;
  // The server must be listening before the address is built, because redirect_to contains the
  // port chosen at binding.
  server.start();
  std::string authorizeUrl = endpoint_.projectUrl + "/auth/v1/authorize?" +
                             buildQuery({{"provider", "google"},
                                         {"redirect_to", server.redirectUri()},
                                         {"code_challenge", challenge},
                                         {"code_challenge_method", "S256"}});
  // The limit starts before the opener runs, so time spent waiting for xdg-open counts. With 10 s
  // allowed and 3 s spent there, 7 s remain for the callback.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  try {
    opener_(authorizeUrl);
  } catch (const std::exception& e) {
    server.close();
    // Whatever the opener threw is rethrown as an AuthException with its reason, so callers handle
    // a single type for this step.
    throw AuthException(std::string("Could not open the browser for Google sign-in: ") + e.what());
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  std::string code;
  try {
    // An opener that overran the limit leaves a negative remainder, which is raised to zero. A
    // callback that arrived meanwhile is still accepted, as the outcome is checked before any
    // waiting.
    code = server.waitForCode(std::max(left, std::chrono::milliseconds(0)));
  } catch (...) {
    server.close();
    throw;
  }
  // The listener is needed no longer once the code is here, so it is closed before the exchange,
  // which has its own time limits.
  server.close();

  HttpResponse response = post("/auth/v1/token?grant_type=pkce", Json{{"auth_code", code}, {"code_verifier", verifier}});
  // A 200 must hold a complete session and is read strictly. Any other status is a refusal, where
  // an unreadable body costs no more than the server's message.
  if (response.status == 200) return sessionFrom(strictObject(response));
  Json reply = lenientObject(response);
  throw AuthException(serverMessage(reply, {"msg", "error_description", "error"}, "Token exchange failed (HTTP " + std::to_string(response.status) + ")"));
}

}  // namespace corvane
