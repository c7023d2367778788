#pragma once
// The machine-wide local database, corvane.db under the machine-wide folder:
// settings, backup sets, jobs, schedule claims, the background runner's
// command queue, queued backup reports, key-rotation progress and schedule,
// the encryption audit log, skipped and snoozed updates. It is the only
// channel between the window, the background runner and the command line.
//
// Each component holds its own LocalDb; creating one touches nothing. The
// first operation opens the file through the process-wide database factory
// (single instance per path, so every LocalDb of a process shares one
// connection). Every operation is a blocking call that may run on any
// thread; the shared connection serialises them. Errors of SQLite or the
// file system reach the caller as DatabaseError / FileSystemError except
// where an operation says otherwise. Every value goes to SQL as a bound
// parameter.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "models/app_settings.h"
#include "models/backup_job.h"
#include "models/backup_set.h"
#include "models/connectivity_result.h"
#include "services/database/database.h"
#include "services/protect/machine_protector.h"

namespace corvane {

// The schedule key of a set's run lease in `scheduler_locks`: held while its
// process lives, whatever its time says, so no clean-up by age removes it.
inline constexpr const char* kRunLeaseScheduleKey = "active-run";

struct DekRotationSchedule {
  std::int64_t days = 0;
  bool enabled = false;
  std::optional<std::string> lastCompletedAt;
  std::optional<std::string> nextDueAt;
};

struct DekRotationManifest {
  std::string setId;
  std::string destination;
  std::string manifestStorageKey;
};

class LocalDb {
 public:
  // Destination secrets are protected with the process-wide machine protector.
  LocalDb();
  // Tests pass a protector that fails on cue.
  explicit LocalDb(MachineProtector& protector);

  // The open connection, opening the file on first use. A failed open leaves
  // the instance closed; the next call tries again.
  Database& db();
  // <machine-wide>/Corvane/corvane.db; creates the folder.
  static std::filesystem::path resolveDbPath();
  // When the database's files were deleted, emptied or replaced under this
  // process (by hand, a restore of a copy, a cleaning tool), closes the
  // process's one connection without writing through it and moves it to the
  // file now at the path; true when it did. A file that is gone is not made
  // anew here (only a command run on purpose does that, as at first start),
  // and an empty or foreign one is refused: the StateError names the file,
  // and every statement fails until a later call finds a database there.
  // See Database::reopenIfReplaced. The background runner calls it at the
  // start of each pass.
  bool reopenIfReplaced();

  // While one lives, the work of this process only reads the database (a
  // listing, a restore): a file that cannot be written (its folder or the
  // file read-only, its disk full) is opened for reading instead of refused,
  // and every write asked of it raises DatabaseReadOnlyError, which names
  // the file and the cause (Database::cannotWriteBecause). Made before the
  // first open; nestable; any thread.
  class ReadingSuffices {
   public:
    ReadingSuffices();
    ~ReadingSuffices();
    ReadingSuffices(const ReadingSuffices&) = delete;
    ReadingSuffices& operator=(const ReadingSuffices&) = delete;
  };

  // --- settings ---
  std::optional<std::string> getSetting(const std::string& key);
  void saveSetting(const std::string& key, const std::string& value);
  // Every setting whose key begins with `prefix` (compared byte for byte),
  // as key and value, in key order.
  std::vector<std::pair<std::string, std::string>> settingsWithPrefix(const std::string& prefix);
  // Removes the sign-in and device keys (access_token, refresh_token,
  // device_id, device_key, user_email); everything else stays. The device
  // key is kept first (keepDeviceKey); when it cannot be kept, its row stays
  // (with a diagnostic line) rather than the key being lost.
  void clearAuth();

