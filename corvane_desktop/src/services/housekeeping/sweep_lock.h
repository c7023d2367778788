#pragma once
// SweepLock: the exclusive lock a chunk collection holds on one backup set
// while it marks and deletes (store_lock.h has the protocol).
//
// take() writes the collection's lock before anything is read, because the
// mark must see every manifest written by a backup that deduplicated against
// an old pack: a lock taken after the mark would let a backup finish unseen
// in between. It then surveys the locks: a fresh backup lock (or a survey
// that failed) means no sweep; the collection's own lock is removed again
// and the reason is given. Stale locks found on the way are removed.
//
// confirmBeforeDelete() is called before each pack is deleted: it refreshes
// the lock when the background refresh is late, and after a lapse (the lock
// may have looked stale to a backup meanwhile) it rewrites the lock and
// surveys again; false means stop deleting.
//
// Owner thread only. Cost: one put and one survey to take; normally nothing
// per delete, one put when a refresh is due, a survey after a lapse.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/housekeeping/store_lock.h"

namespace corvane {

class SweepLock {
 public:
  struct Taken {
    std::unique_ptr<SweepLock> lock;  // null when the sweep must not run
    std::string skipReason;           // why, when null
    bool backupRunning = false;       // skipped because a backup holds the set
    // The run starts (epoch milliseconds, the number a run's lock names it
    // by) of backups whose lock was left behind by a holder that is gone
    // (stale, or its process ended on this machine): runs killed or cut off
    // before they released it. A pack such a run stored without its index
    // will never get one.
    std::vector<std::int64_t> deadBackupRuns;
  };

  static Taken take(BackupBackend& backend, const std::string& userId, const std::string& setId,
                    const StoreLockOptions& options);

  bool confirmBeforeDelete();
  // Why confirmBeforeDelete() last answered false.
  const std::string& stopReason() const { return stopReason_; }

 private:
  explicit SweepLock(std::unique_ptr<StoreLock> lock) : lock_(std::move(lock)) {}

  std::unique_ptr<StoreLock> lock_;
  std::string stopReason_;
};

}  // namespace corvane
