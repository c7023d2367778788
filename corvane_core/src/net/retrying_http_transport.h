#pragma once
// Decorates a transport with retries of transient failures: time-outs,
// refused or broken connections, and the answers 408, 429, 500, 502, 503 and
// 504. Waits grow from `initialDelay`, doubling up to `maxDelay`, and a
// "Retry-After" of a few seconds is honoured within that cap. A request
// whose body comes from a source is retried only when the source rewinds.
// After the last attempt the last answer is returned, or the last
// TransportError raised. Only use it for requests that may be repeated
// safely (storage PUT/GET/DELETE are; a non-idempotent POST is not).
// Thread-safe when the inner transport is.

#include <chrono>
#include <functional>
#include <memory>

#include "net/http_transport.h"

namespace corvane {

struct RetryPolicy {
  int attempts = 4;  // total tries, at least 1
  std::chrono::milliseconds initialDelay{250};
  std::chrono::milliseconds maxDelay{4000};
};

class RetryingHttpTransport : public HttpTransport {
 public:
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  explicit RetryingHttpTransport(std::shared_ptr<HttpTransport> inner, RetryPolicy policy = {},
                                 Sleeper sleep = nullptr);
  HttpResponse send(const HttpRequest& request) override;

  static bool retryableStatus(int status);

 private:
  std::shared_ptr<HttpTransport> inner_;
  RetryPolicy policy_;
  Sleeper sleep_;
};

}  // namespace corvane
