#pragma once
// DekRotationService: moves every manifest of the account, every chunk
// object a manifest names by key, and every pack of the sets those
// manifests belong to, from the previous data key to the new one, after the
// key service's beginDekRotation; resumably, manifest by manifest, with one
// progress row per manifest in the local database.
//
// Flow: plan() seeds the rows; rotate() walks the manifests in key order
// (for each: re-encrypt the packs of its set on its destination, then its
// chunk objects, then rewrite the manifest under the new key with the
// previous envelope beside the new one, then mark the row done); when every
// row is done it re-checks the packs once more (catching packs a backup
// stored under the old key meanwhile), rewrites the manifests without the
// previous envelope, completes the key service, advances the schedule,
// deletes the rows and notifies the user. A failed manifest halts the
// rotation (row "failed", audit event, notification); resume() goes on from
// the first row not done, and finishes a rotation whose rows are all done
// when its finishing was cut short.
//
// A destination that lists fewer of a set's restore points than it should
// (rotation_shortfall.h) never lets the rotation forget the previous key:
// plan() plans the points listed and raises, and rotate() moves the points
// listed and raises before finishing, both with the destination's reason;
// the rotation stays open, and a resume once the points are back (or the
// other drive of a swapped pair is connected) moves them and finishes.
//
// Backups: while a set's packs, chunk objects and manifests are rewritten
// (and again while it is finished) the rotation holds the set's exclusive
// store lock on that destination, so a backup of the set waits for it, and a
// backup already running keeps the rotation waiting (rotation_set_locks.h).
//
// Surviving a restart: the previous wrapped key and the start time are kept
// in "dek-rotation.json" beside the key files (wrapped under the pass
// phrase's key, as every manifest carries it), so after a restart, when the
// key service no longer holds the previous key, rotate/resume/abort given the
// pass phrase recover it. abort() moves everything already under the new key
// back under the previous one before the key service reverts, so no restore
// point is lost either way.
//
// Nothing is forgotten on a row's word alone. Finishing reads every point
// once more and moves any that is not under the new key (with the set's
// packs walked again just before), then lists every set's points again
// while it holds the set's lock, until a listing shows nothing new (a
// backup that was storing when the rotation listed the manifests, under
// the key it took before the rotation began, is done by then), and keeps
// every lock until the previous key is gone; an abort reads every point and
// pack back under the previous key the same way before it discards the new
// one. A pack whose index reads absent halts either walk with both keys
// kept (pack_rekey.h). The verifier decides which key is in use: a rotation
// whose verifier names another key than its new one (an abort cut off
// after it reverted it) moves nothing and does not finish. An abort is
// refused while any point this machine recorded storing, moved or not, is
// not listed (a point away on the new key would be left under a key no one
// has). Once an abort begins, no row says "done" any more: an abort cut
// short is finished by Abort again, or by Resume, which then moves every
// point again. A rotation whose rows outlived its keys (the key service
// ended it, then the process died) is cleared by resume() or abort().
//
// Threads: blocking calls. At most one rotation runs per process (a second
// rotate() is refused); abort() from another thread stops a running
// rotation at its next progress item, waits for it, then aborts. Listener,
// notifier and audit run on the rotating thread. Cost: every manifest, chunk
// object and (once per rotation and set) every pack is read, decrypted,
// re-encrypted and written once; packs already marked with the new key's tag
// are skipped without being read.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "services/housekeeping/store_lock.h"
#include "services/keys/encryption_audit_service.h"
#include "services/rotation/dek_rotation_types.h"

namespace corvane {

class LocalDb;
class EncryptionKeyService;
class AesGcmEncryptor;
struct RotationKeys;
struct RotationPass;
class RotationSetLocks;

class DekRotationService {
 public:
  using Notifier = std::function<void(const std::string& title, const std::string& body)>;

  static constexpr std::int64_t kAuditPeriod = 10;

  struct Options {
    Clock clock = systemClock();
    // The toast operation; NotificationsService::instance().show by default.
    Notifier notifier;
    // The exclusive store locks held on each set while it is re-encrypted.
    StoreLockOptions storeLocks;
    // Called once every row is done, before the finishing steps; tests throw
    // from it to act out a crash at that point.
    std::function<void()> beforeFinishing;
  };

