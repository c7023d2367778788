#pragma once
// Test support (header only): an HTTP/1.1 server on 127.0.0.1, on a free
// port, that stands between the executable and a real peer (the S3 peer,
// Azurite, a stand-in) or stands alone as a hostile server, and does with each
// request what the test tells it: pass it on, answer with scripted bytes, flip
// one byte of the reply, rewrite the reply's body, lose the reply after the
// upstream did the work, cut the reply short, send forever, trickle, wait, hold the reply until the test
// lets it go, reset the connection (also
// half-way through an upload), never answer, or answer with the reply it
// sent to an earlier request (what a cache keyed on the path alone or a
// replaying proxy does: FaultAction::replay).
//
// Requests go to the upstream exactly as received (the Host header too, so an
// S3 signature still verifies), with a chunked body de-chunked and
// `Expect: 100-continue` answered here. Every connection is served on a
// thread of its own; `stop()` (or the destructor) ends them all, so a test
// never waits on a client that left. A decision is made from the request
// line and headers, before the body is read (an upload can be cut); the
// recorded request holds the body that arrived.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::testkit {

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // what arrived of it
  std::size_t replyBytes = 0;                  // bytes of the reply's body sent back
  // The reply as sent back: its status, headers (Content-Length left out
  // but of a HEAD)
  // and body (kept up to kKeptReplyBody bytes, else empty and replyKept false).
  int replyStatus = 0;
  std::vector<std::pair<std::string, std::string>> replyHeaders;
  std::string replyBody;
  bool replyKept = false;
  static constexpr std::size_t kKeptReplyBody = 8u << 20;
  std::string header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// What to do with one request. Build one with a factory, then shape its
// reply: FaultAction::forward().flipByte(-2).
struct FaultAction {
  enum class Kind { Forward, Reply, Reset, ResetDuringBody, Silent };
  Kind kind = Kind::Forward;
  int replyStatus = 200;
  std::string replyBody;
  std::vector<std::pair<std::string, std::string>> replyHeaders;
  size_t resetAfterBytes = 0;
  long long flipAt = -1;  // -2: the middle byte
  long long cutAt = -1;
  bool endlessBody = false;
  char filler = 'a';
  size_t tricklePerSecond = 0;
  int statusOverride = 0;
  int delayMillis = 0;
  bool replyLost = false;
  bool holdReply = false;
  std::function<std::string(const std::string&)> rewrite;  // of the reply's body
  std::uint64_t holdRelease = 0;  // set by addRule (or on a handler's decision): the release it waits for

