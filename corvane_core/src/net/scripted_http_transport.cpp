/*
 * Plays back queued answers and failures in place of a network exchange. A send first drains the
 * request body, then records the request and takes the next step under one lock, and finally
 * throws, answers or calls the handler with the lock released. The queue, the handler and the
 * recorded requests are shared between threads and guarded by mutex_.
 */
#include "net/scripted_http_transport.h"

namespace corvane {

void ScriptedHttpTransport::respond(HttpResponse response) {
  std::lock_guard lock(mutex_);
  steps_.emplace_back(std::move(response));
}

// Takes no lock itself: the overload it ends in locks mutex_, which one thread must not lock
// twice.
void ScriptedHttpTransport::respond(int status, Bytes body, HttpHeaders headers) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  respond(std::move(response));
}

void ScriptedHttpTransport::fail(TransportError::Kind kind, const std::string& message) {
  std::lock_guard lock(mutex_);
  steps_.emplace_back(TransportError(kind, message));
}

void ScriptedHttpTransport::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

HttpResponse ScriptedHttpTransport::send(const HttpRequest& request) {
  RecordedRequest recorded{request.method, request.url, request.headers, {}};
  if (request.bodySource) {
    // Drain the way a real transport sends: whatever the source yields, then
    // its own error if it fails.
    recorded.body.resize(static_cast<std::size_t>(request.bodySource->size()));
    std::size_t done = 0;
    // A source may yield fewer bytes than asked for, so a 10-byte body read in pieces of 4 takes
    // reads of 4, 4 and 2.
    while (done < recorded.body.size()) {
      std::size_t n = request.bodySource->read(recorded.body.data() + done, recorded.body.size() - done);
      // Thrown before the lock is taken, so a request with a short body is neither recorded nor
      // uses up a step.
      if (n == 0) throw StateError("Byte stream ended before its announced length");
      done += n;
    }
  } else {
    recorded.body = request.body;
  }
  std::optional<Step> step;
  Handler handler;
  {
    // Recording and taking the step share one lock, so with concurrent senders the n-th recorded
    // request is the one that got the n-th step.
    std::lock_guard lock(mutex_);
    requests_.push_back(recorded);
    if (!steps_.empty()) {
      step = std::move(steps_.front());
      steps_.pop_front();
    } else {
      // Copied so that it can run after the lock is released; a handler may then call requests()
      // or respond() without deadlocking.
      handler = handler_;
    }
  }
  HttpResponse response;
  if (step) {
    if (auto* error = std::get_if<TransportError>(&*step)) throw *error;
    response = std::get<HttpResponse>(std::move(*step));
  } else if (handler) {
    response = handler(recorded);
  } else {
    // The request has already been recorded by now, so it still counts in requestCount().
    throw StateError("ScriptedHttpTransport: no answer scripted for " + request.method + " " + request.url);
  }
  if (request.bodySink) {
    // The whole scripted body arrives as one piece.
    request.bodySink->begin(response.status, response.headers);
    if (!response.body.empty()) request.bodySink->write(response.body.data(), response.body.size());
    // The sink has received the body, so the returned response carries only status and headers.
    response.body.clear();
  }
  return response;
}

std::vector<RecordedRequest> ScriptedHttpTransport::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ScriptedHttpTransport::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

}  // namespace corvane