  // The process-wide service over the process-wide key and audit services.
  static DekRotationService& instance();

  DekRotationService(LocalDb& db, EncryptionKeyService& keys, EncryptionAuditService& audit, Options options);
  ~DekRotationService();
  DekRotationService(const DekRotationService&) = delete;
  DekRotationService& operator=(const DekRotationService&) = delete;

  void setManifestEnumerator(RotationManifestEnumerator enumerator);
  // One that is told what each walk is for (accountManifestEnumerator).
  void setManifestEnumerator(RotationWalkEnumerator enumerator);
  // Adapts any enumerator of records with `set` (id()), `backend`,
  // `manifestStorageKey` and `manifest` (the manifest enumerator's
  // DekRotationManifestEntry).
  template <typename Entry>
  void setManifestEnumerator(std::function<std::vector<Entry>()> enumerate) {
    setManifestEnumerator([enumerate = std::move(enumerate)] {
      std::vector<RotationManifestEntry> out;
      for (auto& e : enumerate()) out.push_back({e.set.id(), e.backend, e.manifestStorageKey, Json(e.manifest)});
      return out;
    });
  }

  // One pending row per manifest of this machine's sets; the plan also says
  // how many sets of other devices were left out (an audit event names them
  // when there are any). Raises StateError when a destination cannot be read
  // whole (nothing planned) or lists fewer points than it should (the points
  // listed are planned first).
  DekRotationPlan plan();
  // Raises StateError for a refused start (messages in the .cpp), and for a
  // destination that lists fewer points than it should, after the points
  // listed were moved; a failed
  // manifest ends the stream normally with an error item. `passphrase` is
  // needed only after a restart, when the key service no longer holds the
  // previous key.
  void rotate(const std::string& rotationId, const DekRotationListener& listener,
              const std::optional<std::string>& passphrase = std::nullopt);
  // Also finishes a rotation whose rows are all done but whose finishing
  // did not run to its end (a crash or an error after the last manifest).
  void resume(const DekRotationListener& listener, const std::optional<std::string>& passphrase = std::nullopt);
  void abort(const std::string& passphrase);
  // Active from planning until the finishing steps deleted the rows, so a
  // rotation whose finishing was cut short is still offered for resuming.
  DekRotationStatus status();
  // A rotation (or an abort) runs in this process now.
  bool runningHere();

  DekRotationScheduleInfo getSchedule();
  void setSchedule(std::int64_t days, bool enabled);
  bool isDueNow();
  // The schedule part of finishing a rotation: last completed now, next due
  // in `days` days when enabled.
  void completeDekRotation();

  // Where the previous wrapped key waits out a restart.
  std::filesystem::path rotationStateFile() const;

  // The setting that names the rotation an abort began on, until the abort
  // finishes or a resume takes over ("" when none).
  static constexpr const char* kAbortBegunSetting = "dek_rotation_abort_begun";

 private:
  class Stop;

  // Frees the one rotation slot (running_) and wakes an abort() waiting for
  // it when rotate() or abort() leaves, however it leaves.
  class RunningSlotRelease {
   public:
    explicit RunningSlotRelease(DekRotationService& service) : service_(service) {}
    ~RunningSlotRelease();
    RunningSlotRelease(const RunningSlotRelease&) = delete;
    RunningSlotRelease& operator=(const RunningSlotRelease&) = delete;

   private:
    DekRotationService& service_;
  };