  static FaultAction forward() { return {}; }
  static FaultAction reply(int status, std::string body, std::string contentType = "application/json",
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    FaultAction a;
    a.kind = Kind::Reply;
    a.replyStatus = status;
    a.replyBody = std::move(body);
    if (!contentType.empty()) a.replyHeaders.emplace_back("Content-Type", std::move(contentType));
    for (auto& h : headers) a.replyHeaders.push_back(std::move(h));
    return a;
  }
  // Answers with the reply `earlier` was sent (its status, headers and
  // body), the request itself going nowhere: the answer to another request.
  static FaultAction replay(const SeenRequest& earlier) {
    FaultAction a;
    a.kind = Kind::Reply;
    a.replyStatus = earlier.replyStatus;
    a.replyHeaders = earlier.replyHeaders;
    a.replyBody = earlier.replyBody;
    return a;
  }
  // Reads the whole request, then resets the connection (RST, no reply).
  static FaultAction reset() {
    FaultAction a;
    a.kind = Kind::Reset;
    return a;
  }
  // Resets the connection once this many bytes of the request body arrived.
  static FaultAction resetDuringBody(size_t afterBytes) {
    FaultAction a;
    a.kind = Kind::ResetDuringBody;
    a.resetAfterBytes = afterBytes;
    return a;
  }
  // Reads the request and never answers (until the server stops).
  static FaultAction silent() {
    FaultAction a;
    a.kind = Kind::Silent;
    return a;
  }
  // Sends the reply's body as `change` makes it, with a Content-Length that
  // matches: a reply cut short or changed in a way the transport cannot see.
  FaultAction& rewriteBody(std::function<std::string(const std::string&)> change) {
    rewrite = std::move(change);
    return *this;
  }
  FaultAction& flipByte(long long offset) {
    flipAt = offset;
    return *this;
  }
  // Announces the whole Content-Length, sends only `bytes` of the body, closes.
  FaultAction& cutBodyAt(long long bytes) {
    cutAt = bytes;
    return *this;
  }
  // After the body, sends `fill` forever (no Content-Length) until the client goes.
  FaultAction& endless(char fill = 'a') {
    endlessBody = true;
    filler = fill;
    return *this;
  }
  FaultAction& trickle(size_t bytesPerSecond) {
    tricklePerSecond = bytesPerSecond;
    return *this;
  }
  FaultAction& status(int code) {
    statusOverride = code;
    return *this;
  }
  // Passes the request on, then resets the connection instead of answering:
  // the upstream did the work, and its answer is lost on the way back.
  FaultAction& loseReply() {
    replyLost = true;
    return *this;
  }
  // Waits this long before answering (a slow server).
  FaultAction& delay(std::chrono::milliseconds wait) {
    delayMillis = static_cast<int>(wait.count());
    return *this;
  }
  // Holds the reply, once it is ready (for a forward: once the upstream has
  // answered), until the test calls releaseHeld() after adding the rule: a
  // reply still on its way for exactly as long as the test needs, however
  // loaded the machine is.
  FaultAction& held() {
    holdReply = true;
    return *this;
  }
};

class FaultHttpServer {
 public:
  explicit FaultHttpServer(std::string upstreamHost = "", int upstreamPort = 0)
      : upstreamHost_(std::move(upstreamHost)), upstreamPort_(upstreamPort) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("FaultHttpServer: socket failed");
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
      ::close(listenFd_);
      throw std::runtime_error("FaultHttpServer: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  FaultHttpServer(const FaultHttpServer&) = delete;
  FaultHttpServer& operator=(const FaultHttpServer&) = delete;
  ~FaultHttpServer() { stop(); }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Rules are tried in the order added; the first that matches and has uses
  // left decides. `method` "" matches any; `times` -1: always.
  void addRule(std::string method, std::string targetContains, FaultAction action, int times = 1) {
    std::lock_guard lock(mutex_);
    action.holdRelease = releases_ + 1;
    rules_.push_back({std::move(method), std::move(targetContains), std::move(action), times});
  }
  // Tried before the rules; returning nothing leaves the decision to them.
  void addHandler(std::function<std::optional<FaultAction>(const SeenRequest&)> handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
  }
  void clearRules() {
    std::lock_guard lock(mutex_);
    rules_.clear();
    handlers_.clear();
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  size_t count(const std::string& method, const std::string& targetContains) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(seen_.begin(), seen_.end(), [&](const SeenRequest& r) {
      return (method.empty() || r.method == method) && r.target.find(targetContains) != std::string::npos;
    }));
  }

