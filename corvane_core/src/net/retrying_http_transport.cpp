#include "net/retrying_http_transport.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>

#include "common/visible_text.h"

namespace corvane {

namespace {

// "host:port" of an address, or the address itself when it has no host.
std::string serverOf(const std::string& url) {
  const std::size_t start = url.find("://");
  const std::size_t from = start == std::string::npos ? 0 : start + 3;
  const std::size_t end = url.find_first_of("/?#", from);
  const std::string server = url.substr(from, end == std::string::npos ? std::string::npos : end - from);
  return server.empty() ? url : server;
}

}  // namespace

RetryingHttpTransport::RetryingHttpTransport(std::shared_ptr<HttpTransport> inner, RetryPolicy policy, Sleeper sleep)
    : inner_(std::move(inner)), policy_(policy), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  policy_.attempts = std::max(1, policy_.attempts);
}

bool RetryingHttpTransport::retryableStatus(int status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

HttpResponse RetryingHttpTransport::send(const HttpRequest& request) {
  // A streamed reply may already be half shown or written: no second try.
  if (request.bodySink) return inner_->send(request);
  auto delay = policy_.initialDelay;
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt >= policy_.attempts;
    std::string why;
    std::chrono::milliseconds wait = delay;
    std::optional<HttpResponse> response;
    std::exception_ptr error;
    try {
      response = inner_->send(request);
      if (last || !retryableStatus(response->status)) return std::move(*response);
      why = "status " + std::to_string(response->status);
      if (auto retryAfter = response->header("retry-after")) {
        // Only the delta-seconds form; a date form is rare for these services.
        try {
          auto seconds = std::stoll(*retryAfter);
          if (seconds >= 0) wait = std::chrono::milliseconds(seconds * 1000);
        } catch (const std::exception&) {
        }
      }
    } catch (const TransportError& e) {
      if (!e.transient()) throw;
      // The last try's failure says how many tries it ended.
      if (last) {
        if (policy_.attempts == 1) throw;
        throw TransportError(e.kind(), e.message() + " (" + std::to_string(policy_.attempts) + " tries)");
      }
      why = e.message();
      error = std::current_exception();
    }
    // An interrupted command tries nothing again.
    if (httpTransfersAborted()) {
      if (error) std::rethrow_exception(error);
      return std::move(*response);
    }
    if (request.bodySource && !request.bodySource->rewind()) {
      std::cerr << "HttpTransport: not retrying " << oneLineText(request.method) << " "
                << oneLineText(redactedUrl(request.url)) << " after " << oneLineText(why)
                << ": its body cannot be sent again\n";
      if (error) std::rethrow_exception(error);
      return std::move(*response);
    }
    wait = std::min(wait, policy_.maxDelay);
    // One line per try, naming the server waited for: a destination that
    // takes the connection and never answers would otherwise keep the
    // terminal silent for minutes.
    std::cerr << "HttpTransport: " << oneLineText(serverOf(request.url)) << " did not answer "
              << oneLineText(request.method) << " " << oneLineText(redactedUrl(request.url)) << " (try " << attempt
              << " of " << policy_.attempts << ": " << oneLineText(why) << "); trying again in " << wait.count()
              << " ms\n";
    sleep_(wait);
    delay = std::min(policy_.maxDelay, delay * 2);
  }
}

}  // namespace corvane
