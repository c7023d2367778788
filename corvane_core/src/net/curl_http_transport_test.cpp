/*
 * Drives the libcurl transport over real loopback sockets, so what is checked is what crossed the
 * wire. Ordinary answers come from an httplib server on its own thread; cut-off, silent and
 * refused connections come from a raw socket peer. Tests register their handlers before start(),
 * because the server thread uses the routes from then on, and build addresses after it, because
 * the port is known only then. Handlers copy what they received into locals of the test, which it
 * reads once send() has returned.
 */
#include "net/curl_http_transport.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace corvane {
namespace {

// An httplib server on a free loopback port, stopped when the test ends.
struct LoopbackServer {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  void start() {
    // One request per connection, so stop() need not wait out idle keep-alives.
    server.set_keep_alive_max_count(1);
    // Binding comes before the thread starts, so the port is set by the time start() returns.
    port = server.bind_to_any_port("127.0.0.1");
    // The wait after this keeps a test from sending, or the destructor from calling stop(), before
    // the server loop runs.
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    server.stop();
    // A server that was never started has no thread, and joining an empty std::thread throws.
    if (thread.joinable()) thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// A raw socket peer for misbehaviour httplib will not produce: it reads the
// request head, writes `reply` verbatim, then holds the connection open for
// `holdMs` before closing it.
struct RawPeer {
  int fd = -1;
  int port = 0;
  std::thread thread;
  std::atomic<bool> stop{false};
  RawPeer(std::string reply, int holdMs) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero here, so bind() picks a free one and getsockname() reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::listen(fd, 4);
    // Serves a single connection. The reply is captured by value because the thread outlives the
    // constructor's parameter.
    thread = std::thread([this, reply, holdMs] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // The blank line may be split between two reads, so the search covers everything gathered so
      // far and not just the latest piece.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (!reply.empty()) (void)!::write(c, reply.data(), reply.size());
      // Sleeping in steps of 10 ms lets the destructor cut a 5000 ms hold short after about one
      // step.
      for (int waited = 0; waited < holdMs && !stop; waited += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::close(c);
    });
  }
  ~RawPeer() {
    // Setting the flag ends a hold under way. On Linux the shutdown that follows wakes a thread
    // still blocked in accept(), so join() returns even when no client ever connected.
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
};

TEST(CurlHttpTransportTest, SendsMethodHeadersAndBodyExactlyAsGiven) {
  LoopbackServer peer;
  std::string seenHost, seenType, seenExpect, seenLength;
  std::string seenBody;
  peer.server.Put("/bucket/a b", [&](const httplib::Request& req, httplib::Response& res) {
    seenHost = req.get_header_value("Host");
    seenType = req.get_header_value("Content-Type");
    seenExpect = req.get_header_value("Expect");
    seenLength = req.get_header_value("Content-Length");
    seenBody = req.body;
    res.status = 201;
    res.set_header("ETag", "\"abc\"");
  });
  peer.start();
  CurlHttpTransport transport;
  HttpRequest request;
  request.method = "PUT";
  request.url = peer.url("/bucket/a%20b");
  // Without this Host entry curl would send the address with its port, so seeing the bare address
  // on the server proves that the given header replaced curl's own.
  request.headers = {{"Host", "127.0.0.1"}, {"Content-Type", "application/octet-stream"}};
  request.body = toBytes("hello");
  HttpResponse response = transport.send(request);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.header("etag"), "\"abc\"");
  EXPECT_EQ(seenHost, "127.0.0.1");
  EXPECT_EQ(seenType, "application/octet-stream");
  // httplib returns an empty string for an absent header, so this checks that no Expect header
  // went out.
  EXPECT_EQ(seenExpect, "");
  EXPECT_EQ(seenLength, "5");
  EXPECT_EQ(seenBody, "hello");
}

TEST(CurlHttpTransportTest, StreamsABodySourceAndSendsZeroLengthPuts) {
  LoopbackServer peer;
  std::vector<std::string> bodies;
  std::vector<std::string> types;
  peer.server.Put("/x", [&](const httplib::Request& req, httplib::Response& res) {
    bodies.push_back(req.body);
    types.push_back(req.get_header_value("Content-Type"));
    res.status = 200;
  });
  peer.start();
  CurlHttpTransport transport;
  // The size is twelve times 256 KiB plus 7 bytes, so the body does not end on the boundary of the
  // upload buffer the transport asks for.
  Bytes big(3 * 1024 * 1024 + 7);
  // Because 31 is odd, the pattern runs through all 256 byte values before it repeats, and a piece
  // shifted by less than that breaks the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  SpanSource source(big);
  HttpRequest request;
  request.method = "PUT";
  request.url = peer.url("/x");
  request.bodySource = &source;
  EXPECT_EQ(transport.send(request).status, 200);

  // Neither a body nor a source is set; the method alone makes the transport send an upload of
  // length 0.
  HttpRequest empty;
  empty.method = "PUT";
  empty.url = peer.url("/x");
  EXPECT_EQ(transport.send(empty).status, 200);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], std::string(big.begin(), big.end()));
  EXPECT_EQ(bodies[1], "");
  // curl must not invent a form content type for a body without one.
  EXPECT_EQ(types[0], "");
}

