#pragma once
// HttpTransport over libcurl. Each thread keeps one curl handle and reuses
// it, so consecutive requests from a thread share kept-alive connections;
// any number of threads may send at once. Redirects are not followed and
// proxies are never used for loopback addresses. No retries here (see
// RetryingHttpTransport).

#include "net/http_transport.h"

namespace corvane {

class CurlHttpTransport : public HttpTransport {
 public:
  CurlHttpTransport();
  HttpResponse send(const HttpRequest& request) override;
};

}  // namespace corvane
