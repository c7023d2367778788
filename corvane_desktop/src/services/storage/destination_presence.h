#pragma once
// A folder destination (a local disk, a network share) that has gone missing
// is never taken for an empty one. A drive that is not connected shows as a
// folder that is not there, or as its empty mount point; a backup that took
// either for an empty store would make a new one there (or on the machine's
// own disk), list none of the earlier restore points, and a key rotation
// would finish without the points stored there and forget their key.
//
// The rule, asked by every run that writes to or must read all of a
// destination (a backup and the retention that follows it, a key rotation,
// the restore-point listing):
//  - a folder that is missing is refused when this machine recorded that
//    the set stored restore points there; the set's first run there
//    creates it;
//  - a folder that holds nothing of the set (no manifest, pack or index),
//    while this machine recorded that the set stored restore points there,
//    is refused. A folder that still holds some of the set's objects is the
//    set's store, whatever was removed from it; the runs judge what is left.
// The refusal names the folder and asks whether the drive is connected.
//
// The record is one setting per set and destination, written before a run
// writes its manifest there (recordStoring: never after the point, so no
// full disk or kill between the two can leave a point unrecorded) and again
// after each run that succeeded, and one per set written when a run starts
// (noteRunStarting) and after each run that succeeded, so the set is known
// to keep records. A folder's record is kept under its normal form ("." and
// ".." and repeated or trailing separators resolved): the set's folder may
// be written another way later, and records written under another spelling
// are found by their normal form too.
// A set without records that has run (its last run completed, or a job row
// of a run that may have stored data names it, the asking run's own aside)
// ran before the records existed: it counts as having stored
// points on each of its folders. The records of a set go with it
// (LocalDb::deleteBackupSet).
//
// The record of a destination also names the restore points (manifest file
// names) this machine knows are there: every point the destination listed
// after a run that succeeded is added, and a point leaves the record only
// when this machine removes it (retention forgets it before it deletes it).
// Its value is {"at": "<iso time>", "points": ["<ms>.json", ...]}; a value
// written before the names were kept is a plain time, "recorded, no names
// yet", and gains its names at the set's next run that succeeds. A key
// rotation compares the names with what each destination lists
// (shortfall()): a point this machine stored that is not listed would stay
// under the key the rotation forgets.
//
// Folders and S3-compatible and Azure destinations keep records (a bucket or
// container emptied or swapped loses points the same way); only folders are
// refused by problem() and require() (an unreachable bucket fails its
// listing on its own). Blocking; any thread. Costs a few database reads;
// require() lists a folder's manifests when it should hold the set's
// points (all of the set's objects only when it shows none), and
// recordStored() lists the destination's manifests once after each run. The
// record grows with the number of restore points kept.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "models/backup_set.h"
#include "services/storage/backup_backend.h"

namespace corvane {

class LocalDb;

// A folder destination that is not there, or not the store it was.
class DestinationAbsentError : public StateError {
 public:
  using StateError::StateError;
};

// Whether two destinations store in one place, so that a set naming both
// names one destination twice: one folder (of any folder kind, spelt apart
// by a trailing slash, "." or "..", or reached through a link), one bucket
// and prefix of one S3 endpoint, one container and prefix of one Azure
// account, or the built-in cloud twice. A run stores there once and
// retention counts each point once (SetRunService::oneDestinationPerPlace).
bool storesInSamePlace(const DestinationConfig& a, const DestinationConfig& b);

// The manifest file names each destination listed, by set id and the
// destination's index in the set.
using ListedPoints = std::map<std::pair<std::string, std::size_t>, std::set<std::string>>;

// Notes a manifest key of one of `sets` that was listed but skipped (it did
// not read or parse): it is there, on each destination of its set, though
// nothing more is known of it.
void noteSkippedPoint(ListedPoints& listed, const std::vector<BackupSet>& sets, const std::string& manifestKey);

class DestinationPresence {
 public:
  // `runJobId`: the job row of the run that asks, which is no earlier run
  // of the set (ranWithoutRecords); none outside a run.
  explicit DestinationPresence(LocalDb& db, std::optional<std::string> runJobId = std::nullopt)
      : db_(db), runJobId_(std::move(runJobId)) {}