  // --- device keys ---
  // The account hands out a new device key at every registration (a new
  // sign-in, a sign-in that expired, a new account), and AI snapshots and
  // stored AI connections are encrypted under the key of their day. So no
  // key is ever thrown away while data under it may exist: every key this
  // machine is handed is kept, protected by the machine protector
  // ("cvprotected:v1:" + base64, as destination secrets are) in a settings
  // row "device_key_kept:<digest>" of this owner-only database, whose name
  // is a digest that says nothing of the key.
  //
  // Keeps `keyText` (a no-op when it is kept already or empty). Raises
  // StateError when it cannot be protected: it is never kept in the clear.
  void keepDeviceKey(const std::string& keyText, const std::optional<std::string>& deviceId);
  // Every kept key's text, in no particular order; a row that cannot be read
  // here (a database copied from another machine) is left out with a
  // diagnostic line that never shows a key.
  std::vector<std::string> keptDeviceKeys();
  // The device ids this machine held, as its kept keys name them (the same
  // rows; one that cannot be read here is left out): a record queued here
  // under an earlier id is known for this machine's by it.
  std::set<std::string> keptDeviceIds();
  // Stores a registration (device_id and device_key), keeping the key it
  // replaces and the new one first, in one transaction.
  void saveDeviceRegistration(const std::string& deviceId, const std::string& deviceKey);
  AppSettings loadSettings();
  void saveConnectivityResult(const ConnectivityResult& result);
  // Absent when nothing or something unreadable is stored.
  std::optional<ConnectivityResult> getConnectivityResult();

  // --- backup sets ---
  // Every set, by name in byte order. A row with a column that cannot be
  // read (a damaged date, a list that is not JSON) is read without that
  // column, which unreadableSets() then names: the set stays listed, found
  // by name and id, restorable and deletable. Only a row whose id, name or
  // destinations cannot be read is skipped, with a diagnostic line, and
  // named by unreadableSets() too.
  std::vector<BackupSet> getBackupSets();
  // What the last getBackupSets() (or getBackupSet()) of this LocalDb could
  // not read: one entry per damaged row. Any thread.
  struct UnreadableSetRow {
    std::string id;
    std::string name;    // "<unreadable>" when the name itself is
    std::string detail;  // the columns left out and why
    bool skipped = false;  // the row could not be read at all
  };
  std::vector<UnreadableSetRow> unreadableSets();
  // The set of that id, read as getBackupSets reads it; nothing when there is
  // no such row or it cannot be read (with a diagnostic line).
  std::optional<BackupSet> getBackupSet(const std::string& setId);
  // A set of that name (ASCII letters in either case) that getBackupSets()
  // had to skip, read for restoring only: its include and exclude lists,
  // which a restore does not use, are read as empty. Nothing when there is
  // no such row or it cannot be read even so (its id unreadable).
  std::optional<BackupSet> unreadableSetForRestore(const std::string& name);
  // Deletes every row of that name (letter case aside) that cannot be read
  // as a set, by its row number, so a row whose id is damaged goes too.
  // Answers how many it deleted; a readable set of the name is never one.
  int deleteUnreadableBackupSets(const std::string& name);
  // Inserts or replaces the row; destination secrets are stored protected
  // (StateError, nothing written, when protection fails).
  void saveBackupSet(const BackupSet& set);
  // Stores `set` as a new row in one immediate transaction, so that any
  // number of processes creating sets at once never make two sets of one
  // name nor replace each other's row. Returns the stored set, or nothing
  // (nothing written) when a set of the same name exists (ASCII letters in
  // either case, as names are looked up). Its id is newBackupSetId(set.id()).
  std::optional<BackupSet> insertNewBackupSet(const BackupSet& set);
  // The id a new set takes. A clock id (epoch milliseconds, all digits)
  // becomes "<ms>-<this installation's id>": a set id is unique to the
  // installation that made it, so two machines making a set in the same
  // millisecond never share a store folder or an account row. Then, as
  // freeBackupSetId. Any other id is taken as given.
  std::string newBackupSetId(const std::string& id);
  // `id` when no stored set has it; a clock id (all digits, or digits and
  // "-<installation id>") has its milliseconds stepped up by one until it is
  // free; any other id in use raises StateError. Call it inside the
  // transaction that stores the set, so no other writer takes the id
  // meanwhile.
  std::string freeBackupSetId(const std::string& id);
  // Deletes the set's row, and with it, in one transaction, this machine's
  // records of where the set stored its restore points (the settings
  // "destination_points:<id>" and "destination_points:<id>:<where>"): a set
  // made again under the same id starts without them.
  void deleteBackupSet(const std::string& setId);

