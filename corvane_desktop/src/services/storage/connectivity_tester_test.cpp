/*
 * Runs the connectivity test against a bucket held in memory and checks the result, its texts and
 * the exact order of requests. The scripted transport passes each request to ScriptedBucket, which
 * stores, returns or erases the object unless the test has replaced the answer for that method.
 * The fixture drives a tester over its own uploader, while the last test goes through run() with
 * environment variables and a stored device id.
 */
#include "services/storage/connectivity_tester.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "models/scratch_env_test_fixture.h"
#include "net/scripted_http_transport.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/storage/proven_put.h"
#include "services/storage/s3_uploader.h"

namespace corvane {
namespace {

// A scripted S3 bucket: keeps objects in memory and lets a test replace the
// answer of one method.
struct ScriptedBucket {
  std::mutex mu;
  std::map<std::string, Bytes> objects;
  std::map<std::string, std::function<HttpResponse(const RecordedRequest&)>> overrides;

  HttpResponse answer(const RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    // An override replaces the built-in behaviour entirely, so an overridden PUT stores nothing.
    // It runs with mu held and must not call answer() again, as the mutex is not recursive.
    if (overrides.count(r.method)) return overrides[r.method](r);
    // The 8 is the length of "/bucket/": a URL ending in "/bucket/a/b.bin?x=1" gives the key
    // "a/b.bin" once the query is cut. The bucket in the settings must therefore be called
    // "bucket".
    std::string key = r.url.substr(r.url.find("/bucket/") + 8);
    key = key.substr(0, key.find('?'));
    if (r.method == "PUT") {
      objects[key] = r.body;
      // Answers with the quoted MD5 of the body as ETag, the way S3 does for a simple unencrypted
      // put.
      return {200, {{"ETag", "\"" + md5Hex(r.body) + "\""}}, {}};
    }
    if (r.method == "GET") {
      if (!objects.count(key)) return {404, {}, toBytes("<Error><Code>NoSuchKey</Code></Error>")};
      return {200, {}, objects[key]};
    }
    if (r.method == "DELETE") {
      objects.erase(key);
      return {204, {}, {}};
    }
    return {405, {}, {}};
  }
};

class ConnectivityTesterTest : public ::testing::Test {
 protected:
  // Also called by hand inside a test to start over: the new transport has no recorded requests,
  // so methods() lists only the current case.
  void SetUp() override {
    bucket_.overrides.clear();
    bucket_.objects.clear();
    transport_ = std::make_shared<ScriptedHttpTransport>();
    transport_->setHandler([this](const RecordedRequest& r) { return bucket_.answer(r); });
    uploader_ = std::make_unique<S3Uploader>(
        S3Settings{"AKIDEXAMPLE", "secret", "http://127.0.0.1:9", "us-east-1", "bucket"}, transport_);
  }

  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : transport_->requests()) out.push_back(r.method);
    return out;
  }

  // Declared before the transport, whose handler reaches it through this, so it is destroyed after
  // the fixture's transport pointer.
  ScriptedBucket bucket_;
  std::shared_ptr<ScriptedHttpTransport> transport_;
  std::unique_ptr<S3Uploader> uploader_;
};

TEST_F(ConnectivityTesterTest, RoundTripSucceedsAndLeavesNothingBehind) {
  ConnectivityResult r = ConnectivityTester(*uploader_, "device-1").test();
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_GE(r.latencyMs, 0);
  EXPECT_EQ(methods(), (std::vector<std::string>{"PUT", "GET", "DELETE"}));
  auto put = transport_->requests()[0];
  EXPECT_EQ(put.body.size(), 32u);
  EXPECT_NE(put.url.find("/bucket/__cv_conntest/device-1-"), std::string::npos);
  EXPECT_TRUE(bucket_.objects.empty());
}

TEST(ConnectivityProbeKey, LabelCharactersOutsideTheSetBecomeOneUnderscoreEach) {
  // The two bytes of the last character yield one underscore, since 0xA4 is a continuation byte
  // and is skipped; with the one for "/" that makes the "__" before the dash.
  EXPECT_EQ(ConnectivityTester::probeKey("PC 01/\xc3\xa4", 1700000000123), "__cv_conntest/PC_01__-1700000000123.bin");
  EXPECT_EQ(ConnectivityTester::probeKey("anonymous", 5), "__cv_conntest/anonymous-5.bin");
}

