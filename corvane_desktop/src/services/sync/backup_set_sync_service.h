#pragma once
// BackupSetSyncService merges the account backend's table of backup sets
// (all devices of the account) with the local backup_sets table: it pulls
// the rows changed since the stored cursor ("backup_sets_sync_cursor"),
// writes other devices' sets as read-only mirrors and this device's own sets
// that have no unpushed changes, deletes mirrors whose owner deleted them,
// and pushes this device's own sets that have local changes.
//
// What it promises beyond a plain copy of rows:
// - a pulled row never replaces a set's local-only fields (last run and its
//   status, counts, run-log path, bandwidth limit), read from the row as it
//   stands when the pulled row is written, so a backup that ends during a
//   synchronisation keeps its result;
// - a set that has local changes is never overwritten by a pulled row of its
//   own (a conflict: the local version is pushed instead), even when it
//   became dirty while the pull was under way;
// - a push clears the set's "dirty" mark only when the set still holds what
//   was pushed; a change made while the push ran stays marked for the next
//   synchronisation;
// - destination secrets stay protected at rest (the local database protects
//   pulled plain secrets before writing); pushes carry them in plain form and
//   never this machine's protected text;
// - a set this machine owns is never made a mirror: rows already marked so
//   (by an older version that decided without this device's id) are healed
//   at the start of each synchronisation that knows the id, when the sets
//   made here without an owner also get this device's id (and are pushed
//   with it); a set sent without an owner stays marked until it is sent with
//   one;
// - a malformed pulled row is skipped with a diagnostic line instead of
//   stopping every later synchronisation at the same row.
//
// `sync` is a blocking call (network and database) for a worker thread; one
// synchronisation at a time per database is the caller's rule (the window's
// state guards it with its in-progress flag). Cost: one request to pull, one
// per pushed set, and a few indexed queries per pulled row.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/backup_api_client.h"
#include "services/database/local_db.h"

namespace corvane {

inline constexpr const char* kBackupSetsSyncCursorKey = "backup_sets_sync_cursor";

// Whether a pulled row is another device's set (a read-only mirror here). A
// row owned by this device (letter case aside) is this machine's own, one
// owned by another device a mirror. While the row's owner or this device's
// id is not known (a sign-in that has not registered the device, a set that
// another machine sent before it knew its id), a row already held keeps its
// mark as it is and a new row waits as a mirror until both are known: a
// synchronisation never hands one machine's set to another.
bool pulledRowIsMirror(const std::optional<std::string>& owner, const std::optional<std::string>& deviceId,
                       const std::optional<BackupSet>& local);

struct BackupSetSyncResult {
  int pulled = 0;      // rows written locally from the backend
  int pushed = 0;      // own sets sent to the backend
  int tombstones = 0;  // mirrors deleted because their owner deleted them
  int conflicts = 0;   // own rows not written because the local set had unpushed changes
  int healed = 0;      // own sets that were marked as another device's, made own again
  int claimed = 0;     // sets made here without an owner, given this device's id
  std::optional<std::string> error;

  // Whether the local sets changed, so the window reloads them (conflicts
  // alone change nothing).
  bool changedLocalSets() const { return pulled > 0 || pushed > 0 || tombstones > 0 || healed > 0 || claimed > 0; }
  // "BackupSetSyncResult(error="...")" or
  // "BackupSetSyncResult(pulled=<n>, pushed=<n>, tombstones=<n>, conflicts=<n>)".
  std::string toString() const;
};

class BackupSetSyncService {
 public:
  // `now` gives the change time of a push whose reply has none (default: the
  // local clock).
  BackupSetSyncService(BackupApiClient& api, LocalDb& db, std::function<IsoTime()> now = {});

  // One synchronisation for the signed-in account and this device. Without
  // an account user id nothing is sent and the result carries the error
  // "not signed in (no accountUserId)". A failed pull changes nothing and
  // gives "pull failed: <error>"; a failed push of one set is logged, leaves
  // the set marked and does not stop the others. Database errors reach the
  // caller.
  BackupSetSyncResult sync(const std::optional<std::string>& accountUserId,
                           const std::optional<std::string>& deviceId);

  // The stored cursor as a time; nothing when absent, empty or unparsable.
  std::optional<IsoTime> readCursor();

 private:
  // Writes one pulled row; answers its id when it is an own set the account
  // holds without its owner, given one here, which this run sends again.
  std::optional<std::string> writePulledRow(const Json& row, const std::optional<std::string>& deviceId,
                                            BackupSetSyncResult& result);
  void pushSet(const BackupSet& set, const std::optional<std::string>& deviceId, BackupSetSyncResult& result);

  BackupApiClient& api_;
  LocalDb& db_;
  std::function<IsoTime()> now_;
};

}  // namespace corvane