  // --- where each set was made ---
  // This installation keeps a mark for every set it made: the settings row
  // "set_made_by:<set id>" holding its installation id (installation_id.h,
  // read from the database's own folder). Reading a set gives it
  // ownedByAnotherDevice() = no mark of this installation; saving a set
  // that is this machine's writes the mark, saving another device's set (a
  // pulled row) writes an empty one, deleting a set removes it. The mark
  // lives beside the set row, not in a column, so older builds that rewrite
  // the row (they know nothing of it) neither lose it nor refuse the
  // database.
  //
  // A database written before the marks were kept is marked once, the
  // first time sets are read here, by the rule that build used (the owner
  // against this machine's device id when both are known, else the stored
  // mirror flag), and "set_marks_since" records that it was. A row without
  // a mark after that (added by an older build, or by hand) counts as made
  // here only when it never came from the account (never synchronised) and
  // is not flagged as another device's, and is marked so. Where that
  // cannot be written (a database opened for reading only, a folder that
  // cannot hold the installation id) the sets are read by that rule.
  //
  // This installation's id, or nothing (with a diagnostic line) when the
  // database's folder cannot hold one. The database keeps a copy of it
  // (the settings row "installation_id"), which puts a missing or damaged
  // id file back (installation_id.h). The first time a database meets the
  // id, the other installation ids its sets' marks name are recorded as
  // this machine folder's earlier ids ("installation_earlier:<id>"): builds
  // that made a new id when the machine id changed or the file was damaged
  // left them, and the sets, owner records and account rows that name them
  // stay this machine's. Raises StateError, naming both, when the copy and
  // the file name different installations (one was copied from another
  // machine folder), and when the file is damaged and no copy is kept.
  std::optional<std::string> installation();
  // This installation's id and its earlier ids (empty when it has none).
  std::set<std::string> installations();
  // Whether `id` is this installation's id or an earlier one of it.
  bool isThisInstallation(const std::string& id);
  // Sets an older build held as this machine's though they came from the
  // account without an owner (marked so once, when the marks began): whose
  // they are waits for the account's row, and they are another device's
  // until then. Their ids.
  std::set<std::string> setsAwaitingTheAccount();
  // The account's row decided: the set is this machine's (its mark names
  // this installation) or another device's (an empty mark). Only a set
  // still waiting changes; answers whether it did.
  bool decideSetAwaitingTheAccount(const std::string& setId, bool madeHere);
  // A copy of this installation (a machine cloned with its disk) becomes one
  // of its own, at the user's word: a new id in the file and the database,
  // the earlier ids forgotten, and every set another device's here (the
  // other copy's, to be taken over where it should run). Answers the new
  // id; raises what the file or the database raise, changing nothing then.
  std::string giveThisCopyAnIdOfItsOwn();
  // After this machine's device id became `deviceId` (a registration, a new
  // sign-in, a device removed at the account): every set made here takes it
  // as its owner and is marked for the next push, and every other set is
  // stored as another device's. Answers how many sets made here changed
  // owner. An empty id changes nothing.
  int reownSetsMadeHere(const std::string& deviceId);

  // --- where each set stores its points ---
  // The user part of a set's store keys ("users/<it>/sets/<set id>/") is
  // recorded once, in the settings row "set_store_user:<set id>", when the
  // set first stores (claimSetStoreUser), and read into the set
  // (BackupSet::storeUserId) beside its row; it never follows the account
  // signed in later. Another device's set takes what its owner recorded
  // (the account's row); saving a set that carries one writes it (a set of
  // this machine's keeps the one it has). Deleting a set removes it.
  //
  // A database written before the records were kept gets one, once, for
  // every set made here that ran already: the user part those builds used
  // then (the settings' storagePrefixId), and "set_store_users_since"
  // records that it did.
  //
  // For a run about to store: the set's recorded user part, or `candidate`
  // recorded as the set's now (and the set marked for the next push, so
  // the account and other devices learn it). Raises what the database
  // raises.
  std::string claimSetStoreUser(const std::string& setId, const std::string& candidate);