  // The rotation not yet finished: the active one, else one whose rows are
  // all done but still there.
  std::optional<std::string> openRotationId();
  // openRotationId(), else the rotation the key files record as begun but
  // that has no rows yet, planned now.
  std::optional<std::string> openOrPlannedRotationId();
  bool keepWaiting();
  RotationKeys obtainKeys(const std::optional<std::string>& passphrase, bool forAbort);
  void runRotation(const std::string& rotationId, const DekRotationListener& listener, RotationKeys& keys);
  // Moves every entry back under the previous key, then proves each point
  // and pack is there (over fresh listings, every set's lock kept in
  // `locks`) before the new key may be discarded.
  void revertAll(const std::string& rotationId, RotationKeys& keys, const std::vector<RotationManifestEntry>& entries,
                 const RotationWalkEnumerator& enumerate, RotationSetLocks& locks);
  // Calls `step` once for each point of `listed`, then of every point a
  // fresh listing (enumerate(walk)) shows that was not stepped yet, each
  // under its set's lock, which stays held in `locks`; listed again until a
  // listing shows nothing new. So every point stored before the last
  // listing is stepped, also one a backup was storing when `listed` was
  // made. Raises what the listing raises (a destination that lists fewer
  // points than it should).
  void walkEveryPoint(const RotationWalkEnumerator& enumerate, RotationWalk walk,
                      const std::vector<RotationManifestEntry>& listed, RotationSetLocks& locks,
                      const std::function<void(const RotationManifestEntry&)>& step);
  // The verifier decides which key is in use (EncryptionKeyService::
  // standingOf): raises StateError unless it names the rotation's new key
  // (as the rotation or the key service holds it wrapped now), so
  // that no rotation moves points to, or finishes under, a key an Abort &
  // Revert cut off part-way had already reverted the key files from.
  void requireKeyFilesNameNewKey(const RotationKeys& keys);
  // One entry back: its set's packs (once per pass), its chunk objects
  // (when `chunkObjects`), its manifest. Raises when the manifest is gone
  // and retention did not prune it.
  void revertEntry(const std::string& rotationId, const RotationManifestEntry& entry, RotationPass& back,
                   const std::map<std::string, std::string>& statusOf, bool chunkObjects);
  // The rows of a rotation whose keys are both gone (the key service holds
  // no previous key and the key files record none): its finishing or abort
  // was cut short after the key service ended it. True when such rows were
  // cleared.
  bool clearRowsOfAnEndedRotation(const std::string& rotationId);
  // Whether `entry`'s manifest left the plan of `rotationId` and the store
  // while the walk ran (a backup's retention pruned it); false when that
  // cannot be told.
  bool prunedMidWalk(const std::string& rotationId, const RotationManifestEntry& entry);
  void rotateManifest(const RotationManifestEntry& entry, RotationPass& pass, std::int64_t index, std::int64_t total,
                      const DekRotationListener& listener);
  // Before the previous key is forgotten: the entry's manifest is proven to
  // be under the new key (one still under the previous key, or in clear, is
  // moved now) and rewritten without the previous envelope. A manifest gone
  // since the walk listed it halts, unless retention pruned it.
  void finishManifest(const std::string& rotationId, const RotationManifestEntry& entry, RotationPass& pass,
                      std::int64_t index, std::int64_t total, const DekRotationListener& listener);
  void emit(const DekRotationListener& listener, const DekRotationProgress& item);
  void saveRotationState(const RotationKeys& keys);
  void safeAudit(EncryptionAuditEventType type, EncryptionAuditOutcome outcome, const std::string& detail,
                 const Json& metadata);
  void notify(const std::string& which, const std::string& title, const std::string& body);

  LocalDb& db_;
  EncryptionKeyService& keys_;
  EncryptionAuditService& audit_;
  Options options_;
  RotationWalkEnumerator enumerator_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> running_;
  bool stopRequested_ = false;
};

// The manifests of this machine's sets (rotation_sets.h: never another
// device's, whose owner keeps its key) on every destination of each set,
// under the prefix their backups are stored under; raises StateError when a
// destination cannot be read whole (a rotation must not go on, and above
// all not finish, without it), and RotationShortfallError, carrying what was
// listed, when a destination lists fewer of a set's points than it should
// (rotation_shortfall.h): plan() then plans what was listed and halts, and
// the walk moves what was listed and halts before forgetting the previous
// key. What the process-wide service walks.
RotationWalkEnumerator accountManifestEnumerator(LocalDb& db, EncryptionAuditService& audit);

}  // namespace corvane
