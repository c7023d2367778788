#include "services/housekeeping/store_lock.h"

#include <gtest/gtest.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/installation_id.h"
#include "platform/process_liveness.h"
#include "services/housekeeping/chunk_garbage_collector.h"
#include "services/housekeeping/faulty_backend_test_fixture.h"
#include "services/housekeeping/store_test_fixture.h"
#include "services/storage/local_backend.h"

namespace corvane {
namespace {

// How long this machine has been up, in milliseconds.
std::int64_t bootAgeMs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}


using namespace std::chrono_literals;
using testing_support::FaultyBackend;
using testing_support::idOf;
using testing_support::manifestKey;
using testing_support::packKey;
using testing_support::writePack;

constexpr std::int64_t kNow = 1800000000000;
constexpr std::int64_t kOld = kNow - 48LL * 3600 * 1000;
const std::string kLocks = "users/u1/sets/s1/locks/";

// A clock the test moves by hand; lock times and lapses follow it.
struct FakeClock {
  std::atomic<std::int64_t> ms{kNow};
  Clock clock() {
    return [this] { return fromEpochMillis(ms.load()); };
  }
  void advance(std::chrono::milliseconds by) { ms += by.count(); }
};

// Waits (up to a generous deadline) for a condition another thread makes true.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class StoreLockTest : public testing_support::ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    local_ = std::make_unique<LocalBackend>(scratch() / "dest", "Local PC");
    backend_ = std::make_unique<FaultyBackend>(*local_);
    lockOptions_.clock = clock_.clock();
    lockOptions_.refreshInterval = 1h;  // refreshed by hand unless a test says otherwise
    lockOptions_.pollInterval = 1ms;
    gc_.now = fromEpochMillis(kNow);
    gc_.lock = lockOptions_;
  }

  // A set whose only manifest references nothing of the old pack: a pruned
  // history whose pack a running backup may still deduplicate against.
  void unreferencedOldPack() {
    ASSERT_TRUE(local_->put(manifestKey("u1", "s1", kOld + 9), toBytes(R"({"files":[]})")));
    writePack(*local_, "u1", "s1", kOld, {{idOf("old"), toBytes("body")}});
  }
  bool oldPackStored() { return local_->get(packKey("u1", "s1", kOld, ".pack")).has_value(); }

  // The lock a process left behind when it died at `timeMs`.
  std::string plantLock(StoreLockKind kind, std::int64_t timeMs, const std::string& host = "other-host",
                        std::int64_t pid = 4242, const std::string& bootId = "", std::uint64_t processStart = 0,
                        const std::string& installation = "") {
    LockRecord record{lockKeyFor(kLocks, kind, "dead", "00000000deadbeef"), kind, host, pid, "dead", timeMs, bootId,
                      processStart, installation};
    const std::string body = lockBody(record);
    EXPECT_TRUE(local_->put(record.key, toBytes(body)));
    return record.key;
  }
  std::vector<std::string> lockKeys() { return local_->list(kLocks); }
  std::int64_t storedTime(const std::string& key) {
    auto bytes = local_->get(key);
    return bytes ? nlohmann::json::parse(bytes->begin(), bytes->end())["time"].get<std::int64_t>() : -1;
  }

  std::unique_ptr<StoreLock> holdForBackup(const std::optional<CancellationToken>& token = std::nullopt,
                                           StoreLock::WaitingCallback onWaiting = {}) {
    return StoreLock::holdForBackup(*backend_, "u1", "s1", "1700", token, onWaiting, lockOptions_);
  }
  GcResult sweep() { return ChunkGarbageCollector::sweep(*backend_, "s1", "u1", gc_); }

  FakeClock clock_;
  std::unique_ptr<LocalBackend> local_;
  std::unique_ptr<FaultyBackend> backend_;
  StoreLockOptions lockOptions_;
  GcOptions gc_;
};

