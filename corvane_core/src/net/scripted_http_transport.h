#pragma once
// A transport for tests: answers come from a script instead of a network, so
// a test can produce what a real server will not on demand (a 503, a 200 to a
// ranged read, a cut-off body, a refused connection). Every request is
// recorded with its body drained from its source, as a real transport would
// send it. Steps are used in order; when they run out the handler answers,
// and without a handler the request fails with a StateError.
// Thread-safe.

#include <deque>
#include <functional>
#include <mutex>
#include <variant>
#include <vector>

#include "net/http_transport.h"

namespace corvane {

struct RecordedRequest {
  std::string method;
  std::string url;
  HttpHeaders headers;
  Bytes body;
  std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
};

class ScriptedHttpTransport : public HttpTransport {
 public:
  using Handler = std::function<HttpResponse(const RecordedRequest&)>;

  // Queues an answer.
  void respond(HttpResponse response);
  void respond(int status, Bytes body = {}, HttpHeaders headers = {});
  // Queues a failure without an answer.
  void fail(TransportError::Kind kind, const std::string& message = "scripted transport failure");
  // Answers every request once the queued steps are used up.
  void setHandler(Handler handler);

  HttpResponse send(const HttpRequest& request) override;

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;

 private:
  using Step = std::variant<HttpResponse, TransportError>;
  mutable std::mutex mutex_;
  std::deque<Step> steps_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace corvane
