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
// - the cursor belongs to the account it was pulled for: after a sign-in to
//   another account the first pull is a whole one;
// - a set that has local changes is never overwritten by a pulled row of its
//   own (a conflict: the local version is pushed instead), even when it
//   became dirty while the pull was under way;
// - a push clears the set's "dirty" mark only when the set still holds what
//   was pushed; a change made while the push ran stays marked for the next
//   synchronisation;
// - destination secrets stay protected at rest (the local database protects
//   pulled plain secrets before writing); pushes carry them in plain form and
//   never this machine's protected text;
// - whose a set is follows where it was made (BackupSet::ownedByAnotherDevice),
//   never the owner id a row carries: a pulled row is this machine's only
//   when the set it replaces was made here, every other row is a mirror; at
//   the start of each synchronisation that knows this device's id, the sets
//   made here take it as their owner (a first registration, a new sign-in, a
//   device removed at the account) and are pushed with it; a set sent
//   without an owner stays marked until it is sent with one;
// - a set deleted here while the account could not be told (set_deletion.h)
//   is deleted at the account before the pull, and never pulled back while
//   its deletion waits (the account unreachable, or another account signed
//   in: the deletion waits for the account it was made under);
// - a set made here that the account says another installation runs now
//   ("owning_installation_id": the user took it over there, see
//   set_take_over.h) becomes another device's set here, even with changes
//   not yet sent, and the take-over is noted (LocalDb::noteSetTakenOver)
//   and logged; every push names this installation as the one that runs
//   the set;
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
// The account user id whose pull the cursor marks: the cursor belongs to
// that account and speaks for no other.
inline constexpr const char* kBackupSetsSyncCursorAccountKey = "backup_sets_sync_cursor_account";

// Whether a pulled row is another device's set (a read-only mirror here):
// every row but one that replaces a set this machine made (`local`, the set
// held under the row's id, if any). A synchronisation never hands one
// machine's set to another, whatever owner ids the row and this device hold.
bool pulledRowIsMirror(const std::optional<BackupSet>& local);

struct BackupSetSyncResult {
  int pulled = 0;      // rows written locally from the backend
  int pushed = 0;      // own sets sent to the backend
  int tombstones = 0;  // mirrors deleted because their owner deleted them
  int conflicts = 0;   // own rows not written because the local set had unpushed changes
  int reowned = 0;     // sets made here given this device's id as their owner
  int deletionsSent = 0;  // deletions made here while the account could not be told, told now
  int takenOver = 0;      // sets made here that another installation took over, another device's now
  std::optional<std::string> error;

  // Whether the local sets changed, so the window reloads them (conflicts
  // alone change nothing).
  bool changedLocalSets() const { return pulled > 0 || pushed > 0 || tombstones > 0 || reowned > 0 || takenOver > 0; }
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

  // The stored cursor as a time, for `accountUserId`: nothing when absent,
  // empty or unparsable, or when it was stored for another account (or
  // for none named), so that a change of account pulls every set of the
  // new one, made before the last pull of the old one too.
  std::optional<IsoTime> readCursor(const std::string& accountUserId);

 private:
  // Writes one pulled row; answers its id when it is an own set the account
  // holds without its owner, given one here, which this run sends again.
  std::optional<std::string> writePulledRow(const Json& row, BackupSetSyncResult& result);
  void pushSet(const BackupSet& set, const std::optional<std::string>& deviceId, BackupSetSyncResult& result);
  // Whether the row names another installation as the one that runs the
  // set (a take-over there), and when that was.
  bool takenOverElsewhere(const Json& row);
  std::string takenOverAt(const Json& row);

  BackupApiClient& api_;
  LocalDb& db_;
  std::function<IsoTime()> now_;
};

}  // namespace corvane
