#include "net/curl_http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>

namespace corvane {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One handle per thread, reused so the connection cache survives between
// requests. A nested send on the same thread (a body source that itself
// sends a request) gets a fresh handle instead.
struct ThreadHandle {
  CURL* handle = nullptr;
  bool busy = false;
  ~ThreadHandle() {
    if (handle) curl_easy_cleanup(handle);
  }
};

class HandleLease {
 public:
  HandleLease() {
    thread_local ThreadHandle cached;
    if (!cached.busy) {
      if (!cached.handle) cached.handle = curl_easy_init();
      cached.busy = true;
      cached_ = &cached;
      handle_ = cached.handle;
    } else {
      handle_ = curl_easy_init();
    }
    if (!handle_) throw TransportError(TransportError::Kind::other, "HttpTransport: curl_easy_init failed");
    curl_easy_reset(handle_);
  }
  ~HandleLease() {
    if (cached_) {
      cached_->busy = false;
    } else {
      curl_easy_cleanup(handle_);
    }
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  CURL* get() const { return handle_; }

 private:
  CURL* handle_ = nullptr;
  ThreadHandle* cached_ = nullptr;
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) throw TransportError(TransportError::Kind::other, "HttpTransport: out of memory for headers");
    list = next;
  }
};

struct Exchange {
  const HttpRequest* request = nullptr;
  CURL* handle = nullptr;
  bool sinkBegun = false;
  bool stoppedBySink = false;
  // Idle watch of streamed replies: the last time a byte moved.
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  curl_off_t lastDown = 0, lastUp = 0;
  bool idleTimedOut = false;
  bool aborted = false;  // abortHttpTransfers() ended it
  bool tooLarge = false;
  std::uint64_t sent = 0;
  std::uint64_t total = 0;
  std::exception_ptr sourceError;
  HttpResponse response;
};

size_t onRead(char* buffer, size_t size, size_t count, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  const std::size_t room = size * count;
  const std::uint64_t remaining = ex->total - ex->sent;
  if (remaining == 0) return 0;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, remaining));
  std::size_t n = 0;
  if (ex->request->bodySource) {
    try {
      n = ex->request->bodySource->read(reinterpret_cast<std::uint8_t*>(buffer), want);
      if (n == 0) {
        throw StateError("Byte stream ended after " + std::to_string(ex->sent) + " of its announced " +
                         std::to_string(ex->total) + " bytes");
      }
    } catch (...) {
      ex->sourceError = std::current_exception();
      return CURL_READFUNC_ABORT;
    }
  } else {
    std::copy_n(ex->request->body.data() + ex->sent, want, buffer);
    n = want;
  }
  ex->sent += n;
  return n;
}

// curl goes back to the body's start when it sends a request again on its
// own (a kept-alive connection the server had closed, an answer that came
// before the whole body went out). Without this it fails such a request with
// "necessary data rewind wasn't possible" instead of sending it again.
int onSeek(void* userdata, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(userdata);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > ex->total) return CURL_SEEKFUNC_CANTSEEK;
  if (ex->request->bodySource) {
    // A source can only go back to its start.
    if (offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    try {
      if (!ex->request->bodySource->rewind()) return CURL_SEEKFUNC_CANTSEEK;
    } catch (...) {
      ex->sourceError = std::current_exception();
      return CURL_SEEKFUNC_FAIL;
    }
  }
  ex->sent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

void beginSink(Exchange& ex) {
  if (ex.sinkBegun) return;
  ex.sinkBegun = true;
  long status = 0;
  curl_easy_getinfo(ex.handle, CURLINFO_RESPONSE_CODE, &status);
  ex.request->bodySink->begin(static_cast<int>(status), ex.response.headers);
}

// Streamed replies end when no byte moved for the stall time-out; curl's own
// low-speed check averages over several seconds and would let a silent
// server hold the reader longer.
int onProgress(void* userdata, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(userdata);
  if (httpTransfersAborted()) {
    ex->aborted = true;
    return 1;
  }
  // Replies held whole rely on curl's low-speed check instead.
  if (!ex->request->bodySink) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (dlnow != ex->lastDown || ulnow != ex->lastUp) {
    ex->lastDown = dlnow;
    ex->lastUp = ulnow;
    ex->lastActivity = now;
    return 0;
  }
  if (now - ex->lastActivity >= ex->request->stallTimeout) {
    ex->idleTimedOut = true;
    return 1;
  }
  return 0;
}

size_t onWrite(char* data, size_t size, size_t count, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  if (HttpBodySink* sink = ex->request->bodySink) {
    ex->lastActivity = std::chrono::steady_clock::now();
    try {
      beginSink(*ex);
      if (!sink->write(reinterpret_cast<const std::uint8_t*>(data), size * count)) {
        ex->stoppedBySink = true;
        return 0;
      }
    } catch (...) {
      ex->sourceError = std::current_exception();
      return 0;
    }
    return size * count;
  }
  const std::uint64_t cap = ex->request->maxBodyBytes;
  if (cap > 0 && ex->response.body.size() + size * count > cap) {
    ex->tooLarge = true;  // ends the transfer: nothing past the cap is held
    return 0;
  }
  ex->response.body.insert(ex->response.body.end(), data, data + size * count);
  return size * count;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* ex = static_cast<Exchange*>(userdata);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim answer (100 Continue) came before; keep
    // only the headers of the final one.
    ex->response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    ex->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

TransportError::Kind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportError::Kind::resolve;
    case CURLE_COULDNT_CONNECT:
      return TransportError::Kind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Kind::timeout;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2_STREAM:
    case CURLE_SEND_FAIL_REWIND:  // the connection broke while the body went out
      return TransportError::Kind::broken;
    default:
      return TransportError::Kind::other;
  }
}

