/*
 * Holds what HTTP callers and transports share: header lookup, the process-wide stop flag, the
 * default stall limit, failure texts, and the default transport, which puts retries around
 * libcurl. The stop flag is only ever set here; the curl transport checks it before a transfer and
 * again in its progress callback.
 */
#include "net/http_transport.h"

#include <atomic>

#include <strings.h>

#include <cstdlib>

#include "common/visible_text.h"
#include "net/curl_http_transport.h"
#include "net/retrying_http_transport.h"

namespace corvane {

std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    // Comparing lengths first keeps "ETag" from matching "ETagX", and bounds the comparison, since
    // a string_view need not end in a null.
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::nullopt;
}

namespace {
std::atomic<bool> transfersAborted{false};
}  // namespace

void abortHttpTransfers() { transfersAborted.store(true); }
bool httpTransfersAborted() { return transfersAborted.load(); }

std::chrono::milliseconds defaultStallTimeout() {
  static const std::chrono::milliseconds value = [] {
    if (const char* text = std::getenv("CORVANE_HTTP_STALL_TIMEOUT_MS"); text && *text) {
      char* end = nullptr;
      const long long ms = std::strtoll(text, &end, 10);
      // The whole text must be a positive number: "500" gives 500 ms, while "5s", "0" and "-1"
      // fall back to 60000.
      if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
    }
    return std::chrono::milliseconds(60000);
  }();
  return value;
}

std::string networkFailureText(const TransportError& error) {
  const char* what = "the request failed";
  switch (error.kind()) {
    case TransportError::Kind::broken:
      what = "the connection broke";
      break;
    case TransportError::Kind::timeout:
      what = "the server did not answer in time";
      break;
    case TransportError::Kind::connect:
      what = "the connection was refused";
      break;
    case TransportError::Kind::resolve:
      what = "the server's name could not be resolved";
      break;
    case TransportError::Kind::other:
      break;
  }
  return std::string(what) + " (" + error.message() + ")";
}
ReplyTooLargeError::ReplyTooLargeError(std::uint64_t cap)
    : CorvaneError("the server's reply is larger than " + byteCapText(cap)), cap_(cap) {}

std::string redactedUrl(std::string_view url) {
  auto cut = url.find_first_of("?#");
  // With neither mark present, cut is npos and substr() keeps the whole address.
  return std::string(url.substr(0, cut));
}

std::shared_ptr<HttpTransport> defaultHttpTransport() {
  static const std::shared_ptr<HttpTransport> transport =
      std::make_shared<RetryingHttpTransport>(std::make_shared<CurlHttpTransport>());
  return transport;
}

}  // namespace corvane
