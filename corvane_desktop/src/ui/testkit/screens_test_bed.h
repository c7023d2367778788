#pragma once
// ScreensTest: the test bed of the backup, restore and report pages. On
// UiTest (a real AppState over the account-backend stand-in with a signed-in
// user and a registered device; machine data, application support, home and
// CORVANE_HOST_ROOT in the scratch folder) it adds:
//  - the real runners of defaultRunnerFactory(), so a page's backup really
//    stores packs and manifests;
//  - notifications recorded in a file named by CORVANE_NOTIFICATIONS_FILE
//    (so child processes of a test write to the same record);
//  - the S3 and Azure peers on loopback, with the built-in cloud pointed at
//    the S3 peer through CORVANE_CLOUD_ENDPOINT (and its bucket and keys);
//  - destinations on a scratch folder, the S3 peer (a prefix of its own per
//    test) and the Azure peer (a container of its own per test), listings of
//    what a destination stores, source trees and a restore that compares
//    the restored files with their source.
// A private S3 peer (ownS3Peer) can be stopped mid-test; silentPeer() is an
// address that accepts connections and answers only after a delay.
// Tests of the bed use worker threads for the state's blocking work. The
// simulated Hyper-V and server hosts come as layers over the bed
// (sim_host_layers.h: ScreensOnSim<HvSimLayer>, ScreensOnSim<SrvSimLayer>).
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "models/destination_config.h"
#include "services/notifications/recording_notification_sink.h"
#include "services/storage/peers_test_fixture.h"
#include "ui/testkit/ui_fixture.h"

namespace corvane::ui::testing {

class SlowHttpPeer;

class ScreensTest : public UiTest {
 protected:
  ScreensTest();
  ~ScreensTest() override;
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path scratch() const { return scratch_; }
  const std::string& userId() const { return userId_; }
  // "users/<user id>/sets/<set id>/"
  std::string setPrefix(const std::string& setId) const;

  DestinationConfig localDestination(const std::string& name);
  DestinationConfig s3Destination(const std::string& endpoint = {});
  DestinationConfig azureDestination();

  // Keys stored under `prefix` on the destination, sorted.
  std::vector<std::string> objectsUnder(const DestinationConfig& destination, const std::string& prefix) const;
  // Writes the files (relative path -> content) under scratch/<name>.
  std::filesystem::path writeSource(const std::string& name, const std::map<std::string, std::string>& files);
  // A set of the files under `source` on `destinations`, run by hand only.
  BackupSet fileSet(const std::string& id, const std::string& name, const std::filesystem::path& source,
                    std::vector<DestinationConfig> destinations);
  // Adds the set through the state, runs one backup through the state and
  // waits until it ended; true when it succeeded.
  bool backUp(const BackupSet& set);
  // Restores the newest restore point of the set read from destination
  // `index` with RealRestoreRunner into a fresh folder and tells whether
  // every file equals its source under `source` ("" when equal, else why).
  std::string restoreDiffers(const BackupSet& set, std::size_t index, const std::filesystem::path& source);
  // Notifications written to the record so far.
  std::vector<RecordedNotification> notificationsShown() const;

  // An S3 peer of this test alone; destroying it stops it.
  std::unique_ptr<testpeers::PeerProcess> ownS3Peer();
  // An address on loopback that accepts requests and answers each (with a
  // 503) only after `delay`.
  std::string silentPeer(std::chrono::milliseconds delay);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
  std::string s3Prefix_;
  std::vector<std::unique_ptr<SlowHttpPeer>> slowPeers_;
};

}  // namespace corvane::ui::testing
