#pragma once
// RotationSetLocks: the exclusive store locks a rotation (or an abort that
// moves the data back) holds on the sets it is re-encrypting, one per set and
// destination, so that a rotation and a backup of the same set never
// interleave. A backup that starts while the lock is held waits for it; a
// backup already running (its shared lock is held from before its catalog
// load until its manifest is written) keeps the rotation waiting.
//
// hold() takes the lock of an entry's set before its packs, chunk objects or
// manifest are touched, and takes it anew when it lapsed (a backup may have
// taken it for stale meanwhile); releaseAfter() lets it go once no later
// entry of the walk belongs to that set and destination. The destructor
// releases whatever is still held. Locks are kept by the destination's
// identity (and the backend the lock was taken through is kept alive with
// it): every listing of the manifests builds backend objects of its own, and
// a second lock of this walk on a set would wait for the first for good.
//
// Rotating thread only. Cost: one lock write and one survey per set and
// destination, a refresh thread while a lock is held.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "services/housekeeping/store_lock.h"
#include "services/rotation/dek_rotation_types.h"

namespace corvane {

class RotationSetLocks {
 public:
  // `keepWaiting` is asked while a backup keeps the rotation waiting; false
  // makes hold() give up.
  RotationSetLocks(std::string runId, StoreLockOptions options, std::function<bool()> keepWaiting)
      : runId_(std::move(runId)), options_(std::move(options)), keepWaiting_(std::move(keepWaiting)) {}

  // False when keepWaiting() stopped the wait. Raises StateError when the
  // lock cannot be written or the locks cannot be read.
  bool hold(const RotationManifestEntry& entry);
  // Releases the lock of entries[index]'s set unless a later entry needs it.
  void releaseAfter(const std::vector<RotationManifestEntry>& entries, std::size_t index);

  // "users/<user>/sets/<set>/manifests/..." → {user, set}; empty for another form.
  static std::pair<std::string, std::string> userAndSetOf(const std::string& manifestStorageKey);

 private:
  using Key = std::pair<std::string, std::string>;  // destination identity, set id
  static Key keyOf(const RotationManifestEntry& entry);
  struct Held {
    std::shared_ptr<BackupBackend> backend;  // outlives its lock (declared first)
    std::unique_ptr<StoreLock> lock;
  };

  std::string runId_;
  StoreLockOptions options_;
  std::function<bool()> keepWaiting_;
  std::map<Key, Held> held_;
};

}  // namespace corvane
