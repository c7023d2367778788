// The real ports the window plugs into the state, each against a real peer:
// the background task's status through the task-registry stand-ins, the
// connectivity test against the S3 peer as the built-in bucket, and the data
// key taken from the machine keystore.
#include "services/app_state/production_seams.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "services/app_state/app_state_test_fixture.h"
#include "services/keys/key_service_test_fixture.h"
#include "services/storage/peers_test_fixture.h"
#include "testing/sim_host.h"

namespace corvane {
namespace {

class ServiceProbeTest : public winsim::SimHost {
 protected:
  std::vector<Program> programs() const override {
    return {{buildBinary("tasksim"), {}, {"schtasks", "sc.exe", "tasklist", "powershell", "powershell.exe"}}};
  }
};

TEST_F(ServiceProbeTest, TheProbeReadsTheTaskThroughTheSystemTools) {
  ServiceManagerStatusProbe probe;
  ServiceStatus status = probe.status();
  EXPECT_FALSE(status.installed);
  EXPECT_EQ(status.state, "not_installed");

  // The task exists and no runner process lives: installed and stopped.
  const corvane::ProcessResult created =
      runChild("schtasks", {"/create", "/tn", "CorvaneService", "/tr", "\"/bin/true\" --service", "/sc", "onstart",
                            "/ru", "SYSTEM", "/rl", "HIGHEST", "/f"});
  ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
  status = probe.status();
  EXPECT_TRUE(status.installed);
  EXPECT_EQ(status.state, "stopped");
}

}  // namespace

namespace testing {
namespace {

class ConnectivityPortTest : public AppStateTest {
 protected:
  void useBucket(const std::string& secret) {
    ::setenv("CORVANE_CLOUD_ENDPOINT", testpeers::s3Peer().baseUrl().c_str(), 1);
    ::setenv("CORVANE_CLOUD_BUCKET", testpeers::kS3Bucket.c_str(), 1);
    ::setenv("CORVANE_CLOUD_ACCESS_KEY", testpeers::kS3AccessKey.c_str(), 1);
    ::setenv("CORVANE_CLOUD_SECRET_KEY", secret.c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"CORVANE_CLOUD_ENDPOINT", "CORVANE_CLOUD_BUCKET", "CORVANE_CLOUD_ACCESS_KEY",
                             "CORVANE_CLOUD_SECRET_KEY"})
      ::unsetenv(name);
    AppStateTest::TearDown();
  }
};

TEST_F(ConnectivityPortTest, TheStateRunsTheRealTestAndKeepsItsResult) {
  adjustDeps_ = [](AppStateDeps& deps) { deps.work = productionAppStateWork(); };
  AppState& s = state();
  struct Case {
    std::string secret;
    bool success;
    std::string error;
  };
  for (const Case& c : {Case{testpeers::kS3SecretKey, true, ""}, Case{"not-the-secret", false, "PUT failed"}}) {
    SCOPED_TRACE(c.secret);
    useBucket(c.secret);
    std::optional<ConnectivityResult> heard;
    s.runConnectivityTest([&](std::exception_ptr e, const std::optional<ConnectivityResult>& r) {
      EXPECT_FALSE(e);
      heard = r;
    });
    loop_.runUntilIdle();
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->success, c.success);
    EXPECT_EQ(heard->error.value_or(""), c.error);
    ASSERT_TRUE(db_.getConnectivityResult());
    EXPECT_EQ(db_.getConnectivityResult()->success, c.success);
  }
}

}  // namespace
}  // namespace testing

namespace testing_support {
namespace {

TEST_F(KeyServiceTest, TheUnlockWorkTakesTheKeyFromTheMachineKeystore) {
  keys_->setPassphrase("alpha");  // also hands the key to the machine keystore
  auto other = makeService();     // another process, its key locked
  ASSERT_FALSE(other->isUnlocked());
  keystoreUnlockWork(other.get())();
  EXPECT_TRUE(other->isUnlocked());
  EXPECT_EQ(other->activeDekFingerprint(), keys_->activeDekFingerprint());

  // No keystore: the work ends quietly and the key stays locked.
  ServiceScopedKeystore::clear();
  auto third = makeService();
  EXPECT_NO_THROW(keystoreUnlockWork(third.get())());
  EXPECT_FALSE(third->isUnlocked());
}

}  // namespace
}  // namespace testing_support
}  // namespace corvane
