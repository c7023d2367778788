#pragma once
// One configured backup: what to back up, when, where (one or more
// destinations, the first being the primary), how, and what happened last.
// Immutable value; changes go through copyWith. Any thread.
//
// Forms: toJson gives the database-row form (booleans as 1/0, the two path
// lists still lists, the destinations as JSON text); fromJson reads a
// database row (after the list columns were decoded) or a row of the account
// backend.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/destination_config.h"
#include "models/iso_time.h"
#include "models/json_reading.h"

namespace corvane {

// The constructor's arguments, in field order, with their defaults; build
// with designated initializers: BackupSet({.id = "s1", .name = "Docs", .enabled = true}).
// `destinationId` and `destinationPath` are read only when `destinations` is
// empty: the set then gets exactly one destination of that kind (cloud when
// absent) with that path (none when absent or empty).
struct BackupSetFields {
  std::string id{};
  std::string name{};
  std::string backupType = "file";
  std::optional<Json> typeMetadata{};
  std::vector<std::string> includePaths{};
  std::vector<std::string> excludePatterns{};
  bool enabled = true;
  std::string scheduleType = "daily";
  std::optional<std::string> scheduleTime{};
  std::optional<std::int64_t> scheduleDayOfWeek{};
  std::optional<std::int64_t> scheduleDayOfMonth{};
  std::optional<IsoTime> scheduleDate{};
  std::optional<IsoTime> lastRun{};
  std::optional<std::string> lastRunStatus{};
  std::int64_t fileCount = 0;
  std::int64_t totalSizeBytes = 0;
  std::vector<DestinationConfig> destinations{};
  std::optional<std::string> destinationId{};
  std::optional<std::string> destinationPath{};
  bool cdpEnabled = false;
  bool vssEnabled = true;
  bool emailNotification = true;
  bool emailOnlyOnFailure = false;
  std::optional<IsoTime> pausedUntil{};
  std::optional<std::string> lastRunLogPath{};
  std::optional<std::string> owningDeviceId{};
  // Another device's set (the stored is_remote_mirror). LocalDb reads it
  // from where the set was made, not from this column (see
  // ownedByAnotherDevice).
  bool isRemoteMirror = false;
  std::optional<IsoTime> lastSyncedAt{};
  bool remoteDirty = true;
  std::optional<std::int64_t> bandwidthLimitKbps{};
  // The user part of the set's store keys ("users/<it>/sets/<id>/"), as
  // recorded where the set first stored (see storeUserIdOr); none before.
  // Not a column: LocalDb keeps it beside the row, the account's row
  // carries it as "store_user_id".
  std::optional<std::string> storeUserId{};
  // When another installation took this set over from this machine (the
  // user said so there); none otherwise. Not a column: LocalDb reads it
  // from its note of the take-over.
  std::optional<IsoTime> takenOverFromHereAt{};
};

// The arguments of copyWith: an absent value keeps the current field. `id`,
// `backupType` and `typeMetadata` cannot change; `madeHere` changes whose
// the set is only where the user says so (or a pulled row is written).
struct BackupSetChanges {
  std::optional<std::string> name{};
  std::optional<std::vector<std::string>> includePaths{};
  std::optional<std::vector<std::string>> excludePatterns{};
  std::optional<bool> enabled{};
  std::optional<std::string> scheduleType{};
  std::optional<std::string> scheduleTime{};
  std::optional<std::int64_t> scheduleDayOfWeek{};
  std::optional<std::int64_t> scheduleDayOfMonth{};
  std::optional<IsoTime> scheduleDate{};
  bool clearScheduleDate = false;  // the set has no one-time date from now on
  std::optional<IsoTime> lastRun{};
  std::optional<std::string> lastRunStatus{};
  std::optional<std::int64_t> fileCount{};
  std::optional<std::int64_t> totalSizeBytes{};
  std::optional<std::vector<DestinationConfig>> destinations{};
  std::optional<std::string> destinationId{};
  std::optional<std::string> destinationPath{};
  std::optional<bool> cdpEnabled{};
  std::optional<bool> vssEnabled{};
  std::optional<bool> emailNotification{};
  std::optional<bool> emailOnlyOnFailure{};
  std::optional<IsoTime> pausedUntil{};
  bool clearPausedUntil = false;
  std::optional<std::string> lastRunLogPath{};
  std::optional<std::string> owningDeviceId{};
  // True: the set is this machine's from now on; false: another device's.
  std::optional<bool> madeHere{};
  std::optional<IsoTime> lastSyncedAt{};
  std::optional<bool> remoteDirty{};
  std::optional<std::int64_t> bandwidthLimitKbps{};
  bool clearBandwidthLimitKbps = false;
  std::optional<std::string> storeUserId{};
};

// Whether `id` can stand as the user part of store keys: not empty, no
// folder step ("/", "\\", "." or ".."), no control character.
bool isStoreUserSegment(const std::string& id);

// Whether two device ids name one device (they compare without letter case).
bool sameDeviceId(const std::string& a, const std::string& b);

class BackupSet {
 public:
  explicit BackupSet(BackupSetFields fields);