TEST_F(StoreLockTest, ALockIsStoredWithItsHolderAndGoesOnReleaseOrWithItsOwner) {
  for (const bool explicitRelease : {true, false}) {
    SCOPED_TRACE(explicitRelease ? "release()" : "destructor");
    std::unique_ptr<StoreLock> lock = holdForBackup();
    ASSERT_EQ(lockKeys(), std::vector<std::string>{lock->key()});
    EXPECT_EQ(lock->key().rfind(kLocks + "backup-1700-", 0), 0u) << lock->key();
    auto record = parseLock(lock->key(), *local_->get(lock->key()));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->timeMs, kNow);
    EXPECT_EQ(record->pid, static_cast<std::int64_t>(::getpid()));
    EXPECT_FALSE(record->host.empty());
    EXPECT_EQ(record->bootId, localBootId());
    EXPECT_EQ(record->installation, installationId());
    EXPECT_EQ(record->processStart, processStartTime(::getpid()).value_or(0));
    if (explicitRelease) {
      lock->release();
      EXPECT_TRUE(lockKeys().empty());
    }
    lock.reset();
    EXPECT_TRUE(lockKeys().empty());
  }
}

TEST_F(StoreLockTest, ASweepStandsBackWhileABackupHoldsTheSet) {
  unreferencedOldPack();
  std::unique_ptr<StoreLock> backup = holdForBackup();
  GcResult r = sweep();
  EXPECT_TRUE(r.skippedForBackup);
  EXPECT_EQ(r.error.value_or(""), "sweep skipped: a backup of this set is running on " +
                                      parseLock(backup->key(), *local_->get(backup->key()))->holderText());
  EXPECT_TRUE(r.deletedKeys.empty());
  EXPECT_TRUE(oldPackStored());
  // The collection took its own lock back; only the backup's is left.
  EXPECT_EQ(lockKeys(), std::vector<std::string>{backup->key()});

  backup.reset();
  r = sweep();
  EXPECT_FALSE(r.skippedForBackup);
  EXPECT_EQ(r.packsDeleted, 1);
  EXPECT_FALSE(oldPackStored());
  EXPECT_TRUE(lockKeys().empty());
}

