#pragma once
// SupabaseAuth: the calls a device makes before it is fully set up, against
// the account backend's authentication service, its REST view of the
// `profiles` table and the device-registration function. No state between
// calls: each call sends one request (the browser sign-in a few) and returns
// a record or raises AuthException with a message meant for the user.
//
// Reading of replies: "strict" calls parse the body as a JSON object before
// looking at the status, and a body that is not one raises FormatError (not
// AuthException); "lenient" error paths treat such a body as an empty object
// so the fixed fallback message applies.
//
// Every request carries `apikey`, has connect and total time-outs, and never
// puts a password or token into a log line or an error text. Thread-safe:
// calls may run on any threads at once. Each call blocks for one round trip
// (the browser sign-in until the user finishes or the time-out).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/backend_endpoint.h"
#include "api/browser_opener.h"
#include "api/device_registration.h"
#include "models/json_reading.h"
#include "net/http_transport.h"

namespace corvane {

struct AuthResult {
  std::string accessToken;
  std::string refreshToken;
  std::string userId;
  std::string email;
};

struct SignUpResult {
  std::string email;
  bool needsConfirmation = false;  // no access token came back: the address must be confirmed first
};

class SupabaseAuth {
 public:
  // A null transport uses libcurl without retries (sign-in calls are not
  // idempotent); a null opener uses xdg-open.
  explicit SupabaseAuth(BackendEndpoint endpoint, std::shared_ptr<HttpTransport> transport = nullptr,
                        BrowserOpener opener = nullptr);

  // Status 200 gives the session; otherwise AuthException with "msg", else
  // "error_description", else "Login failed". A captcha token is sent only
  // when given and not empty.
  AuthResult signIn(const std::optional<std::string>& captchaToken, const std::string& email,
                    const std::string& password) const;
  // Status 200 gives the new session; a refusal AuthException "Token refresh
  // failed"; a 5xx, 408 or 429 (the service, not the token) ApiException.
  AuthResult refreshToken(const std::string& refreshToken) const;
  // Below 400: the result (needsConfirmation when the reply holds no access
  // token); otherwise "msg", "error_description", "error", else "Sign up failed".
  SignUpResult signUp(const std::optional<std::string>& captchaToken, const std::string& email,
                      const std::optional<std::string>& organizationName, const std::string& password,
                      const std::string& dataRegion) const;
  // Lenient: "msg", "error_description", "error", else
  // "Could not send password reset email (HTTP <status>)".
  void requestPasswordReset(const std::string& email) const;
  // "msg", "error_description", else "Could not resend verification email".
  void resendConfirmationEmail(const std::string& email) const;
  // The caller's profile row, or nothing when the reply is not a non-empty
  // JSON list (whatever the status). A body that is not JSON raises FormatError.
  std::optional<Json> getProfile(const std::string& accessToken) const;
  // Lenient: "message", "msg", "error", else "Could not save your selections (HTTP <status>)".
  void completeOnboarding(const std::string& accessToken, const std::string& storageRegion) const;
  // Below 400: the reply object; otherwise "error", else "Device registration failed".
  Json registerDevice(const std::optional<std::string>& accessToken, const DeviceRegistration& registration) const;
  // The same with the body of the first agents (platform "windows", no installation id).
  Json registerDevice(const std::optional<std::string>& accessToken, const std::string& agentVersion,
                      const std::string& deviceName, const std::string& osVersion) const;
  // The browser sign-in with Google (authorisation code with PKCE, S256)
  // through a loopback callback server; gives up after `timeout`.
  AuthResult signInWithGoogle(std::chrono::milliseconds timeout = std::chrono::minutes(5)) const;

  const BackendEndpoint& endpoint() const { return endpoint_; }

 private:
  HttpResponse post(const std::string& pathAndQuery, const Json& body, const std::optional<std::string>& bearer = {}) const;
  HttpResponse send(const std::string& method, const std::string& pathAndQuery, const std::optional<Json>& body,
                    HttpHeaders extra) const;
  BackendEndpoint endpoint_;
  std::shared_ptr<HttpTransport> transport_;
  BrowserOpener opener_;
};

}  // namespace corvane