  // --- sets another installation took over from this machine ---
  // The settings row "set_taken_over:<set id>" notes {"at", "by_device"}:
  // when the account said that another installation runs the set made here
  // (BackupSet::takenOverFromHereAt reads "at"). Written by the set
  // synchronisation, removed when this machine takes the set back or
  // deletes it.
  void noteSetTakenOver(const std::string& setId, const std::string& at, const std::optional<std::string>& byDevice);
  void forgetSetTakenOver(const std::string& setId);
  // A set made here that another installation runs now, as a proof kept
  // where the set stores says (its owner record, set_owner_record.h): in one
  // transaction it is stored as another device's set, owned by `byDevice`
  // when that is known, its changes not sent yet dropped (the other
  // installation's row is the set now), and the take-over is noted as above.
  // Answers the set as stored now; nothing when it is not here or is
  // another device's already.
  std::optional<BackupSet> giveUpSetTakenOver(const std::string& setId, const std::string& at,
                                              const std::optional<std::string>& byDevice);

  // --- backup jobs ---
  void saveBackupJob(const BackupJob& job);
  // The first row of a run, never over another's: job ids are start times in
  // epoch milliseconds, which another process (the window, the background
  // runner, a `backup start`) may pick in the same millisecond. Inserted
  // under its id or, when that is taken, the next free one (a number one
  // higher; a text id gains "-2", "-3", ...), in one write transaction.
  // Answers the row as stored.
  BackupJob addBackupJob(const BackupJob& job);
  // Whether a job row names the set of a run that may have stored data: one
  // that completed, or that processed or uploaded anything (of any status:
  // a run killed before its end leaves a "running" one), besides the row
  // `exceptJobId` (a run's own). A start that failed, or a run refused
  // before it read anything, stored nothing and does not count.
  bool hasBackupJobsThatMayHaveStored(const std::string& setId,
                                      const std::optional<std::string>& exceptJobId = std::nullopt);
  // Newest start first, at most `limit`, optionally only one status.
  // Unreadable rows are left out with a diagnostic line, and named by
  // unreadableJobs().
  std::vector<BackupJob> getBackupJobs(int limit = 50, const std::optional<std::string>& status = std::nullopt);
  // The rows the last getBackupJobs() of this LocalDb could not read (a
  // damaged start time), with what could be read of them: listings show
  // them, marked damaged, instead of leaving them out unsaid. Any thread.
  struct UnreadableJobRow {
    std::string id;
    std::string setName;
    std::string status;     // as stored
    std::string startedAt;  // as stored
    std::string detail;     // why the row cannot be read
  };
  std::vector<UnreadableJobRow> unreadableJobs();

  // --- claims of scheduled slots ---
  // True when this call claimed the slot; false only when another claim of
  // the same set and schedule key exists. Any other failure raises, so a
  // busy database never silently skips a backup.
  bool tryAcquireScheduleLock(const std::string& setId, const std::string& lockedBy, const std::string& scheduleKey);
  // Deletes the claim when it is still `lockedBy`'s (a run that could not
  // start gives its slot back).
  void releaseScheduleLock(const std::string& setId, const std::string& lockedBy, const std::string& scheduleKey);
  // Removes claims older than 7 days; run leases stay (their holders remove
  // them, or the sweeps once their process is gone).
  void cleanScheduleLocks();

  // --- command queue ---
  // Pending commands, oldest first; a text payload is decoded into
  // "payload_parsed" (an empty map when it is not a JSON object).
  std::vector<Json> pendingCommands();
  void markCommandProcessed(std::int64_t commandId, const std::string& result, const std::string& status = "done");
  // Removes processed commands whose processed_at is older than 7 days.
  void clearOldCommands();