  // The reason `destination` of `set` is refused, given whether its
  // listing holds any object of the set (nothing when not listed: a missing
  // folder is still judged); nothing when it is not a folder or is there.
  // The text begins "the destination folder <path>".
  std::optional<std::string> problem(const BackupSet& set, const DestinationConfig& destination,
                                     std::optional<bool> holdsSetObjects);
  // Whether `backend` lists any object of the set; nothing when its listing
  // fails.
  static std::optional<bool> holdsSetObjects(const BackupSet& set, BackupBackend& backend, const std::string& userId);
  // The same as problem(), listing the set's objects on `backend` itself; raises
  // DestinationAbsentError with the reason. A listing that fails is left to
  // the caller's own reading of the destination.
  void require(const BackupSet& set, const DestinationConfig& destination, BackupBackend& backend,
               const std::string& userId);
  // After a run on `destination` that succeeded: records that the set keeps
  // records, and that the folder holds restore points of `set` when its
  // listing shows a manifest of the set. Never raises: a
  // failed write is logged ("DestinationPresence: ...").
  void recordStored(const BackupSet& set, const DestinationConfig& destination, BackupBackend& backend,
                    const std::string& userId);

  // Before a run writes its manifest to `destination` (a folder): records
  // that the set stores restore points there, so that a refusal never
  // rests on a record written after the point (a full machine disk, a
  // kill). Raises StateError, naming the folder, when the record cannot be
  // written: the manifest must not be written then. Nothing for other kinds.
  void recordStoring(const BackupSet& set, const DestinationConfig& destination);
  // When a run of `set` starts: a set without records that ran before
  // (ranWithoutRecords) gets a record for each of its folders, then the
  // mark that it keeps records, so that from now on a folder without a
  // record is one it never stored a point in (a first run that failed
  // before storing anything leaves its folder free to create). Never
  // raises: failures are logged and leave the set as it was.
  void noteRunStarting(const BackupSet& set);

  // The restore points (manifest file names) this machine knows it stored
  // on `destination` of `set`; empty when there is no record or it names
  // none yet.
  std::set<std::string> recordedPoints(const BackupSet& set, const DestinationConfig& destination);
  // Takes the points of these manifest keys out of the record of
  // `destination`, before they are deleted on purpose. Raises what the
  // database raises: a point deleted while still recorded would read as
  // lost.
  void forgetPoints(const BackupSet& set, const DestinationConfig& destination,
                    const std::vector<std::string>& manifestKeys);

  // Why `destination` of `set` cannot be taken as holding every point it
  // should: `missing` (file names, sorted) of the `expected` points (those
  // it lists and those it should) are not among what it lists. Begins "the destination folder <path>" (asking
  // whether the drive is connected) or "the <kind> destination <place>";
  // names the counts and the first few missing points.
  static std::string shortfall(const BackupSet& set, const DestinationConfig& destination, std::size_t expected,
                               const std::vector<std::string>& missing);
  // The reason (shortfall()) when destination `index` of `set` lists fewer
  // of the points recorded there than this machine stored; nothing when it
  // lists them all.
  std::optional<std::string> listsFewer(const BackupSet& set, std::size_t index, const ListedPoints& listed);
  // The points recorded on destination `index` of `set` that `listed` lacks
  // (file names, sorted); empty when it lists them all.
  std::vector<std::string> unlistedPoints(const BackupSet& set, std::size_t index, const ListedPoints& listed);
  // The file name of a manifest key ("<ms>.json").
  static std::string pointName(const std::string& manifestKey);

 private:

  bool recorded(const BackupSet& set, const DestinationConfig& destination);
  // Whether the set ran without records: its last run completed, or a job
  // row of a run that may have stored data (completed, or that processed or
  // uploaded anything), other than the asking run's own, names it.
  bool ranWithoutRecords(const BackupSet& set);

  LocalDb& db_;
  std::optional<std::string> runJobId_;
};

}  // namespace corvane