TEST_F(StoreLockTest, AnExclusiveHolderStandsAsideWhileABackupRunsThenTakesTheSet) {
  auto holdExclusive = [&](const std::function<bool()>& keepWaiting, std::string* message) {
    return StoreLock::holdExclusive(
        *backend_, "u1", "s1", "rot-1", keepWaiting, [&](const std::string& m) { *message = m; }, lockOptions_);
  };
  std::unique_ptr<StoreLock> backup = holdForBackup();
  const std::string holder = parseLock(backup->key(), *local_->get(backup->key()))->holderText();

  // While the backup runs it keeps waiting, its own lock removed each time.
  std::atomic<int> asked{0};
  std::string message;
  EXPECT_EQ(holdExclusive([&] { return ++asked < 4; }, &message), nullptr);
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(message, "Waiting for the backup of " + holder + " on Local PC to finish...");
  EXPECT_EQ(lockKeys(), std::vector<std::string>{backup->key()});

  // The backup ends while it waits: the set is taken.
  std::thread ending([&] {
    EXPECT_TRUE(eventually([&] { return asked > 6; }));
    backup->release();
  });
  std::unique_ptr<StoreLock> exclusive = holdExclusive([&] { return ++asked < 100000; }, &message);
  ending.join();
  ASSERT_NE(exclusive, nullptr);
  EXPECT_EQ(lockKeys(), std::vector<std::string>{exclusive->key()});
  // A backup starting now waits for it, told that a key rotation runs.
  std::promise<std::string> waiting;
  auto starting = std::async(std::launch::async, [&] {
    return holdForBackup(std::nullopt, [&](const std::string& m) { waiting.set_value(m); });
  });
  auto backupMessage = waiting.get_future();
  ASSERT_EQ(backupMessage.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(backupMessage.get().rfind("Waiting for the key rotation of ", 0), 0u);
  exclusive->release();
  ASSERT_EQ(starting.wait_for(10s), std::future_status::ready);

  // The lock of a holder long gone does not hold it up.
  starting.get().reset();
  plantLock(StoreLockKind::backup, kOld);
  message.clear();
  EXPECT_NE(holdExclusive(nullptr, &message), nullptr);
  EXPECT_TRUE(message.empty());
}

TEST_F(StoreLockTest, LocksOfDeadHoldersAreIgnoredAndTidiedBySweeps) {
  struct Case {
    const char* name;
    std::int64_t lockTime;
    std::string host = "other-host";
    std::int64_t pid = 4242;
    std::string bootId = "";
    std::uint64_t processStart = 0;
    std::string installation = "";
  };
  // A process of this machine that has ended (killed with -9, say).
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::string here = installationId();
  const std::uint64_t myStart = processStartTime(::getpid()).value_or(0);
  // A clock that far ahead of ours is outside the tolerated skew as well.
  const std::vector<Case> cases = {
      {"31 minutes old", kNow - 31 * 60 * 1000},
      {"31 minutes ahead", kNow + 31 * 60 * 1000},
      {"of another installation, 31 minutes old, naming this host and a live pid", kNow - 31 * 60 * 1000,
       localHostName(), ::getpid(), localBootId(), myStart, "ffffffffffffffffffffffffffffffff"},
      {"fresh, of a process of this installation that is gone", kNow, localHostName(), child, localBootId(), 0, here},
      // This process has the pid now: the holder was of an earlier boot,
      // its lock written before this boot began.
      {"of an earlier boot of this installation, written before this boot", kNow - bootAgeMs() - 60 * 1000,
       localHostName(), ::getpid(), "00000000-0000-4000-8000-000000000000", myStart, here},
      // This process took the pid after the holder died, in this boot.
      {"fresh, of this boot, whose pid a process of another start has", kNow, localHostName(), ::getpid(),
       localBootId(), myStart + 1, here},
      // An older version's lock of this host, this boot and another start.
      {"older, of this host and boot, whose pid a process of another start has", kNow, localHostName(), ::getpid(),
       localBootId(), myStart + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch() / "dest");
    unreferencedOldPack();
    const std::string deadBackup =
        plantLock(StoreLockKind::backup, c.lockTime, c.host, c.pid, c.bootId, c.processStart, c.installation);
    GcResult r = sweep();
    EXPECT_FALSE(r.error.has_value()) << *r.error;
    EXPECT_FALSE(oldPackStored());
    EXPECT_TRUE(lockKeys().empty());

    // A backup does not wait for a dead collection either (one that waits
    // is cancelled at once, so the case fails instead of hanging).
    plantLock(StoreLockKind::gc, c.lockTime, c.host, c.pid, c.bootId, c.processStart, c.installation);
    bool waited = false;
    CancellationToken token;
    EXPECT_NO_THROW((void)holdForBackup(token, [&](const std::string&) {
      waited = true;
      token.cancel();
    }));
    EXPECT_FALSE(waited);
  }
}

// A copy of this installation on another machine that still runs (a clone:
// one installation id, another boot) writes locks this machine's processes
// say nothing of: written since this boot began, they hold by their time as
// another installation's do. A sweep stands back for the copy's backup, and
// a backup waits for the copy's collection instead of reusing the packs it
// deletes.
TEST_F(StoreLockTest, LocksOfACopyOfThisInstallationHoldByTheirTime) {
  const std::string here = installationId();
  const std::string otherBoot = "00000000-0000-4000-8000-000000000000";
  unreferencedOldPack();
  plantLock(StoreLockKind::backup, kNow - 60 * 1000, "clone", ::getpid(), otherBoot, 1, here);
  GcResult r = sweep();
  EXPECT_TRUE(r.error.has_value());
  EXPECT_TRUE(oldPackStored());

  std::filesystem::remove_all(scratch() / "dest");
  plantLock(StoreLockKind::gc, kNow, "clone", ::getpid(), otherBoot, 1, here);
  bool waited = false;
  CancellationToken token;
  EXPECT_THROW((void)holdForBackup(token, [&](const std::string&) {
                 waited = true;
                 token.cancel();
               }),
               BackupCancelledException);
  EXPECT_TRUE(waited);
}

TEST_F(StoreLockTest, ABackupWaitsForARunningSweepUntilItsLockGoesOrTurnsStale) {
  enum class End { released, stale };
  for (const End end : {End::released, End::stale}) {
    SCOPED_TRACE(end == End::released ? "released" : "stale");
    std::filesystem::remove_all(scratch() / "dest");
    clock_.ms = kNow;
    // A sweep of this process, or one of another machine that stops
    // refreshing its lock (a lock of this machine is judged by its process).
    std::unique_ptr<StoreLock> collection;
    if (end == End::released) {
      collection = StoreLock::acquire(*backend_, "u1", "s1", StoreLockKind::gc, "1600", lockOptions_);
    } else {
      plantLock(StoreLockKind::gc, kNow);
    }

    std::promise<std::string> waiting;
    auto backup = std::async(std::launch::async, [&] {
      return holdForBackup(std::nullopt, [&](const std::string& message) { waiting.set_value(message); });
    });
    auto message = waiting.get_future();
    ASSERT_EQ(message.wait_for(10s), std::future_status::ready);
    EXPECT_NE(message.get().find("Waiting for the chunk cleanup of "), std::string::npos);
    // Its own lock is written while it waits, so no new sweep starts meanwhile.
    EXPECT_EQ(lockKeys().size(), 2u);
    EXPECT_NE(backup.wait_for(20ms), std::future_status::ready);

    if (end == End::released) {
      collection->release();
    } else {
      clock_.advance(31min);
    }
    ASSERT_EQ(backup.wait_for(10s), std::future_status::ready);
    std::unique_ptr<StoreLock> held = backup.get();
    EXPECT_TRUE(local_->get(held->key()).has_value());
  }
}

// Two processes of one machine may run under clocks far apart (a run
// started under a clock 40 minutes ahead): a lock of this installation whose
// process is there holds whatever its time says. So does an older version's
// lock of this host and boot that names its live process's start.
TEST_F(StoreLockTest, LocksOfLiveProcessesOfThisMachineHoldWhateverTheirTime) {
  const std::int64_t minute = 60 * 1000;
  const std::uint64_t myStart = processStartTime(::getpid()).value_or(0);
  for (const bool older : {false, true}) {
    const std::string installation = older ? std::string() : installationId();
    for (const std::int64_t lockTime : {kNow + 40 * minute, kNow - 40 * minute, kNow - 365 * 24 * 60 * minute}) {
      SCOPED_TRACE(std::string(older ? "older lock, " : "") + std::to_string(lockTime - kNow));
      std::filesystem::remove_all(scratch() / "dest");
      unreferencedOldPack();
      const std::string liveBackup = plantLock(StoreLockKind::backup, lockTime, localHostName(), ::getpid(),
                                               localBootId(), myStart, installation);
      GcResult r = sweep();
      EXPECT_TRUE(r.skippedForBackup);
      EXPECT_TRUE(oldPackStored());
      EXPECT_EQ(lockKeys(), std::vector<std::string>{liveBackup});

      // A backup waits for a live collection of this machine.
      ASSERT_TRUE(local_->remove(liveBackup));
      const std::string liveGc =
          plantLock(StoreLockKind::gc, lockTime, localHostName(), ::getpid(), localBootId(), myStart, installation);
      std::promise<std::string> waiting;
      auto backup = std::async(std::launch::async, [&] {
        return holdForBackup(std::nullopt, [&](const std::string& message) { waiting.set_value(message); });
      });
      auto message = waiting.get_future();
      ASSERT_EQ(message.wait_for(10s), std::future_status::ready);
      ASSERT_TRUE(local_->remove(liveGc));
      ASSERT_EQ(backup.wait_for(10s), std::future_status::ready);
      backup.get();
    }
  }
}

// A clone of this machine, or a container that keeps its host name, in a
// PID namespace of its own: its lock names this host, maybe this boot, and
// a pid nothing here has. Its installation says it is not this machine's, so
// its lock holds while its time is fresh, and a sweep here stands back.
TEST_F(StoreLockTest, ALockOfAnotherInstallationWithThisHostNameHoldsWhileItsTimeIsFresh) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  unreferencedOldPack();
  const std::string clone = plantLock(StoreLockKind::backup, kNow - 60 * 1000, localHostName(), child, localBootId(),
                                      12345, "ffffffffffffffffffffffffffffffff");
  GcResult r = sweep();
  EXPECT_TRUE(r.skippedForBackup);
  EXPECT_TRUE(oldPackStored());
  EXPECT_EQ(lockKeys(), std::vector<std::string>{clone});
}

