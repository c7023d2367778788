#pragma once
// StoreLock: one lock object held in a backup set's lock folder on a
// destination (lock_records.h), so that a chunk collection never deletes a
// pack that a running backup has deduplicated against.
//
// The protocol needs nothing of the destination but put, list, get and
// remove (no conditional writes), and relies on a put being visible to a
// listing that starts after it returned:
//  - a backup writes its shared lock, then surveys the locks; while a fresh
//    collection lock exists it waits (its own lock stays), and only then
//    loads its chunk catalog (holdForBackup);
//  - a collection writes its exclusive lock, then surveys; when a fresh
//    backup lock exists it removes its own and skips the sweep (SweepLock).
// Both write before they look, so of a backup and a collection that start
// together at least one sees the other, and the collection always yields.
//
// While held, a background thread rewrites the lock every refresh interval
// with the clock's time; the lock is removed by release() or the destructor.
// A holder whose successful writes were ever further apart than
// `lapseAfter` (a failing destination, a machine asleep) has "lapsed":
// others may have taken its lock for stale meanwhile. A backup must then not
// write its manifest (verifyHeld); a collection re-checks before deleting.
// A holder whose lock was removed by someone else (a cleanup on a machine
// whose clock lies outside the tolerated skew takes it for stale) has "lost"
// it: each refresh reads the lock before writing it back, and a backup reads
// it once more before its manifest (verifyHeld) and after it
// (verifyHeldAfter), so a run never reports a point a cleanup may have cut
// into.
//
// Clocks: lock times are wall-clock times of the writer, judged against the
// reader's wall clock. With the defaults (refresh 5 min, stale after 30 min,
// lapse after 15 min) clocks of machines sharing a destination may differ by
// up to about 15 minutes (cloud stores refuse requests from clocks that are
// further off).
//
// Thread safety: refresh() and lapse queries may be called from any thread;
// release() and destruction from the owner only. Cost: one put per refresh,
// one remove on release, one thread while held.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "runtime/cancellation.h"
#include "runtime/clock.h"
#include "services/housekeeping/lock_records.h"
#include "services/storage/backup_backend.h"

namespace corvane {

struct StoreLockOptions {
  Clock clock = systemClock();
  std::chrono::milliseconds refreshInterval = std::chrono::minutes(5);
  std::chrono::milliseconds staleAfter = std::chrono::minutes(30);
  std::chrono::milliseconds lapseAfter = std::chrono::minutes(15);
  // How often a waiting backup looks at the locks again.
  std::chrono::milliseconds pollInterval = std::chrono::seconds(10);
};

class StoreLock {
 public:
  using WaitingCallback = std::function<void(const std::string& message)>;

  // Writes a new lock of `kind` and starts refreshing it. Raises StateError
  // when the destination refuses it (and the transport's error when it fails).
  static std::unique_ptr<StoreLock> acquire(BackupBackend& backend, const std::string& userId,
                                            const std::string& setId, StoreLockKind kind, const std::string& runId,
                                            StoreLockOptions options = {});

  // The one call of a backup run, made before it loads its chunk catalog:
  // writes the run's shared lock and returns once no fresh collection lock
  // is left. While it waits it calls `onWaiting` once with a message, and
  // looks again every poll interval. Raises BackupCancelledException when
  // the token is cancelled meanwhile, StateError when the lock cannot be
  // written or the locks cannot be read; its own lock is removed then.
  static std::unique_ptr<StoreLock> holdForBackup(BackupBackend& backend, const std::string& userId,
                                                  const std::string& setId, const std::string& runId,
                                                  const std::optional<CancellationToken>& cancelToken,
                                                  const WaitingCallback& onWaiting, StoreLockOptions options = {});

  // An exclusive lock (the kind a chunk collection holds) for work that
  // rewrites what backups of the set read, such as a data-key rotation:
  // writes it, then surveys. While another holder's fresh lock is there (a
  // backup, which holds its shared lock from before its catalog load until
  // its manifest is written, or another exclusive holder), it removes its
  // own lock again, calls `onWaiting` once, and after a poll interval tries
  // anew; it steps aside while waiting because backups that started meanwhile
  // wait, lock in place, for it. Stale locks are ignored. Returns null when
  // `keepWaiting` answers false (asked about every 50 ms while waiting).
  // Raises StateError when the lock cannot be written or the locks cannot be
  // read; nothing of it is left behind then.
  static std::unique_ptr<StoreLock> holdExclusive(BackupBackend& backend, const std::string& userId,
                                                  const std::string& setId, const std::string& runId,
                                                  const std::function<bool()>& keepWaiting,
                                                  const WaitingCallback& onWaiting, StoreLockOptions options = {});

  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // Rewrites the lock with the clock's time now; false (logged) when that failed.
  bool refresh();
  // Stops refreshing and removes the lock; failures are logged. Idempotent.
  void release();

  // True when the holder's successful writes were ever (or are now) further
  // apart than lapseAfter.
  bool lapsed() const;
  // True once a refresh or a check found the lock removed by someone else.
  bool lost() const;
  // Forgets a lapse once the holder has re-checked that nobody acted on it.
  void clearLapse();
  // Raises StateError when the lock lapsed or was removed by someone else: a
  // collection may have deleted packs this holder relies on. One read of the
  // lock (one that fails proves nothing and is logged).
  void verifyHeld() const;
  // After the manifest `manifestKey` was stored: when the lock was removed
  // meanwhile, removes that manifest again and raises StateError, since a
  // collection may have listed the manifests before it was stored. One read
  // of the lock.
  void verifyHeldAfter(const std::string& manifestKey) const;

  const std::string& key() const { return record_.key; }
  const std::string& prefix() const { return prefix_; }
  const StoreLockOptions& options() const { return options_; }
  BackupBackend& backend() const { return backend_; }
  std::int64_t nowMs() const { return epochMillis(options_.clock()); }
  // How long ago the last successful write was, by the clock.
  std::chrono::milliseconds sinceLastWrite() const;

 private:
  StoreLock(BackupBackend& backend, std::string prefix, LockRecord record, StoreLockOptions options);
  enum class Presence { held, lost, unknown };
  bool write();
  void refreshLoop();
  // Reads the lock back; a lock gone, or another's, marks it lost (logged once).
  Presence checkStillHeld(const std::string& when) const;
  std::string lostMessage(const std::string& outcome) const;

  BackupBackend& backend_;
  const std::string prefix_;
  const StoreLockOptions options_;

  mutable std::mutex stateMu_;
  LockRecord record_;
  std::int64_t lastWriteMs_ = 0;
  bool lapsed_ = false;
  mutable bool lost_ = false;  // someone else removed the lock while it was held

  std::mutex writeMu_;  // one put or remove of the lock at a time
  std::string writeFailure_;  // why the last write failed, when known; under writeMu_
  std::condition_variable wake_;
  bool stopping_ = false;
  bool released_ = false;
  std::thread refresher_;
};

}  // namespace corvane
