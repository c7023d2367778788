#include "net/http_transport.h"

#include <strings.h>

#include "common/visible_text.h"
#include "net/curl_http_transport.h"
#include "net/retrying_http_transport.h"

namespace corvane {

std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::nullopt;
}

ReplyTooLargeError::ReplyTooLargeError(std::uint64_t cap)
    : CorvaneError("the server's reply is larger than " + byteCapText(cap)), cap_(cap) {}

std::string redactedUrl(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

std::shared_ptr<HttpTransport> defaultHttpTransport() {
  static const std::shared_ptr<HttpTransport> transport =
      std::make_shared<RetryingHttpTransport>(std::make_shared<CurlHttpTransport>());
  return transport;
}

}  // namespace corvane