  // How many replies of held() actions are ready and wait for releaseHeld().
  size_t heldReplies() const {
    std::lock_guard lock(mutex_);
    return heldNow_;
  }
  // Lets every reply of the held rules added before this call go, those
  // waiting now and those still to come; a held rule added later waits for
  // the next call.
  void releaseHeld() {
    {
      std::lock_guard lock(mutex_);
      ++releases_;
    }
    stopCv_.notify_all();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    stopCv_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

 private:
  struct Rule {
    std::string method;
    std::string contains;
    FaultAction action;
    int times;
  };
  struct Response {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // A socket with the bytes read past the last message.
  struct Conn {
    int fd;
    std::string pending;
  };

  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
  }
  bool isStopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }
  bool track(int fd) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    openFds_.insert(fd);
    return true;
  }
  void closeFd(int fd, bool reset = false) {
    {
      std::lock_guard lock(mutex_);
      openFds_.erase(fd);
    }
    if (reset) {
      const linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
  }

  static bool readMore(Conn& c) {
    char buf[65536];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    c.pending.append(buf, static_cast<size_t>(n));
    return true;
  }
  static bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  static bool sendAll(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }

  // Reads a header block ("start line", then "name: value" lines).
  static bool readHead(Conn& c, std::string& startLine, std::vector<std::pair<std::string, std::string>>& headers) {
    size_t end;
    while ((end = c.pending.find("\r\n\r\n")) == std::string::npos) {
      if (c.pending.size() > (1u << 20) || !readMore(c)) return false;
    }
    const std::string head = c.pending.substr(0, end);
    c.pending.erase(0, end + 4);
    size_t pos = head.find("\r\n");
    startLine = head.substr(0, pos);
    while (pos != std::string::npos) {
      const size_t next = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
      pos = next;
    }
    return true;
  }
  static std::string find(const std::vector<std::pair<std::string, std::string>>& headers, const std::string& name) {
    for (const auto& [k, v] : headers)
      if (lower(k) == name) return v;
    return {};
  }
  // Reads a body of `length` bytes, or a chunked one, or (closeDelimited)
  // everything until the peer closes.
  static bool readBody(Conn& c, const std::vector<std::pair<std::string, std::string>>& headers, bool closeDelimited,
                       std::string& body) {
    if (lower(find(headers, "transfer-encoding")).find("chunked") != std::string::npos) {
      for (;;) {
        size_t eol;
        while ((eol = c.pending.find("\r\n")) == std::string::npos)
          if (!readMore(c)) return false;
        const size_t size = std::stoul(c.pending.substr(0, eol), nullptr, 16);
        c.pending.erase(0, eol + 2);
        while (c.pending.size() < size + 2)
          if (!readMore(c)) return false;
        body.append(c.pending, 0, size);
        c.pending.erase(0, size + 2);
        if (size == 0) return true;  // trailers are not used by our clients
      }
    }
    const std::string cl = find(headers, "content-length");
    if (!cl.empty()) {
      const size_t length = std::stoul(cl);
      while (c.pending.size() < length)
        if (!readMore(c)) return false;
      body = c.pending.substr(0, length);
      c.pending.erase(0, length);
      return true;
    }
    if (closeDelimited) {
      while (readMore(c)) {
      }
      body.swap(c.pending);
    }
    return true;
  }

  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (isStopping()) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (!track(fd)) {
        ::close(fd);
        return;
      }
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  FaultAction decide(const SeenRequest& req) {
    std::lock_guard lock(mutex_);
    for (auto& h : handlers_) {
      if (auto a = h(req)) {
        // A handler's held reply waits for the next release.
        if (a->holdReply && a->holdRelease == 0) a->holdRelease = releases_ + 1;
        return *a;
      }
    }
    for (auto& r : rules_) {
      if (r.times == 0) continue;
      if (!r.method.empty() && r.method != req.method) continue;
      if (req.target.find(r.contains) == std::string::npos) continue;
      if (r.times > 0) --r.times;
      return r.action;
    }
    if (upstreamPort_ > 0) return FaultAction::forward();
    return FaultAction::reply(404, "no rule for this request", "text/plain");
  }

  // Returns the request's place among those seen.
  std::size_t record(SeenRequest req) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(req));
    return seen_.size() - 1;
  }
  void noteReplyBytes(std::size_t seen, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (seen < seen_.size()) seen_[seen].replyBytes = bytes;
  }
  void noteReply(std::size_t seen, const Response& resp) {
    std::lock_guard lock(mutex_);
    if (seen >= seen_.size()) return;
    SeenRequest& r = seen_[seen];
    r.replyStatus = resp.status;
    r.replyHeaders.clear();
    for (const auto& [k, v] : resp.headers) {
      const std::string name = lower(k);
      // A HEAD's answer is its headers: its length is kept to be replayed.
      if (name == "content-length" && r.method != "HEAD") continue;
      if (name != "transfer-encoding" && name != "connection") r.replyHeaders.emplace_back(k, v);
    }
    r.replyKept = resp.body.size() <= SeenRequest::kKeptReplyBody;
    r.replyBody = r.replyKept ? resp.body : std::string();
  }

  // Waits up to `millis`, or until stop().
  void waitFor(int millis) {
    std::unique_lock lock(mutex_);
    stopCv_.wait_for(lock, std::chrono::milliseconds(millis), [this] { return stopping_; });
  }

  // Waits until release number `release` was given, or until stop().
  void waitForRelease(std::uint64_t release) {
    std::unique_lock lock(mutex_);
    ++heldNow_;
    stopCv_.wait(lock, [&] { return stopping_ || releases_ >= release; });
    --heldNow_;
  }

  void serve(int fd) {
    Conn c{fd, {}};
    for (;;) {
      std::string startLine;
      std::vector<std::pair<std::string, std::string>> headers;
      if (!readHead(c, startLine, headers)) break;
      SeenRequest req;
      const auto sp1 = startLine.find(' ');
      const auto sp2 = startLine.find(' ', sp1 + 1);
      req.method = startLine.substr(0, sp1);
      req.target = startLine.substr(sp1 + 1, sp2 - sp1 - 1);
      for (const auto& [k, v] : headers) req.headers[lower(k)] = v;
      const FaultAction action = decide(req);
      if (lower(req.header("expect")) == "100-continue" && !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;

      if (action.kind == FaultAction::Kind::ResetDuringBody) {
        while (c.pending.size() < action.resetAfterBytes && readMore(c)) {
        }
        req.body = c.pending.substr(0, std::min(c.pending.size(), action.resetAfterBytes));
        record(std::move(req));
        closeFd(fd, true);
        return;
      }
      if (!readBody(c, headers, false, req.body)) break;
      const std::size_t seen = record(req);
      if (action.kind == FaultAction::Kind::Reset) {
        closeFd(fd, true);
        return;
      }
      if (action.kind == FaultAction::Kind::Silent) {
        waitFor(24 * 3600 * 1000);
        break;
      }
      Response resp;
      if (action.kind == FaultAction::Kind::Reply) {
        resp.status = action.replyStatus;
        resp.reason = "Scripted";
        resp.headers = action.replyHeaders;
        resp.body = action.replyBody;
      } else if (!exchangeUpstream(req, resp)) {
        resp = Response{502, "Bad Gateway", {{"Content-Type", "text/plain"}}, "upstream unreachable"};
      }
      if (action.replyLost) {
        closeFd(fd, true);
        return;
      }
      if (action.delayMillis > 0) {
        waitFor(action.delayMillis);
        if (isStopping()) break;
      }
      if (action.holdReply) {
        waitForRelease(action.holdRelease);
        if (isStopping()) break;
      }
      if (!sendResponse(fd, req, resp, action, seen)) break;
      if (action.cutAt >= 0 || action.endlessBody || lower(req.header("connection")) == "close") break;
    }
    closeFd(fd);
  }

  bool sendResponse(int fd, const SeenRequest& req, Response resp, const FaultAction& action, std::size_t seen) {
    const bool head = req.method == "HEAD";
    if (action.statusOverride) resp.status = action.statusOverride;
    if (action.rewrite) resp.body = action.rewrite(resp.body);
    if (!resp.body.empty() && action.flipAt != -1) {
      const size_t at = action.flipAt == -2 ? resp.body.size() / 2 : static_cast<size_t>(action.flipAt);
      if (at < resp.body.size()) resp.body[at] = static_cast<char>(resp.body[at] ^ 0x01);
    }
    noteReply(seen, resp);
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + resp.reason + "\r\n";
    for (const auto& [k, v] : resp.headers) {
      const std::string name = lower(k);
      if (name == "transfer-encoding" || name == "connection") continue;
      if (name == "content-length" && !head) continue;
      out += k + ": " + v + "\r\n";
    }
    if (action.endlessBody) {
      out += "Connection: close\r\n";
    } else if (!head) {
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    }
    out += "\r\n";
    if (!sendAll(fd, out)) return false;
    if (head) return true;
    std::string body = resp.body;
    if (action.cutAt >= 0 && static_cast<size_t>(action.cutAt) < body.size()) body.resize(action.cutAt);
    noteReplyBytes(seen, body.size());
    if (!sendPaced(fd, body, action.tricklePerSecond)) return false;
    if (action.endlessBody) {
      const std::string block(action.tricklePerSecond ? std::max<size_t>(1, action.tricklePerSecond / 10) : 65536,
                              action.filler);
      while (!isStopping())
        if (!sendPaced(fd, block, action.tricklePerSecond)) return false;
    }
    return true;
  }

  // Sends `data` at `perSecond` bytes a second (0: at once), a tenth of a
  // second's worth at a time.
  bool sendPaced(int fd, const std::string& data, size_t perSecond) {
    if (perSecond == 0) return sendAll(fd, data);
    const size_t step = std::max<size_t>(1, perSecond / 10);
    for (size_t off = 0; off < data.size(); off += step) {
      if (isStopping() || !sendAll(fd, data.data() + off, std::min(step, data.size() - off))) return false;
      waitFor(100);
    }
    return true;
  }

  bool exchangeUpstream(const SeenRequest& req, Response& resp) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (!track(fd)) {
      ::close(fd);
      return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(upstreamPort_));
    ::inet_pton(AF_INET, upstreamHost_ == "localhost" ? "127.0.0.1" : upstreamHost_.c_str(), &addr.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok) {
      std::string out = req.method + " " + req.target + " HTTP/1.1\r\n";
      bool hadLength = false;
      for (const auto& [k, v] : req.headers) {
        if (k == "expect" || k == "transfer-encoding" || k == "connection") continue;
        if (k == "content-length") {
          hadLength = true;
          continue;
        }
        out += k + ": " + v + "\r\n";
      }
      if (hadLength || !req.body.empty()) out += "content-length: " + std::to_string(req.body.size()) + "\r\n";
      out += "connection: close\r\n\r\n";
      ok = sendAll(fd, out) && sendAll(fd, req.body);
    }
    if (ok) {
      Conn c{fd, {}};
      std::string statusLine;
      do {
        resp.headers.clear();
        statusLine.clear();
        ok = readHead(c, statusLine, resp.headers);
      } while (ok && statusLine.find(" 100 ") != std::string::npos);
      if (ok) {
        const auto sp1 = statusLine.find(' ');
        const auto sp2 = statusLine.find(' ', sp1 + 1);
        resp.status = std::stoi(statusLine.substr(sp1 + 1, sp2 - sp1 - 1));
        resp.reason = sp2 == std::string::npos ? "" : statusLine.substr(sp2 + 1);
        const bool noBody = req.method == "HEAD" || resp.status == 204 || resp.status == 304;
        if (!noBody) ok = readBody(c, resp.headers, true, resp.body);
      }
    }
    closeFd(fd);
    return ok;
  }

  std::string upstreamHost_;
  int upstreamPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  size_t heldNow_ = 0;          // replies waiting in waitForRelease()
  std::uint64_t releases_ = 0;  // calls of releaseHeld()
  std::set<int> openFds_;
  std::vector<std::thread> workers_;
  std::vector<Rule> rules_;
  std::vector<std::function<std::optional<FaultAction>(const SeenRequest&)>> handlers_;
  std::vector<SeenRequest> seen_;
};

}  // namespace corvane::testkit
