// A rotation and a backup of the same set never interleave: the rotation
// holds the set's exclusive store lock while it re-encrypts the set.
#include "services/rotation/rotation_set_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "services/rotation/rotation_store_test_fixture.h"

namespace corvane::testing_support {
namespace {

using namespace std::chrono_literals;

template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class RotationSetLockTest : public RotationStoreTest {
 protected:
  void SetUp() override {
    seedStore();
    keys_->beginDekRotation(kPassphrase);
    rotationId_ = rotation_->plan().rotationId;
  }

  // The keys of the manifest items (not chunk items) of a rotation, in order.
  DekRotationListener recordInto(std::vector<DekRotationProgress>& items) {
    return [&items](const DekRotationProgress& p) {
      if (!dynamic_cast<const DekRotationChunkProgress*>(&p)) items.push_back(p);
      return true;
    };
  }

  std::string rotationId_;
};

TEST_F(RotationSetLockTest, ABackupAlreadyRunningKeepsTheRotationWaiting) {
  const std::string firstManifest = manifestsPrefix("setA") + "1000.json";
  const Bytes before = backend_->get(firstManifest).value();
  // A backup of setA holds its shared lock (taken before its catalog load).
  std::unique_ptr<StoreLock> backup = StoreLock::acquire(*backend_, kUser, "setA", StoreLockKind::backup, "run-1");

  std::vector<DekRotationProgress> items;
  std::thread rotating([&] { rotation_->rotate(rotationId_, recordInto(items)); });
  // The rotation wrote its lock, found the backup, stood aside and tried again.
  EXPECT_TRUE(eventually([&] { return backend_->exclusiveLockWrites >= 3; }));
  EXPECT_EQ(backend_->get(firstManifest).value(), before);

  backup->release();
  rotating.join();
  ASSERT_FALSE(items.empty());
  EXPECT_TRUE(items.back().done);
  EXPECT_EQ(restoreAll(), original_);
  // Every lock of the rotation is gone with it.
  for (const std::string set : {"setA", "setB", "setC"}) EXPECT_TRUE(keysUnder(locksPrefix(kUser, set)).empty()) << set;
}

TEST_F(RotationSetLockTest, ABackupStartingWhileTheSetIsRotatedWaitsForIt) {
  StoreLockOptions backupOptions;
  backupOptions.pollInterval = 10ms;
  std::atomic<bool> backupWaiting{false};
  std::atomic<bool> backupGotLock{false};
  std::string waitingMessage;
  std::thread backup;
  bool gotLockDuringSetA = false;

  std::vector<DekRotationProgress> items;
  rotation_->rotate(rotationId_, [&](const DekRotationProgress& p) {
    if (dynamic_cast<const DekRotationChunkProgress*>(&p)) return true;
    items.push_back(p);
    if (p.manifestStorageKey == manifestsPrefix("setA") + "1000.json") {
      // Between the two manifests of setA a backup of the set starts.
      backup = std::thread([&] {
        auto lock = StoreLock::holdForBackup(
            *backend_, kUser, "setA", "run-2", std::nullopt,
            [&](const std::string& message) {
              waitingMessage = message;
              backupWaiting = true;
            },
            backupOptions);
        backupGotLock = true;
        lock->release();
      });
      EXPECT_TRUE(eventually([&] { return backupWaiting.load(); }));
    }
    if (p.manifestStorageKey == manifestsPrefix("setA") + "2000.json") gotLockDuringSetA = backupGotLock;
    return true;
  });
  backup.join();

  EXPECT_FALSE(gotLockDuringSetA);
  EXPECT_TRUE(backupGotLock);
  EXPECT_EQ(waitingMessage.rfind("Waiting for the key rotation of ", 0), 0u) << waitingMessage;
  ASSERT_FALSE(items.empty());
  EXPECT_TRUE(items.back().done);
  EXPECT_EQ(restoreAll(), original_);
}

TEST(RotationSetLocks, TheSetIsTakenFromTheManifestKey) {
  struct Case {
    std::string key;
    std::pair<std::string, std::string> userAndSet;
  };
  const std::vector<Case> cases = {
      {"users/u1/sets/setA/manifests/1000.json", {"u1", "setA"}},
      {"users/u1/sets/setA/packs/1000.pack", {}},
      {"users//sets/setA/manifests/1.json", {}},
      {"other/u1/sets/setA/manifests/1.json", {}},
      {"users/u1/sets/setA", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(RotationSetLocks::userAndSetOf(c.key), c.userAndSet) << c.key;
}

}  // namespace
}  // namespace corvane::testing_support