  // --- backup reports queued for retry ---
  // Replaces every queued report of the job with this one, in one transaction.
  void enqueuePendingBackupReport(const std::string& jobId, const std::string& setId, const std::string& payloadJson,
                                  const std::optional<std::string>& error);
  std::vector<Json> getPendingBackupReports();
  void markPendingBackupReportFailed(std::int64_t entryId, const std::string& error);
  void deletePendingBackupReport(std::int64_t entryId);

  // --- key rotation ---
  void seedDekRotationManifests(const std::vector<DekRotationManifest>& manifests, const std::string& rotationId);
  void updateDekRotationStatus(const std::string& rotationId, const std::string& manifestStorageKey,
                               const std::string& status, const std::optional<std::string>& error = std::nullopt);
  std::vector<Json> listDekRotationProgress(const std::string& rotationId);
  std::optional<std::string> activeDekRotationId();
  // The most recently updated rotation whose rows are all "done" but still
  // there: its finishing steps, which delete them, did not run to the end.
  std::optional<std::string> unfinishedDekRotationId();
  void clearDekRotation(const std::string& rotationId);
  // Takes the manifests of these keys of one set, deleted on purpose, out of
  // any open rotation's plan (rows not yet done), so that it does not wait
  // for them; done rows stay.
  void dropDekRotationManifests(const std::string& setId, const std::vector<std::string>& manifestStorageKeys);
  DekRotationSchedule getDekRotationSchedule();
  void setDekRotationSchedule(const DekRotationSchedule& schedule);

  // --- encryption audit log ---
  void appendEncryptionAuditEvent(const std::optional<std::string>& detail, const std::string& eventType,
                                  const std::optional<std::string>& metadataJson, const std::string& outcome);
  // The newest 200 events, newest first (ties by id, higher first).
  std::vector<Json> listEncryptionAuditEvents();
  std::int64_t countEncryptionAuditEvents();
  void clearEncryptionAuditLog();

  // --- updates ---
  void markUpdateSkipped(const std::string& version);
  bool isUpdateSkipped(const std::string& version);
  void setUpdateSnooze(SystemTime until);
  // Absent when nothing or an unparsable text is stored.
  std::optional<SystemTime> getUpdateSnooze();

 private:
  // The marks of `setId` (every set when empty) and how a row is judged.
  struct SetMarks {
    std::map<std::string, std::string> madeBy;  // set id -> installation id
    std::map<std::string, std::string> storeUsers;  // set id -> user part of its store keys
    std::map<std::string, std::string> takenOver;   // set id -> when another installation took it over
    bool kept = false;                          // the database keeps marks
    std::optional<std::string> installation;
    std::set<std::string> installations;  // this one and its earlier ids
    std::optional<std::string> deviceId;
    bool madeHere(const Json& row) const;
  };
  SetMarks readSetMarks(const std::optional<std::string>& setId = std::nullopt);
  // Marks the sets of a database written before marks were kept, once.
  void keepSetMarks();
  // Records the store user of sets that ran before the records were kept, once.
  void keepStoreUsers();
  void writeSetMark(const std::string& setId, bool madeHere);
  std::optional<BackupSet> readSetRow(Json& row, const SetMarks& marks);
  // Every kept device key's record that can be read here ({"key", "kept_at", "device_id"}).
  std::vector<Json> keptDeviceRecords();
  // Hands the installation id the database's copy (once per process).
  static void keepInstallationIdCopies();

  std::mutex marksMutex_;
  bool marksKept_ = false;
  bool storeUsersKept_ = false;
  bool marksWarned_ = false;
  std::optional<std::string> installation_;
  std::set<std::string> earlierInstallations_;

  std::mutex unreadableMutex_;
  std::vector<UnreadableSetRow> unreadable_;
  std::vector<UnreadableJobRow> unreadableJobs_;

  MachineProtector& protector_;
  std::mutex openMutex_;
  std::shared_ptr<Database> db_;
};

}  // namespace corvane
