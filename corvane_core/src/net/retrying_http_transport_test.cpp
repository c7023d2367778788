/*
 * These tests drive RetryingHttpTransport against a scripted inner transport, so each try consumes
 * one queued step and no network is involved. The fixture replaces the sleeper with one that
 * records the requested waits, which makes the timing checkable without real delays. The request
 * count shows how many tries were made, and the recorded waits show what happened between them. A
 * try beyond the script would raise StateError, so an unwanted extra retry also shows up as a
 * failure.
 */
#include "net/retrying_http_transport.h"

#include <gtest/gtest.h>

#include "net/scripted_http_transport.h"

namespace corvane {
namespace {

// A source that can be read once only, like a pipe.
class OneShotSource : public ByteSource {
 public:
  // inner_ is built from the member bytes_, not from the parameter, which has already been moved
  // from.
  explicit OneShotSource(Bytes bytes) : bytes_(std::move(bytes)), inner_(bytes_) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read(std::uint8_t* out, std::size_t max) override { return inner_.read(out, max); }

 private:
  // Must stay declared before inner_: members are initialised in declaration order, and inner_ is
  // built from this one.
  Bytes bytes_;
  SpanSource inner_;
};

// The transport is declared last because its initialiser uses script and its sleeper writes to
// sleeps.
struct RetryFixture : ::testing::Test {
  std::shared_ptr<ScriptedHttpTransport> script = std::make_shared<ScriptedHttpTransport>();
  std::vector<std::chrono::milliseconds> sleeps;
  // Four tries, first wait 100 ms, cap 250 ms. The cap is deliberately not a doubling of 100, so a
  // capped wait differs from a doubled one.
  RetryingHttpTransport transport{script, RetryPolicy{4, std::chrono::milliseconds(100), std::chrono::milliseconds(250)},
                                  [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
};

TEST_F(RetryFixture, RetriesTransientAnswersWithGrowingWaitsUntilOneSucceeds) {
  script->respond(503);
  script->fail(TransportError::Kind::broken);
  script->respond(429);
  script->respond(200, toBytes("done"));
  HttpRequest request;
  request.url = "http://h/x";
  HttpResponse response = transport.send(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(toString(response.body), "done");
  EXPECT_EQ(script->requestCount(), 4u);
  using ms = std::chrono::milliseconds;
  // The wait doubles from 100 to 200, then 400 is cut to the cap of 250. The fourth try succeeds,
  // so there are three waits for four requests.
  EXPECT_EQ(sleeps, (std::vector<ms>{ms(100), ms(200), ms(250)}));
}

TEST_F(RetryFixture, GivesUpAfterTheLastAttemptWithTheLastOutcome) {
  for (int i = 0; i < 4; ++i) script->respond(500);
  HttpRequest request;
  request.url = "http://h/x";
  EXPECT_EQ(transport.send(request).status, 500);
  EXPECT_EQ(script->requestCount(), 4u);

  // With the first four steps used up, these four failures bring the total to eight requests.
  for (int i = 0; i < 4; ++i) script->fail(TransportError::Kind::timeout);
  EXPECT_THROW(transport.send(request), TransportError);
  EXPECT_EQ(script->requestCount(), 8u);
}

TEST_F(RetryFixture, DoesNotRetryDefiniteAnswersOrPermanentFailures) {
  // 501 lies between the retried 500 and 502, so this list also guards against treating the whole
  // 5xx range as retryable.
  for (int status : {200, 201, 204, 400, 403, 404, 416, 501}) {
    script->respond(status);
    HttpRequest request;
    request.url = "http://h/x";
    EXPECT_EQ(transport.send(request).status, status);
  }
  script->fail(TransportError::Kind::resolve);
  HttpRequest request;
  request.url = "http://h/x";
  EXPECT_THROW(transport.send(request), TransportError);
  // Eight statuses plus one resolve failure, one request each.
  EXPECT_EQ(script->requestCount(), 9u);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(RetryFixture, ResendsARewindableBodyInFullButNeverAHalfReadOne) {
  Bytes payload = toBytes("payload bytes");
  SpanSource rewindable(payload);
  script->respond(503);
  script->respond(200);
  HttpRequest request;
  request.method = "PUT";
  request.url = "http://h/x";
  request.bodySource = &rewindable;
  EXPECT_EQ(transport.send(request).status, 200);
  auto recorded = script->requests();
  ASSERT_EQ(recorded.size(), 2u);
  // The first try drained the source, so a complete second body proves it was rewound before the
  // resend.
  EXPECT_EQ(recorded[1].body, payload);

  OneShotSource once(payload);
  script->respond(503);
  script->respond(200);
  request.bodySource = &once;
  // The source cannot be rewound, so the first answer comes back as it is and the queued 200 stays
  // unused: two earlier requests plus this one make three.
  EXPECT_EQ(transport.send(request).status, 503);
  EXPECT_EQ(script->requestCount(), 3u);
}

TEST_F(RetryFixture, HonoursRetryAfterWithinTheCap) {
  script->respond(503, {}, {{"Retry-After", "0"}});
  script->respond(503, {}, {{"Retry-After", "30"}});
  script->respond(200);
  HttpRequest request;
  request.url = "http://h/x";
  EXPECT_EQ(transport.send(request).status, 200);
  using ms = std::chrono::milliseconds;
  // "0" replaces the computed 100 ms with no wait, and "30" becomes 30000 ms, cut to 250. Ignoring
  // the header would give 100 and 200 instead.
  EXPECT_EQ(sleeps, (std::vector<ms>{ms(0), ms(250)}));
}

}  // namespace
}  // namespace corvane
