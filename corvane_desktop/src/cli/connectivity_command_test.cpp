// connectivity test through the real executable against the S3 peer as the
// built-in cloud bucket.
#include "services/storage/peers_test_fixture.h"
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

using namespace corvane::testpeers;

// Passes the cloud settings to each run separately, so one test can go from the right secret to a
// wrong one and compare exit code, text and JSON.
class ConnectivityCommandTest : public CliTest {
 protected:
  // Only the secret varies; endpoint, bucket and access key still match the peer, so a failure
  // comes from the secret.
  std::map<std::string, std::string> bucket(const std::string& secret = kS3SecretKey) {
    return {{"CORVANE_CLOUD_ENDPOINT", s3Peer().baseUrl()},
            {"CORVANE_CLOUD_BUCKET", kS3Bucket},
            {"CORVANE_CLOUD_ACCESS_KEY", kS3AccessKey},
            {"CORVANE_CLOUD_SECRET_KEY", secret}};
  }
};

TEST_F(ConnectivityCommandTest, ARoundTripSucceedsAndAWrongKeyFails) {
  CliRun run = cli({"connectivity", "test"}, "", bucket());
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  const auto out = lines(run.out);
  // The error and detail lines are printed only when set, so a success has exactly three lines.
  ASSERT_EQ(out.size(), 3u) << run.out;
  EXPECT_EQ(out[0], "SUCCESS");
  EXPECT_EQ(out[1].rfind("  latency_ms: ", 0), 0u);
  EXPECT_EQ(out[2].rfind("  tested_at:  ", 0), 0u);
  EXPECT_EQ(out[2].back(), 'Z');

  // The word `test` may be left out: the handler refuses only a different first argument.
  run = cli({"connectivity", "--json"}, "", bucket("not-the-secret"));
  EXPECT_EQ(run.exitCode, 1);
  Json result = parseJson(run.out);
  EXPECT_EQ(result["success"], false);
  EXPECT_TRUE(result["latency_ms"].is_number_integer());
  EXPECT_EQ(result["error"], "PUT failed");
  EXPECT_TRUE(result.contains("error_detail"));

  run = cli({"connectivity", "test"}, "", bucket("not-the-secret"));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(lines(run.out)[0], "FAIL");
  EXPECT_EQ(lines(run.out)[3], "  error:      PUT failed");
  EXPECT_EQ(lines(run.out)[4].rfind("  detail:     ", 0), 0u);
}

TEST_F(ConnectivityCommandTest, OtherSubcommandsAreRefused) {
  // Needs no bucket: the handler returns before the probe runs.
  CliRun run = cli({"connectivity", "ping"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error: Usage: corvane connectivity test\n");
}

}  // namespace
}  // namespace corvane::clitest