  const std::string& id() const { return f_.id; }
  const std::string& name() const { return f_.name; }
  const std::string& backupType() const { return f_.backupType; }
  const std::optional<Json>& typeMetadata() const { return f_.typeMetadata; }
  const std::vector<std::string>& includePaths() const { return f_.includePaths; }
  const std::vector<std::string>& excludePatterns() const { return f_.excludePatterns; }
  bool enabled() const { return f_.enabled; }
  const std::string& scheduleType() const { return f_.scheduleType; }
  const std::optional<std::string>& scheduleTime() const { return f_.scheduleTime; }
  std::optional<std::int64_t> scheduleDayOfWeek() const { return f_.scheduleDayOfWeek; }
  std::optional<std::int64_t> scheduleDayOfMonth() const { return f_.scheduleDayOfMonth; }
  const std::optional<IsoTime>& scheduleDate() const { return f_.scheduleDate; }
  const std::optional<IsoTime>& lastRun() const { return f_.lastRun; }
  const std::optional<std::string>& lastRunStatus() const { return f_.lastRunStatus; }
  std::int64_t fileCount() const { return f_.fileCount; }
  std::int64_t totalSizeBytes() const { return f_.totalSizeBytes; }
  // Never empty; the first is the primary destination.
  const std::vector<DestinationConfig>& destinations() const { return f_.destinations; }
  bool cdpEnabled() const { return f_.cdpEnabled; }
  bool vssEnabled() const { return f_.vssEnabled; }
  bool emailNotification() const { return f_.emailNotification; }
  bool emailOnlyOnFailure() const { return f_.emailOnlyOnFailure; }
  const std::optional<IsoTime>& pausedUntil() const { return f_.pausedUntil; }
  const std::optional<std::string>& lastRunLogPath() const { return f_.lastRunLogPath; }
  const std::optional<std::string>& owningDeviceId() const { return f_.owningDeviceId; }
  // The stored form of ownedByAnotherDevice (the is_remote_mirror column).
  bool isRemoteMirror() const { return f_.isRemoteMirror; }
  // Whether the set is another device's, so it is never run, changed,
  // pushed, deleted at the account or counted as this machine's: the one
  // answer every road asks (the window's pages and buttons, the heartbeat,
  // the set synchronisation, the command line, the background runner).
  //
  // It says where the set was made, never which device id this machine
  // holds now (that id changes with a new sign-in, a rename, a device
  // removed at the account): LocalDb reads it from the mark this
  // installation keeps for each set it made (local_db.h), so a set made
  // here stays this machine's, and a set pulled from the account is
  // another device's, whatever owner id either carries.
  bool ownedByAnotherDevice() const { return f_.isRemoteMirror; }
  const std::optional<IsoTime>& lastSyncedAt() const { return f_.lastSyncedAt; }
  bool remoteDirty() const { return f_.remoteDirty; }
  std::optional<std::int64_t> bandwidthLimitKbps() const { return f_.bandwidthLimitKbps; }
  // Where the set's restore points are stored: the user part of its store
  // keys, recorded once when the set first stored (or, for another device's
  // set, as its owner recorded it). It never follows the account signed in
  // now: after a sign-in to another account, or a first sign-in after runs
  // made signed out, the set's points stay where they are and every road
  // (backups, retention, collection, restores, key rotation, wiping) finds
  // them there.
  const std::optional<std::string>& storeUserId() const { return f_.storeUserId; }
  // That user part, else `fallback` (the settings' storagePrefixId, which a
  // set that never stored takes at its first run).
  const std::string& storeUserIdOr(const std::string& fallback) const {
    return f_.storeUserId ? *f_.storeUserId : fallback;
  }
  // When another installation took this set over from this machine, which
  // therefore no longer runs it; none for any other set.
  const std::optional<IsoTime>& takenOverFromHereAt() const { return f_.takenOverFromHereAt; }

  // The primary destination's kind, its stored id and its local path.
  BackupDestination destination() const { return f_.destinations.front().destination(); }
  std::string destinationId() const { return destinationStoredId(destination()); }
  const std::optional<std::string>& destinationPath() const { return f_.destinations.front().localPath(); }
  // True for "hyperv", "sql", "sysstate" and "bmr".
  bool isServerBackup() const;

  // The database-row form, keys in column order of the row (no created_at).
  Json toJson() const;
  // Reads a database row or a backend row. Raises InvalidArgumentError (a
  // type error naming the key) when "id" or "name" is not text, a list key
  // holds anything but a list of texts, or a text or integer key holds
  // another type; FormatError when "schedule_date" or "last_run" does not
  // parse. Other malformed values take their defaults.
  static BackupSet fromJson(const Json& row);

  BackupSet copyWith(const BackupSetChanges& changes) const;

 private:
  BackupSetFields f_;
};

}  // namespace corvane
