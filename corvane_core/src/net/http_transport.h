#pragma once
// The one seam between the system and HTTP. Everything that talks to a web
// service (storage destinations, the account backend) builds an HttpRequest
// and hands it to an HttpTransport; tests hand in a scripted transport that
// fails on cue, production code the libcurl one (curl_http_transport.h).
//
// A transport answers every request that reached the server with an
// HttpResponse, whatever its status; it raises TransportError only when no
// complete answer arrived (no connection, name resolution, time-out, a body
// cut short). Implementations are safe to call from many threads at once.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/errors.h"
#include "net/byte_source.h"

namespace corvane {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// First value of a header, names compared without regard to case.
std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name);

// Takes a reply body while it arrives, for replies too long to hold or meant
// to be shown as they come (server-sent events, downloads). begin() gets the
// final status and headers before the first byte (also for an empty body);
// write() gets each piece in order and returns false to end the transfer
// early, which is not an error. An exception raised by either ends the
// transfer and passes through send() unchanged.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  virtual void begin(int status, const HttpHeaders& headers) = 0;
  virtual bool write(const std::uint8_t* data, std::size_t size) = 0;
};

// 60 s, or the milliseconds CORVANE_HTTP_STALL_TIMEOUT_MS names (read once;
// for tests of a server that never answers, which would otherwise take
// minutes).
std::chrono::milliseconds defaultStallTimeout();

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute, already percent-encoded
  // Sent in this order, exactly as given. A "Host" entry replaces the one the
  // transport would derive from the address.
  HttpHeaders headers;
  // The body: `body`, or, when `bodySource` is set, the bytes pulled from it
  // while sending (its size() is the Content-Length). The source is owned by
  // the caller and must live until send() returns.
  Bytes body;
  ByteSource* bodySource = nullptr;
  // When set, the reply body goes to the sink and HttpResponse::body stays
  // empty. Owned by the caller; must live until send() returns. Such a
  // request is never retried (its bytes may already have been handed on).
  HttpBodySink* bodySink = nullptr;
  // Whole exchange; zero means no limit (large transfers rely on stallTimeout).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{15000};
  // Fails the request when no byte moves in either direction for this long,
  // or (for a reply held in HttpResponse::body) when fewer than
  // `lowSpeedBytesPerSecond` move on average over that long: a server that
  // trickles a few bytes a second ends the request too.
  std::chrono::milliseconds stallTimeout = defaultStallTimeout();
  std::uint32_t lowSpeedBytesPerSecond = 1;
  // The most bytes of reply body held in HttpResponse::body; a longer reply
  // ends the transfer with ReplyTooLargeError. Zero: no cap. Replies given to
  // a body sink are the sink's to bound.
  std::uint64_t maxBodyBytes = 0;

  std::uint64_t bodySize() const { return bodySource ? bodySource->size() : body.size(); }
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  Bytes body;

  std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
  bool ok() const { return status >= 200 && status < 300; }
};

// No complete answer to a request. The message names the method and the
// address without its query (queries may carry tokens), never a header.
class TransportError : public CorvaneError {
 public:
  enum class Kind { resolve, connect, timeout, broken, other };
  TransportError(Kind kind, const std::string& message) : CorvaneError(message), kind_(kind) {}
  Kind kind() const { return kind_; }
  // Worth another try: the server may answer a moment later.
  bool transient() const { return kind_ != Kind::other && kind_ != Kind::resolve; }

 private:
  Kind kind_;
};

// What the network did, in words for the user, followed by the error's own
// text: "the connection broke (…)", "the server did not answer in time (…)",
// "the connection was refused (…)", "the server's name could not be
// resolved (…)", "the request failed (…)".
std::string networkFailureText(const TransportError& error);

// A reply body longer than the request's maxBodyBytes: the transfer was
// ended at the cap, so a server cannot take the process's memory. Not a
// network failure and not worth another try. Text: "the server's reply is
// larger than <cap>".
class ReplyTooLargeError : public CorvaneError {
 public:
  explicit ReplyTooLargeError(std::uint64_t cap);
  std::uint64_t cap() const { return cap_; }

 private:
  std::uint64_t cap_;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Blocks until the whole answer is in. Raises TransportError as described
  // above; an error raised by the request's body source passes through as is.
  virtual HttpResponse send(const HttpRequest& request) = 0;
};

// The address without query and fragment, for messages and logs.
std::string redactedUrl(std::string_view url);

// The transport production code uses: libcurl with retries of transient
// failures (see RetryingHttpTransport). Shared; safe from any thread.
std::shared_ptr<HttpTransport> defaultHttpTransport();

// Process-wide stop of every transfer: once called (a command interrupted
// whose work needs no network to end, such as a restore that then removes
// its partial files), each transfer under way ends within about a second
// with TransportError "... stopped: the command was interrupted", a new one
// fails at once, and none is tried again. Never undone; any thread.
void abortHttpTransfers();
bool httpTransfersAborted();

}  // namespace corvane