bool methodCarriesBody(const std::string& method) { return method == "PUT" || method == "POST" || method == "PATCH"; }

}  // namespace

CurlHttpTransport::CurlHttpTransport() { globalInit(); }

HttpResponse CurlHttpTransport::send(const HttpRequest& request) {
  if (httpTransfersAborted()) {
    throw TransportError(TransportError::Kind::other, "HttpTransport: " + request.method + " " +
                                                          redactedUrl(request.url) + " stopped: the command was interrupted");
  }
  HandleLease lease;
  CURL* h = lease.get();
  Exchange ex;
  ex.request = &request;
  ex.handle = h;

  HeaderList headers;
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    // "Name:" with nothing after it would tell curl to drop the header; an
    // empty value needs the "Name;" form.
    headers.add(value.empty() ? name + ";" : name + ": " + value);
    if (findHeader({{name, value}}, "content-type")) hasContentType = true;
  }

  const bool withBody = request.bodySource != nullptr || !request.body.empty() || methodCarriesBody(request.method);
  if (withBody) {
    ex.total = request.bodySize();
    headers.add("Expect:");
    if (!hasContentType) headers.add("Content-Type:");
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ex.total));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024L);
    if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // This is an HTTP transport: an address of any other scheme libcurl knows
  // (file, gopher, dict, smb, ...) is never acted on, whoever supplied it.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  if (request.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // The progress callback ends a transfer when transfers are aborted, and
  // watches a streamed reply's stall time.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  if (request.stallTimeout.count() > 0 && !request.bodySink) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(std::max<std::uint32_t>(1, request.lowSpeedBytesPerSecond)));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, static_cast<long>(request.stallTimeout.count() / 1000)));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);

  CURLcode code = curl_easy_perform(h);
  // The handle keeps pointers into this frame; clear them before it goes.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  if (ex.sourceError) std::rethrow_exception(ex.sourceError);
  if (ex.aborted) {
    throw TransportError(TransportError::Kind::other, "HttpTransport: " + request.method + " " +
                                                          redactedUrl(request.url) + " stopped: the command was interrupted");
  }
  if (ex.tooLarge) throw ReplyTooLargeError(request.maxBodyBytes);
  if (ex.stoppedBySink && code == CURLE_WRITE_ERROR) code = CURLE_OK;
  if (ex.idleTimedOut) {
    throw TransportError(TransportError::Kind::timeout, "HttpTransport: " + request.method + " " +
                                                            redactedUrl(request.url) + " failed: no data for " +
                                                            std::to_string(request.stallTimeout.count()) + " ms");
  }
  if (code != CURLE_OK) {
    std::string detail = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
    // Say the time-out in the system's words: curl's only says how slow.
    if (code == CURLE_OPERATION_TIMEDOUT) {
      auto seconds = [](std::chrono::milliseconds ms) { return std::to_string((ms.count() + 999) / 1000) + " s"; };
      // Something of the answer came: it trickled. Nothing came: no answer.
      const bool someAnswer = !ex.response.headers.empty() || !ex.response.body.empty();
      if (detail.find("too slow") != std::string::npos && request.lowSpeedBytesPerSecond > 1 && someAnswer) {
        detail = "fewer than " + std::to_string(request.lowSpeedBytesPerSecond) + " bytes a second for " +
                 seconds(request.stallTimeout) + " (" + detail + ")";
      } else if (detail.find("too slow") != std::string::npos) {
        detail = "no answer within " + seconds(request.stallTimeout) + " (" + detail + ")";
      } else if (detail.find("onnect") != std::string::npos) {
        detail = "no connection within " + seconds(request.connectTimeout) + " (" + detail + ")";
      } else if (request.timeout.count() > 0) {
        detail = "no complete answer within " + seconds(request.timeout) + " (" + detail + ")";
      }
    }
    throw TransportError(kindOf(code),
                         "HttpTransport: " + request.method + " " + redactedUrl(request.url) + " failed: " + detail);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = static_cast<int>(status);
  if (request.bodySink && !ex.stoppedBySink) beginSink(ex);  // a reply without a body
  return std::move(ex.response);
}

}  // namespace corvane
