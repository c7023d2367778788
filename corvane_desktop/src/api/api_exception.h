#pragma once
// The two failures of the account backend that callers show to users.
// ApiException: a server function answered with an HTTP error (or the one
// client-side failure of a reply without a job id); text form
// "ApiException(<status>): <error>". AuthException: a refusal of the
// authentication service or of the browser sign-in; its text is the message
// alone, shown unchanged. Neither ever carries a token, key or password.

#include <string>

#include "common/errors.h"

namespace corvane {

class ApiException : public CorvaneError {
 public:
  ApiException(int statusCode, const std::string& error)
      : CorvaneError("ApiException(" + std::to_string(statusCode) + "): " + error, error), statusCode_(statusCode) {}
  int statusCode() const { return statusCode_; }
  const std::string& error() const { return message(); }

 private:
  int statusCode_;
};

class AuthException : public CorvaneError {
 public:
  explicit AuthException(const std::string& message) : CorvaneError(message) {}
};

}  // namespace corvane