TEST(CurlHttpTransportTest, ReturnsErrorStatusesAsAnswersWithTheirBodies) {
  LoopbackServer peer;
  peer.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<Error><Code>NoSuchKey</Code></Error>", "application/xml");
  });
  peer.server.Delete("/busy", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  peer.start();
  CurlHttpTransport transport;
  HttpRequest get;
  get.url = peer.url("/missing");
  HttpResponse r = transport.send(get);
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(toString(r.body).find("NoSuchKey"), std::string::npos);
  HttpRequest del;
  del.method = "DELETE";
  del.url = peer.url("/busy");
  // The curl transport is used here without the retrying one around it, so the 503 comes back from
  // a single attempt.
  EXPECT_EQ(transport.send(del).status, 503);
}

TEST(CurlHttpTransportTest, AReplyPastItsCapEndsTheTransferInsteadOfFillingMemory) {
  LoopbackServer peer;
  // A reply that never ends (chunked, no length) and one just at the cap.
  peer.server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      static const std::string block(64 * 1024, 'a');
      // The write fails once the client has dropped the connection, and that result ends the
      // provider, so the server can stop.
      return sink.write(block.data(), block.size());
    });
  });
  peer.server.Get("/fits", [](const httplib::Request&, httplib::Response& res) {
    // This is exactly the cap of 262144 bytes. The transport refuses only what would go beyond it,
    // so the body is held whole.
    res.set_content(std::string(256 * 1024, 'b'), "application/json");
  });
  peer.start();
  CurlHttpTransport transport;
  HttpRequest request;
  request.url = peer.url("/endless");
  request.maxBodyBytes = 256 * 1024;
  try {
    transport.send(request);
    FAIL() << "an endless reply must end at the cap";
  } catch (const ReplyTooLargeError& e) {
    EXPECT_STREQ(e.what(), "the server's reply is larger than 256 KiB");
  }
  // The same thread sends again, so this also shows that the reused curl handle works after a
  // transfer ended at the cap.
  request.url = peer.url("/fits");
  EXPECT_EQ(transport.send(request).body.size(), 256u * 1024u);
}

TEST(CurlHttpTransportTest, ABodyCutShortIsABrokenTransferNotAnAnswer) {
  // The head promises 100 bytes but only 16 follow before the peer closes, which curl reports as
  // an error although the status was 200.
  RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a few bytes", 0);
  CurlHttpTransport transport;
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(peer.port) + "/x";
  try {
    transport.send(request);
    FAIL() << "a cut-off body must not pass as an answer";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::broken);
    EXPECT_TRUE(e.transient());
  }
}

TEST(CurlHttpTransportTest, AStalledPeerTimesOut) {
  // The peer takes the request and stays silent for up to 5000 ms, well past the 300 ms limit on
  // the whole exchange, so the limit is what ends it.
  RawPeer peer("", 5000);
  CurlHttpTransport transport;
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(peer.port) + "/x?token=secret";
  request.timeout = std::chrono::milliseconds(300);
  try {
    transport.send(request);
    FAIL() << "expected a time-out";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::timeout);
    // Queries may carry tokens; messages leave them out.
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
  }
}

TEST(CurlHttpTransportTest, ARefusedConnectionIsAConnectFailure) {
  int port;
  {
    // The peer only lends its port number: leaving the scope closes the listener, so the request
    // finds nobody there.
    RawPeer closed("", 0);
    port = closed.port;
  }
  CurlHttpTransport transport;
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  try {
    transport.send(request);
    FAIL() << "expected a refused connection";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::connect);
  }
}

TEST(CurlHttpTransportTest, AFailingBodySourceAbortsWithItsOwnError) {
  LoopbackServer peer;
  peer.server.Put("/x", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  peer.start();
  struct Failing : ByteSource {
    std::size_t calls = 0;
    std::uint64_t size() const override { return 1 << 20; }
    std::size_t read(std::uint8_t* out, std::size_t max) override {
      // Two reads succeed first, so the error strikes in mid-upload, after at most 2000 of 1048576
      // bytes. The read callback stores the exception, since it must not pass through libcurl's C
      // code, and send() rethrows it with its type intact.
      if (++calls > 2) throw FileSystemError("read failed", "/spool/pack", 5);
      std::fill_n(out, std::min<std::size_t>(max, 1000), 0x42);
      return std::min<std::size_t>(max, 1000);
    }
  } failing;
  CurlHttpTransport transport;
  HttpRequest request;
  request.method = "PUT";
  request.url = peer.url("/x");
  request.bodySource = &failing;
  EXPECT_THROW(transport.send(request), FileSystemError);

  // A source shorter than it announced fails the request too.
  Bytes few = toBytes("abc");
  struct Short : SpanSource {
    using SpanSource::SpanSource;
    // Ten bytes are announced but three are held: the first read gives 3, the next gives 0, and
    // the read callback turns that early end into a StateError.
    std::uint64_t size() const override { return 10; }
  } shortSource(few);
  request.bodySource = &shortSource;
  EXPECT_THROW(transport.send(request), StateError);
}

TEST(CurlHttpTransportTest, ManyThreadsShareOneTransport) {
  LoopbackServer peer;
  peer.server.Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.matches[1].str(), "text/plain");
  });
  peer.start();
  CurlHttpTransport transport;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the objects
    // taken by reference live until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        HttpRequest request;
        // Each request has its own number, since i stays below 100: thread 3 asks for 300 to 319.
        // A reply handed to the wrong thread would not match.
        request.url = peer.url("/n/" + std::to_string(t * 100 + i));
        if (toString(transport.send(request).body) == std::to_string(t * 100 + i)) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 160);
}

}  // namespace
}  // namespace corvane
