#pragma once
// The two failures of the account backend that callers show to users.
// ApiException: a server function answered with an HTTP error (or the one
// client-side failure of a reply without a job id); text form
// "ApiException(<status>): <error>". AuthException: a refusal of the
// authentication service or of the browser sign-in; its text is the message
// alone, shown unchanged. Neither ever carries a token, key or password.

#include <string>

#include "common/errors.h"
#include "net/http_transport.h"

namespace corvane {

class ApiException : public CorvaneError {
 public:
  // Marks a failure whose reply was the service's own error document (a JSON
  // object carrying "error"), not a proxy's or gateway's page.
  struct ServiceDocument {};

  ApiException(int statusCode, const std::string& error)
      : CorvaneError("ApiException(" + std::to_string(statusCode) + "): " + error, error), statusCode_(statusCode) {}
  ApiException(int statusCode, const std::string& error, ServiceDocument) : ApiException(statusCode, error) {
    serviceDocument_ = true;
  }
  int statusCode() const { return statusCode_; }
  const std::string& error() const { return message(); }
  // The service itself answered with its error document: a refusal it made,
  // as opposed to a proxy, gateway or load balancer answering in its place.
  bool serviceDocument() const { return serviceDocument_; }

 protected:
  // A failure whose text form is `text` rather than "ApiException(...)".
  ApiException(int statusCode, const std::string& error, const std::string& text)
      : CorvaneError(text, error), statusCode_(statusCode) {}

 private:
  int statusCode_;
  bool serviceDocument_ = false;
};

// The sign-in is lost: a call was refused (401) and the session could not be
// renewed, because the authentication service refused the refresh token or
// none is stored. Only signing in again helps. Status 401; text
// "Your sign-in has expired. Sign in again in the Corvane window." The
// server's own reason ("JWT expired", "Invalid Refresh Token: Revoked") goes
// to the log, not to the user.
class SignInExpiredError : public ApiException {
 public:
  static constexpr const char* kText = "Your sign-in has expired. Sign in again in the Corvane window.";
  SignInExpiredError() : ApiException(401, kText, kText) {}
};

// The account no longer knows this device: a call that carried the device
// key was refused (403) with the service's own answer that the key, or the
// device it belongs to, is not registered (the device was removed at the
// account). The sign-in itself still holds; only a new registration helps.
// Status 403; text kText. The server's own words go to the log.
class DeviceNotRegisteredError : public ApiException {
 public:
  static constexpr const char* kText =
      "This device is no longer registered with your account (it was removed there). Open the Corvane window to "
      "register it again, or sign in again.";
  DeviceNotRegisteredError() : ApiException(403, kText, kText) {}
};

// The account service could not be asked: no answer came (a refused
// connection, a failed name lookup, a time-out, a connection cut), or the
// authentication service was down or busy when the session had to be
// renewed. Says nothing about the sign-in, which stays. Text "The account
// service cannot be reached (<detail>). Try again later." when no answer
// came, else "The account service is unavailable (<detail>). Try again later."
// unreachable() is true when no answer came at all (refused, name lookup,
// time-out): the next call now would most likely fare the same.
class ServiceUnavailableError : public TransportError {
 public:
  ServiceUnavailableError(Kind kind, const std::string& detail)
      : TransportError(kind, std::string(noAnswer(kind) ? "The account service cannot be reached ("
                                                        : "The account service is unavailable (") +
                                 detail + "). Try again later.") {}
  bool unreachable() const { return noAnswer(kind()); }

 private:
  static bool noAnswer(Kind kind) { return kind == Kind::resolve || kind == Kind::connect || kind == Kind::timeout; }
};

class AuthException : public CorvaneError {
 public:
  explicit AuthException(const std::string& message) : CorvaneError(message) {}
};

}  // namespace corvane
