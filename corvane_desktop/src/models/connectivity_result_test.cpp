/*
 * Checks that a ConnectivityResult survives the trip through JSON, and which odd inputs are read
 * leniently and which throw.
 */
#include "models/connectivity_result.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "models/scratch_env_test_fixture.h"

namespace corvane {
namespace {

using ConnectivityResultTest = testing::ScratchEnvTest;

TEST_F(ConnectivityResultTest, JsonFormRoundTrips) {
  ConnectivityResult ok{.success = true, .latencyMs = 142, .testedAt = *IsoTime::parse("2026-05-01T12:00:00.500")};
  Json j = ok.toJson();
  EXPECT_EQ(j.size(), 3u);  // no error keys on success
  // The expected text is computed from the instant, not written out, so the check does not depend
  // on the time zone the test runs in.
  EXPECT_EQ(j["tested_at"], IsoTime::local(ok.testedAt.time).toUtc().toIsoString());
  auto back = ConnectivityResult::fromJson(j);
  EXPECT_TRUE(back.success);
  EXPECT_EQ(back.latencyMs, 142);
  EXPECT_EQ(back.testedAt.time, ok.testedAt.time);
  // The text written was UTC, yet the value read back is local.
  EXPECT_FALSE(back.testedAt.utc);

  ConnectivityResult failed{.success = false, .latencyMs = 9, .testedAt = IsoTime::localNow(), .error = "put",
                            .errorDetail = "HTTP 403"};
  auto failedBack = ConnectivityResult::fromJson(failed.toJson());
  EXPECT_EQ(failedBack.error, "put");
  EXPECT_EQ(failedBack.errorDetail, "HTTP 403");
}

// Missing or unusable times become the epoch and 12.9 is cut to 12, but a success or error of the
// wrong type throws.
TEST_F(ConnectivityResultTest, ReadsLooseValues) {
  auto r = ConnectivityResult::fromJson(Json{{"latency_ms", 12.9}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.latencyMs, 12);
  EXPECT_EQ(r.testedAt.time, SystemTime{});
  EXPECT_EQ(ConnectivityResult::fromJson(Json{{"tested_at", "garbage"}}).testedAt.time, SystemTime{});
  EXPECT_THROW(ConnectivityResult::fromJson(Json{{"success", "yes"}}), InvalidArgumentError);
  EXPECT_THROW(ConnectivityResult::fromJson(Json{{"error", Json::array()}}), InvalidArgumentError);
}

}  // namespace
}  // namespace corvane