TEST_F(StoreLockTest, CancellingAWaitingBackupRemovesItsLock) {
  std::unique_ptr<StoreLock> collection =
      StoreLock::acquire(*backend_, "u1", "s1", StoreLockKind::gc, "1600", lockOptions_);
  CancellationToken token;
  std::atomic<bool> waiting = false;
  lockOptions_.pollInterval = 1h;  // only the cancellation can end the wait
  auto backup = std::async(std::launch::async, [&] {
    return holdForBackup(token, [&](const std::string&) { waiting = true; });
  });
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  token.cancel();
  ASSERT_EQ(backup.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(backup.get(), BackupCancelledException);
  EXPECT_EQ(lockKeys(), std::vector<std::string>{collection->key()});
}

TEST_F(StoreLockTest, TheRefreshKeepsALongRunsLockFresh) {
  lockOptions_.refreshInterval = 1ms;
  std::unique_ptr<StoreLock> backup = holdForBackup();
  // Two hours pass a minute at a time; each minute is written back.
  for (int minute = 1; minute <= 120; ++minute) {
    clock_.advance(1min);
    ASSERT_TRUE(eventually([&] { return storedTime(backup->key()) == clock_.ms.load(); })) << minute;
  }
  EXPECT_FALSE(backup->lapsed());
  EXPECT_NO_THROW(backup->verifyHeld());
  unreferencedOldPack();
  gc_.lock.clock = clock_.clock();
  EXPECT_TRUE(sweep().skippedForBackup);
  EXPECT_TRUE(oldPackStored());
}

TEST_F(StoreLockTest, ABackupWhoseLockCouldNotBeKeptFreshMayNotRelyOnIt) {
  std::unique_ptr<StoreLock> backup = holdForBackup();
  {
    auto guard = backend_->lock();
    backend_->refusePutsUnder.insert(kLocks);
  }
  clock_.advance(10min);
  EXPECT_FALSE(backup->refresh());
  EXPECT_FALSE(backup->lapsed());
  clock_.advance(6min);
  EXPECT_TRUE(backup->lapsed());
  // A later successful write does not undo the gap others may have acted on.
  {
    auto guard = backend_->lock();
    backend_->refusePutsUnder.clear();
  }
  EXPECT_TRUE(backup->refresh());
  EXPECT_TRUE(backup->lapsed());
  EXPECT_THROW(backup->verifyHeld(), StateError);
}

// A cleanup on a machine whose clock is outside the tolerated skew removes a
// live run's lock as stale. The run's refresh writes it back, but the run
// knows: it writes no manifest, and one written while the lock went is
// removed again. Never a point a cleanup may have cut into.
TEST_F(StoreLockTest, ARunWhoseLockWasRemovedByAnotherNeverKeepsItsPoint) {
  enum class Removed { never, beforeARefresh, beforeTheManifest, whileTheManifestIsWritten };
  struct Case {
    const char* name;
    Removed removed;
  };
  const std::string point = manifestKey("u1", "s1", 1700);
  for (const Case& c : {Case{"never removed", Removed::never}, Case{"removed, then a refresh", Removed::beforeARefresh},
                        Case{"removed before the manifest", Removed::beforeTheManifest},
                        Case{"removed while the manifest is written", Removed::whileTheManifestIsWritten}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch() / "dest");
    std::unique_ptr<StoreLock> backup = holdForBackup();
    if (c.removed == Removed::beforeARefresh) {
      ASSERT_TRUE(local_->remove(backup->key()));
      clock_.advance(5min);
      EXPECT_TRUE(backup->refresh());
      EXPECT_TRUE(local_->get(backup->key()).has_value()) << "written back for the others to see";
      EXPECT_TRUE(backup->lost());
    }
    if (c.removed == Removed::beforeTheManifest) ASSERT_TRUE(local_->remove(backup->key()));
    if (c.removed == Removed::beforeARefresh || c.removed == Removed::beforeTheManifest) {
      try {
        backup->verifyHeld();
        ADD_FAILURE() << "verifyHeld did not raise";
      } catch (const StateError& e) {
        EXPECT_NE(std::string(e.what()).find("was removed while it ran"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("no manifest was written"), std::string::npos) << e.what();
      }
      continue;
    }
    ASSERT_NO_THROW(backup->verifyHeld());
    ASSERT_TRUE(local_->put(point, toBytes(R"({"files":[]})")));
    if (c.removed == Removed::whileTheManifestIsWritten) {
      ASSERT_TRUE(local_->remove(backup->key()));
      EXPECT_THROW(backup->verifyHeldAfter(point), StateError);
      EXPECT_FALSE(local_->get(point).has_value());
    } else {
      EXPECT_NO_THROW(backup->verifyHeldAfter(point));
      EXPECT_TRUE(local_->get(point).has_value());
      EXPECT_FALSE(backup->lost());
    }
  }
}

TEST_F(StoreLockTest, ASweepThatCannotLockOrReadTheLocksDeletesNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string errorStart;
  };
  const std::vector<Case> cases = {
      {"lock refused", [&] { backend_->refusePutsUnder.insert(kLocks); },
       "sweep skipped: Could not store the gc lock " + kLocks + "gc-"},
      {"lock listing incomplete", [&] { backend_->failListings.insert(kLocks); },
       "sweep skipped: could not read the locks: listing " + kLocks + " failed: listing interrupted"},
      {"backup lock unreadable",
       [&] { backend_->failReadsLeft[plantLock(StoreLockKind::backup, kNow - 3600 * 1000)] = 1; },
       "sweep skipped: could not read the locks: reading " + kLocks + "backup-dead-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch() / "dest");
    backend_->refusePutsUnder.clear();
    backend_->failListings.clear();
    backend_->failReadsLeft.clear();
    unreferencedOldPack();
    c.arrange();
    GcResult r = sweep();
    EXPECT_EQ(r.error.value_or("").rfind(c.errorStart, 0), 0u) << r.error.value_or("");
    EXPECT_FALSE(r.skippedForBackup);
    EXPECT_TRUE(oldPackStored());
    for (const auto& key : lockKeys()) EXPECT_EQ(key.find("/gc-"), std::string::npos) << key;
  }
}

TEST_F(StoreLockTest, ASweepWhoseLockLapsedChecksAgainBeforeItDeletes) {
  enum class During { refreshFails, backupStarts, nothing };
  struct Case {
    const char* name;
    During during;
    std::string error;  // empty: the sweep completes
  };
  const std::vector<Case> cases = {
      {"refresh fails", During::refreshFails, "sweep stopped: the lock could not be refreshed"},
      {"a backup started", During::backupStarts, "sweep stopped: a backup of this set started on other-host (pid 4242)"},
      {"nobody came", During::nothing, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch() / "dest");
    backend_->refusePutsUnder.clear();
    unreferencedOldPack();
    // The destination stalls for 20 minutes on the first index read.
    bool stalled = false;
    backend_->onRead = [&](const std::string& key) {
      if (stalled || !key.ends_with(".idx")) return;
      stalled = true;
      clock_.advance(20min);
      if (c.during == During::refreshFails) backend_->refusePutsUnder.insert(kLocks);
      if (c.during == During::backupStarts) plantLock(StoreLockKind::backup, clock_.ms.load());
    };
    GcResult r = sweep();
    backend_->onRead = nullptr;
    ASSERT_TRUE(stalled);
    EXPECT_EQ(r.error.value_or(""), c.error);
    EXPECT_EQ(oldPackStored(), !c.error.empty());
  }
}

}  // namespace
}  // namespace corvane