struct StepFailure {
  const char* method;
  int status;
  int bodyBytes;  // for a GET answer: the length of the returned body (-1: none)
  const char* error;
  const char* detailStart;
  std::vector<std::string> expectedMethods;
};

TEST_F(ConnectivityTesterTest, EachStepFailureIsReportedWithItsTexts) {
  const StepFailure cases[] = {
      {"PUT", 403, -1, "PUT failed", "iDrive e2 rejected the upload (non-2xx response).", {"PUT"}},
      {"GET", 404, -1, "GET failed", "Object not found after upload (404).", {"PUT", "GET", "DELETE"}},
      {"GET", 200, 31, "GET mismatch",
       "Downloaded bytes do not match uploaded payload",
       {"PUT", "GET", "DELETE"}},
      {"GET", 500, -1, "GET failed", "", {"PUT", "GET", "DELETE"}},
      {"DELETE", 403, -1, "DELETE failed", "iDrive e2 rejected the delete (non-2xx response).", {"PUT", "GET", "DELETE"}},
  };
  for (const auto& c : cases) {
    SetUp();
    int status = c.status, bytes = c.bodyBytes;
    // The status and length are captured by value, so the handler does not depend on the loop's
    // variables.
    bucket_.overrides[c.method] = [status, bytes](const RecordedRequest&) {
      return HttpResponse{status, {}, bytes >= 0 ? Bytes(static_cast<std::size_t>(bytes), 7) : Bytes{}};
    };
    ConnectivityResult r = ConnectivityTester(*uploader_, "d").test();
    EXPECT_FALSE(r.success) << c.error;
    EXPECT_EQ(r.error.value_or(""), c.error);
    ASSERT_TRUE(r.errorDetail.has_value());
    // rfind with position 0 tests for a prefix; an empty detailStart matches any text, which
    // leaves the wording of the 500 case open.
    EXPECT_EQ(r.errorDetail->rfind(c.detailStart, 0), 0u) << *r.errorDetail;
    EXPECT_EQ(methods(), c.expectedMethods) << c.error;
  }
  SetUp();
  // One byte short of the 32 sent, to pin the complete mismatch text with both sizes.
  bucket_.overrides["GET"] = [](const RecordedRequest&) { return HttpResponse{200, {}, Bytes(31, 1)}; };
  EXPECT_EQ(ConnectivityTester(*uploader_, "d").test().errorDetail,
            "Downloaded bytes do not match uploaded payload (expected 32 bytes, got 31).");
}

TEST_F(ConnectivityTesterTest, TransportFailureOfTheUploadIsAResultNotAnException) {
  transport_->fail(TransportError::Kind::other, "connection refused");
  ConnectivityResult r = ConnectivityTester(*uploader_, "d").test();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "PUT failed");
  EXPECT_EQ(r.errorDetail, "connection refused");
  // A single request shows that the upload was not retried and that no deletion followed it.
  EXPECT_EQ(transport_->requestCount(), 1u);
}

class ConnectivityRunTest : public testing::ScratchEnvTest {};

TEST_F(ConnectivityRunTest, RunLabelsTheProbeWithTheStoredDeviceId) {
  // The settings are read from the process environment inside run(), so these must be set before
  // it is called and are unset at the end to keep them from other tests.
  setenv("CORVANE_CLOUD_ENDPOINT", "http://127.0.0.1:9", 1);
  setenv("CORVANE_CLOUD_BUCKET", "bucket", 1);
  ScriptedBucket bucket;
  auto transport = std::make_shared<ScriptedHttpTransport>();
  transport->setHandler([&](const RecordedRequest& r) { return bucket.answer(r); });
  installDesktopDatabaseFactory();
  LocalDb db;
  EXPECT_TRUE(ConnectivityTester::run(db, transport).success);
  EXPECT_NE(transport->requests()[0].url.find("/__cv_conntest/anonymous-"), std::string::npos);
  db.saveSetting("device_id", "PC 01");
  ConnectivityTester::run(db, transport);
  // The first run made three requests (PUT, GET, DELETE at 0 to 2), so index 3 is the upload of
  // the second run.
  EXPECT_NE(transport->requests()[3].url.find("/__cv_conntest/PC_01-"), std::string::npos);
  unsetenv("CORVANE_CLOUD_ENDPOINT");
  unsetenv("CORVANE_CLOUD_BUCKET");
  installDatabaseFactory(nullptr);
}

}  // namespace
}  // namespace corvane
