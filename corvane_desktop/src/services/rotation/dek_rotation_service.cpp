#include "services/rotation/dek_rotation_service.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "common/errors.h"
#include "encryption/aes_gcm_encryptor.h"
#include "platform/atomic_file.h"
#include "services/database/local_db.h"
#include "services/keys/argon2_kdf.h"
#include "common/base64.h"
#include "common/visible_text.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/keys/key_files.h"
#include "services/keys/rotation_record.h"
#include "services/notifications/notifications_service.h"
#include "services/restore/destination_backends.h"
#include "services/restore/manifest_enumerator.h"
#include "services/rotation/manifest_rekey.h"
#include "services/rotation/pack_rekey.h"
#include "services/rotation/rotation_pass.h"
#include "services/rotation/rotation_set_locks.h"
#include "services/rotation/rotation_sets.h"
#include "services/rotation/rotation_shortfall.h"
#include "services/storage/destination_presence.h"

namespace corvane {

// Raised from emit() when the listener or an abort asks the rotation to stop.
class DekRotationService::Stop : public std::exception {};

namespace {

constexpr const char* kAlreadyInProgress =
    "A DEK rotation is already in progress. Resume or abort it before starting a new one.";

constexpr const char* kNotConfigured =
    "DekRotationService.manifestEnumerator not configured. Wire it at app startup with a closure over the current set "
    "list.";

std::string errorClass(const std::exception& e) {
  if (dynamic_cast<const StateError*>(&e)) return "StateError";
  if (dynamic_cast<const FormatError*>(&e)) return "FormatError";
  if (dynamic_cast<const IntegrityError*>(&e)) return "IntegrityError";
  if (dynamic_cast<const InvalidArgumentError*>(&e)) return "ArgumentError";
  if (dynamic_cast<const FileSystemError*>(&e)) return "FileSystemException";
  if (dynamic_cast<const EncryptionKeyError*>(&e)) return "EncryptionKeyError";
  return "Exception";
}

// The entries the enumerator lists, and why the rotation may not finish
// with them alone when a destination lists fewer points than it should.
struct Enumerated {
  std::vector<RotationManifestEntry> entries;
  std::optional<std::string> shortfall;
};

Enumerated enumerateAll(const RotationWalkEnumerator& enumerate) {
  try {
    return {enumerate(RotationWalk::rotate), std::nullopt};
  } catch (const RotationShortfallError& e) {
    return {e.listed(), e.what()};
  }
}

Enumerated sortedEntries(const RotationWalkEnumerator& enumerate) {
  Enumerated listed = enumerateAll(enumerate);
  std::stable_sort(listed.entries.begin(), listed.entries.end(),
                   [](const auto& a, const auto& b) { return a.manifestStorageKey < b.manifestStorageKey; });
  return listed;
}

std::string haltText(const std::string& label, const std::string& setName, const std::string& detail) {
  return "The destination " + label + " of the set \"" + setName + "\" could not be read (" + detail +
         "). The key rotation waits until every destination can be read; no key was forgotten.";
}

}  // namespace

RotationWalkEnumerator accountManifestEnumerator(LocalDb& db, EncryptionAuditService& audit) {
  return [&db, &audit](RotationWalk walk) {
    // The prefix the backups are stored under: the account's user, else
    // the device, else "local-user" (a machine never signed in). Any other
    // would list no manifest, and the rotation would finish at once and
    // forget the key every backup is still under.
    const std::string userId = db.loadSettings().storagePrefixId();
    // A rotation (and its abort) only rewrites what a store holds: a drive
    // unplugged mid-way fails its writes instead of having its store made
    // anew on this machine's disk.
    DestinationBackendFactory build = [inner = installedDestinationBackendFactory()](const DestinationConfig& d) {
      std::shared_ptr<BackupBackend> backend = inner(d);
      if (backend) backend->refuseNewStoreFolders();
      return backend;
    };
    ManifestEnumeratorService enumerator(db, build, &audit);
    // Every destination must be read whole: a rotation that finished
    // without one would forget the key its backups are under.
    std::vector<RotationManifestEntry> entries;
    const std::vector<BackupSet> sets = rotationSets(db).own;
    ListedPoints listed;
    const std::vector<UnreadableDestination> unread = enumerator.forEachManifest(
        userId, sets,
        [&entries, &listed](ManifestRef&& ref) {
          listed[{ref.set.id(), ref.destinationIndex}].insert(DestinationPresence::pointName(ref.manifestStorageKey));
          entries.push_back({ref.set.id(), std::move(ref.backend), std::move(ref.manifestStorageKey),
                             std::move(ref.manifest)});
        },
        nullptr, nullptr, 0, [&listed, &sets](const std::string& key) { noteSkippedPoint(listed, sets, key); });
    if (!unread.empty()) {
      const UnreadableDestination& first = unread.front();
      throw StateError(haltText(first.label, first.setName, first.detail));
    }
    // Nor may it finish while a destination lists fewer of a set's points
    // than this machine stored there: those would stay under the key.
    if (std::optional<PointsShortfall> shortfall = findPointsShortfall(db, sets, listed, walk)) {
      throw RotationShortfallError(haltText(shortfall->label, shortfall->setName, shortfall->detail),
                                   std::move(entries));
    }
    return entries;
  };
}

DekRotationService& DekRotationService::instance() {
  static LocalDb db;
  static DekRotationService& service = []() -> DekRotationService& {
    static DekRotationService s(db, EncryptionKeyService::instance(), EncryptionAuditService::instance(), {});
    // The process-wide service walks the manifests of this machine's sets
    // on every destination of every set.
    s.setManifestEnumerator(accountManifestEnumerator(db, EncryptionAuditService::instance()));
    return s;
  }();
  return service;
}

DekRotationService::DekRotationService(LocalDb& db, EncryptionKeyService& keys, EncryptionAuditService& audit,
                                       Options options)
    : db_(db), keys_(keys), audit_(audit), options_(std::move(options)) {
  if (!options_.notifier) {
    options_.notifier = [](const std::string& title, const std::string& body) {
      NotificationsService::instance().show(title, body);
    };
  }
}

DekRotationService::~DekRotationService() = default;

DekRotationService::RunningSlotRelease::~RunningSlotRelease() {
  {
    std::lock_guard lock(service_.mu_);
    service_.running_.reset();
  }
  service_.cv_.notify_all();
}

void DekRotationService::setManifestEnumerator(RotationManifestEnumerator enumerator) {
  if (!enumerator) {
    setManifestEnumerator(RotationWalkEnumerator());
    return;
  }
  setManifestEnumerator(RotationWalkEnumerator([enumerator = std::move(enumerator)](RotationWalk) { return enumerator(); }));
}

void DekRotationService::setManifestEnumerator(RotationWalkEnumerator enumerator) {
  std::lock_guard lock(mu_);
  enumerator_ = std::move(enumerator);
}

std::filesystem::path DekRotationService::rotationStateFile() const { return keys_.rotationRecordFile(); }

DekRotationPlan DekRotationService::plan() {
  RotationWalkEnumerator enumerate;
  {
    std::lock_guard lock(mu_);
    enumerate = enumerator_;
  }
  if (!enumerate) throw StateError(kNotConfigured);
  // Rows of another rotation not yet finished: planning over them would
  // leave that rotation's previous key to be forgotten.
  if (openRotationId()) throw StateError(kAlreadyInProgress);
  // A destination that lists fewer points than it should: the points it
  // lists are planned (so that Resume moves them, as with the other drive
  // of a swapped pair), and the rotation halts at once.
  auto [entries, shortfall] = enumerateAll(enumerate);
  const std::int64_t leftOut = rotationSets(db_).otherDevicesLeftOut;
  std::string id = "rot-" + utcIsoString(options_.clock());
  std::replace(id.begin(), id.end(), ':', '-');
  std::vector<DekRotationManifest> rows;
  for (const auto& e : entries) rows.push_back({e.setId, e.backend ? e.backend->name() : "", e.manifestStorageKey});
  db_.seedDekRotationManifests(rows, id);
  const auto count = static_cast<std::int64_t>(entries.size());
  if (leftOut > 0) {
    safeAudit(EncryptionAuditEventType::rotationProgress, EncryptionAuditOutcome::success,
              "Rotation planned: " + std::to_string(count) + " manifest(s) of this machine's sets; " +
                  otherDeviceSetsText(leftOut),
              Json{{"rotation_id", id}, {"manifests_total", count}, {"other_device_sets_left_out", leftOut}});
  }
  // The key service recorded the rotation when it began; a rotation begun
  // without that record (an older agent) gets it now.
  if (auto previous = keys_.previousMasterKeyEnvelope(); previous && keys_.masterKeyEnvelope() &&
                                                          !std::filesystem::exists(rotationStateFile())) {
    RotationKeys k;
    k.newEnvelope = *keys_.masterKeyEnvelope();
    k.previousEnvelope = *previous;
    k.startedAt = keys_.rotationStartedAt();
    saveRotationState(k);
  }
  if (shortfall) {
    std::cerr << "DekRotationService: planned, then halted: " << oneLineText(*shortfall) << "\n";
    throw StateError(*shortfall);
  }
  return {id, count, leftOut};
}

void DekRotationService::saveRotationState(const RotationKeys& keys) {
  writeRotationRecord(rotationStateFile(),
                      RotationRecord{keys.previousEnvelope, keys.newEnvelope, keys.startedAt, std::nullopt});
}

RotationKeys DekRotationService::obtainKeys(const std::optional<std::string>& passphrase, bool forAbort) {
  RotationKeys k;
  std::shared_ptr<AesGcmEncryptor> active = keys_.encryptor();
  std::optional<Bytes> envelope = keys_.masterKeyEnvelope();
  std::optional<KdfParams> params = keys_.kdfParams();
  if (!keys_.isUnlocked() || !active || !params) throw StateError("Encryption is not unlocked. Unlock before rotating.");
  k.params = *params;
  {
    Bytes activeKey = active->keyBytes();
    k.newKey = createAesGcmEncryptor(activeKey);
    secureZero(activeKey);
  }
  if (envelope) k.newEnvelope = *envelope;

  if (std::optional<SecretBytes> previous = keys_.previousDek()) {
    k.oldKey = createAesGcmEncryptor(previous->span());
    k.previousEnvelope = keys_.previousMasterKeyEnvelope().value_or(Bytes{});
    k.startedAt = keys_.rotationStartedAt();
    if (!forAbort || !passphrase) return k;
  }

  // After a restart the key service holds only the new key; the previous
  // one is unwrapped from the state file with the pass phrase.
  std::optional<RotationRecord> record = readRotationRecord(rotationStateFile());
  if (!passphrase || !record || !envelope) {
    if (k.oldKey) return k;
    throw StateError("EncryptionKeyService.beginDekRotation must be called before DekRotationService.rotate.");
  }
  // The pair wrapped as the key files hold the new key now (a pass phrase
  // change cut short may have left a second pair beside the first).
  const std::optional<RotationRecord::Pair> pair = record->pairFor(*envelope);
  if (!pair) throw StateError("The interrupted rotation does not belong to the active encryption setup");
  const Bytes& previousWrapped = pair->previousWrapped;
  const Bytes& newWrapped = pair->newWrapped;
  SecretBytes kek = deriveKey(*passphrase, k.params);
  auto kekEncryptor = createAesGcmEncryptor(kek.span());
  SecretBytes previousKey;
  try {
    SecretBytes activeAgain(kekEncryptor->decrypt(newWrapped));
    previousKey = SecretBytes(kekEncryptor->decrypt(previousWrapped));
  } catch (const std::exception&) {
    throw EncryptionKeyError(EncryptionUnlockError::wrongPassphrase,
                             "Passphrase does not match the rotation's starting setup");
  }
  if (k.oldKey) {
    // The key service holds the previous key too: the pass phrase was only checked.
    return k;
  }
  k.oldKey = createAesGcmEncryptor(previousKey.span());
  k.previousEnvelope = previousWrapped;
  k.startedAt = record->startedAt;
  k.kek = std::move(kek);
  return k;
}

void DekRotationService::rotate(const std::string& rotationId, const DekRotationListener& listener,
                                const std::optional<std::string>& passphrase) {
  RotationWalkEnumerator enumerate;
  {
    std::lock_guard lock(mu_);
    if (running_) throw StateError("A DEK rotation is already running on this agent. Wait for completion or abort.");
    enumerate = enumerator_;
  }
  if (!keys_.isUnlocked() || !keys_.encryptor()) throw StateError("Encryption is not unlocked. Unlock before rotating.");
  if (!keys_.previousDek() && !passphrase) {
    throw StateError("EncryptionKeyService.beginDekRotation must be called before DekRotationService.rotate.");
  }
  if (!enumerate) throw StateError("DekRotationService.manifestEnumerator not configured.");
  {
    std::lock_guard lock(mu_);
    if (running_) throw StateError("A DEK rotation is already running on this agent. Wait for completion or abort.");
    running_ = rotationId;
    stopRequested_ = false;
  }
  RunningSlotRelease release(*this);
  RotationKeys keys = obtainKeys(passphrase, false);
  if (!std::filesystem::exists(rotationStateFile()) && !keys.previousEnvelope.empty()) saveRotationState(keys);
  // A resume takes over from an abort that stopped: no row says "done", so
  // every point moves to the new key again.
  if (db_.getSetting(kAbortBegunSetting).value_or("") == rotationId) db_.saveSetting(kAbortBegunSetting, "");
  try {
    runRotation(rotationId, listener, keys);
  } catch (const Stop&) {
    // The listener or an abort stopped it; the rows say where to go on.
  }
}

void DekRotationService::emit(const DekRotationListener& listener, const DekRotationProgress& item) {
  {
    std::lock_guard lock(mu_);
    if (stopRequested_) throw Stop();
  }
  if (listener && !listener(item)) throw Stop();
}

void DekRotationService::runRotation(const std::string& rotationId, const DekRotationListener& listener, RotationKeys& keys) {
  // Nothing moves to a key the key files no longer name.
  requireKeyFilesNameNewKey(keys);
  RotationWalkEnumerator enumerate;
  {
    std::lock_guard lock(mu_);
    enumerate = enumerator_;
  }
  std::vector<RotationManifestEntry> entries;
  std::optional<std::string> shortfall;
  {
    Enumerated listed = sortedEntries(enumerate);
    entries = std::move(listed.entries);
    shortfall = std::move(listed.shortfall);
  }
  std::map<std::string, std::string> statusOf;
  for (const Json& row : db_.listDekRotationProgress(rotationId)) {
    if (row.contains("manifest_storage_key") && row["manifest_storage_key"].is_string() && row.contains("status") &&
        row["status"].is_string()) {
      statusOf[row["manifest_storage_key"].get<std::string>()] = row["status"].get<std::string>();
    }
  }
  RotationPass pass(*keys.newKey, *keys.oldKey, keys.params, keys.newEnvelope, &keys.previousEnvelope, keys.startedAt);
  const auto total = static_cast<std::int64_t>(entries.size());
  const std::int64_t leftOut = rotationSets(db_).otherDevicesLeftOut;
  RotationSetLocks locks(rotationId, options_.storeLocks, [this] { return keepWaiting(); });

  for (std::int64_t i = 1; i <= total; ++i) {
    const RotationManifestEntry& entry = entries[static_cast<std::size_t>(i - 1)];
    const std::string& key = entry.manifestStorageKey;
    auto found = statusOf.find(key);
    const std::string status = found == statusOf.end() ? "pending" : found->second;
    if (status == "done") {
      locks.releaseAfter(entries, static_cast<std::size_t>(i - 1));
      emit(listener, DekRotationProgress(i, key, false));
      continue;
    }
    if (!locks.hold(entry)) throw Stop();
    // Copies of one manifest on several destinations share one row: it is
    // marked done only with the last of them, so a resume redoes them all.
    const bool lastOfKey = i == total || entries[static_cast<std::size_t>(i)].manifestStorageKey != key;
    db_.updateDekRotationStatus(rotationId, key, "in_progress", std::nullopt);
    try {
      pass.rekeyPacksOf(entry);
      rotateManifest(entry, pass, i, total, listener);
      if (lastOfKey) db_.updateDekRotationStatus(rotationId, key, "done", std::nullopt);
      if (i % kAuditPeriod == 0 || i == total) {
        safeAudit(EncryptionAuditEventType::rotationProgress, EncryptionAuditOutcome::success,
                  "Rotating manifest " + std::to_string(i) + "/" + std::to_string(total),
                  Json{{"rotation_id", rotationId},
                       {"manifests_done", i},
                       {"manifests_total", total},
                       {"other_device_sets_left_out", leftOut}});
      }
      emit(listener, DekRotationProgress(i, key, false));
      locks.releaseAfter(entries, static_cast<std::size_t>(i - 1));
    } catch (const Stop&) {
      throw;
    } catch (const std::exception& e) {
      const std::string text = e.what();
      // A backup's retention takes a planned point out of the plan before
      // deleting it; one it deleted while this walk ran is passed over.
      if (statusOf.contains(key) && prunedMidWalk(rotationId, entry)) {
        std::cerr << "DekRotationService: " << oneLineText(key)
                  << " was deleted by retention during the walk; passed over\n";
        emit(listener, DekRotationProgress(i, key, false));
        locks.releaseAfter(entries, static_cast<std::size_t>(i - 1));
        continue;
      }
      std::cerr << "DekRotationService: manifest " << oneLineText(key) << " failed: " << oneLineText(text) << "\n";
      try {
        db_.updateDekRotationStatus(rotationId, key, "failed", text);
      } catch (const std::exception& dbError) {
        std::cerr << "DekRotationService: could not mark " << oneLineText(key)
                  << " failed: " << oneLineText(dbError.what()) << "\n";
      }
      safeAudit(EncryptionAuditEventType::rotationAborted, EncryptionAuditOutcome::failure,
                "Rotation halted at manifest " + std::to_string(i) + "/" + std::to_string(total),
                Json{{"rotation_id", rotationId},
                     {"failed_manifest_index", i},
                     {"manifests_total", total},
                     {"error_class", errorClass(e)},
                     {"other_device_sets_left_out", leftOut}});
      notify("abort", "Encryption rotation halted",
             "Stopped after manifest " + std::to_string(i) + ". Click Resume in Settings → Security to continue.");
      emit(listener, DekRotationProgress(i, key, false, text));
      return;
    }
  }

  // The points a destination lacks are still under the previous key: the
  // ones listed are moved, and the rotation halts before it forgets it.
  if (shortfall) {
    std::cerr << "DekRotationService: halted before finishing: " << oneLineText(*shortfall) << "\n";
    throw StateError(*shortfall);
  }

  // Finishing, set by set under the set's lock: nothing is forgotten on a
  // row's word. Packs a backup stored under the previous key while the
  // rotation ran, or that an abort cut short had moved back, are moved now
  // (the markers, each checked against a piece, make this about a listing
  // per set), and every point is read once more and moved if it is not
  // under the new key: the points walked above, then every point the sets
  // list while their locks are held (a backup that was storing when the
  // rotation listed its manifests, in a process that holds the previous
  // key, is done by then). The locks stay until the previous key is gone.
  if (options_.beforeFinishing) options_.beforeFinishing();
  pass.packsDone.clear();
  std::int64_t finished = 0;
  walkEveryPoint(enumerate, RotationWalk::rotate, entries, locks,
                 [&](const RotationManifestEntry& entry) {
                   ++finished;
                   pass.rekeyPacksOf(entry);
                   finishManifest(rotationId, entry, pass, finished, std::max(total, finished), listener);
                 });
  // The verifier decides which key is in use: the previous key goes only
  // while it names the key everything was just moved to.
  requireKeyFilesNameNewKey(keys);
  keys_.completeDekRotation();
  try {
    completeDekRotation();
  } catch (const std::exception& e) {
    std::cerr << "DekRotationService.completeDekRotation (schedule): " << oneLineText(e.what()) << "\n";
  }
  db_.clearDekRotation(rotationId);
  std::error_code ec;
  std::filesystem::remove(rotationStateFile(), ec);
  notify("complete", "Encryption rotation complete",
         "All " + std::to_string(finished) + " manifests rotated under the new key.");
  emit(listener, DekRotationProgress(finished, "", true));
}

void DekRotationService::walkEveryPoint(const RotationWalkEnumerator& enumerate, RotationWalk walk,
                                        const std::vector<RotationManifestEntry>& listed, RotationSetLocks& locks,
                                        const std::function<void(const RotationManifestEntry&)>& step) {
  std::set<std::pair<std::string, std::string>> walked;
  auto walkNew = [&](const std::vector<RotationManifestEntry>& entries) {
    bool any = false;
    for (const RotationManifestEntry& entry : entries) {
      if (!entry.backend || !walked.insert({entry.backend->identity(), entry.manifestStorageKey}).second) continue;
      any = true;
      if (!locks.hold(entry)) throw Stop();
      step(entry);
    }
    return any;
  };
  walkNew(listed);
  // Listed again until a listing made while every set it names is locked
  // shows nothing new: a set's points cannot change under its lock, and a
  // set first seen in a listing is locked before the next one.
  for (;;) {
    std::vector<RotationManifestEntry> again = enumerate(walk);
    std::stable_sort(again.begin(), again.end(),
                     [](const auto& a, const auto& b) { return a.manifestStorageKey < b.manifestStorageKey; });
    if (!walkNew(again)) return;
  }
}

void DekRotationService::requireKeyFilesNameNewKey(const RotationKeys& keys) {
  using Standing = EncryptionKeyService::KeyStanding;
  if (!keys.newEnvelope.empty() && keys_.standingOf(keys.newEnvelope) == Standing::inUse) return;
  // A pass phrase changed in this process meanwhile wrapped the new key anew.
  if (const std::optional<Bytes> held = keys_.masterKeyEnvelope(); held && keys_.standingOf(*held) == Standing::inUse) {
    return;
  }
  std::cerr << "DekRotationService: the verifier does not name the rotation's new key; halted\n";
  throw StateError(
      "The key files of this account no longer name the rotation's new key (an Abort & Revert that was cut off "
      "had reverted them to the previous key). The rotation does not go on, and no key was forgotten: use Abort & "
      "Revert to finish going back to the previous key.");
}

bool DekRotationService::prunedMidWalk(const std::string& rotationId, const RotationManifestEntry& entry) {
  try {
    for (const Json& row : db_.listDekRotationProgress(rotationId)) {
      if (row.value("manifest_storage_key", "") == entry.manifestStorageKey) return false;
    }
    return entry.backend && entry.backend->read(entry.manifestStorageKey).status == ObjectStatus::absent;
  } catch (const std::exception& e) {
    std::cerr << "DekRotationService: could not tell whether " << oneLineText(entry.manifestStorageKey)
              << " was pruned: " << oneLineText(e.what()) << "\n";
    return false;
  }
}

void DekRotationService::rotateManifest(const RotationManifestEntry& entry, RotationPass& pass, std::int64_t index,
                                        std::int64_t total, const DekRotationListener& listener) {
  BackupBackend& backend = *entry.backend;
  const std::string& key = entry.manifestStorageKey;
  std::optional<Bytes> stored = backend.get(key);
  if (!stored) throw StateError("Manifest disappeared mid-rotation: " + key);
  const Json manifest = parseManifestBytes(*stored);
  AesGcmEncryptor& bodyKey = resolveBodyKey(manifest, pass.target, pass.other);
  const Json body = plaintextManifestBody(manifest, bodyKey);
  Json rewritten = wrapManifestWithBodyEncryption(pass.target, body, pass.params,
                                                  pass.envelopeOrNone());
  if (pass.previous && !pass.previous->empty()) injectPreviousMasterKeyEnvelope(rewritten, *pass.previous, pass.startedAt);

  const std::vector<std::string> chunkKeys = rotationChunkKeys(body);
  const auto n = static_cast<std::int64_t>(chunkKeys.size());
  const std::int64_t step = n == 0 ? 1 : std::max<std::int64_t>(100, (n * 2 + 99) / 100);
  for (std::int64_t c = 1; c <= n; ++c) {
    rekeyChunkObject(backend, chunkKeys[static_cast<std::size_t>(c - 1)], pass.target, pass.other);
    if (c % step == 0 || c == n) {
      DekRotationChunkProgress item;
      item.manifestsDone = index;
      item.manifestStorageKey = key;
      item.chunksDone = c;
      item.chunksTotal = n;
      item.manifestIndex = index;
      item.manifestsTotal = total;
      emit(listener, item);
    }
  }
  if (!backend.put(key, manifestBytes(rewritten))) {
    throw StateError("Failed to write rewritten manifest " + key + " to " + backend.name());
  }
}

void DekRotationService::finishManifest(const std::string& rotationId, const RotationManifestEntry& entry,
                                        RotationPass& pass, std::int64_t index, std::int64_t total,
                                        const DekRotationListener& listener) {
  const std::string& key = entry.manifestStorageKey;
  std::optional<Bytes> stored = entry.backend->get(key);
  if (!stored) {
    if (prunedMidWalk(rotationId, entry)) return;
    throw StateError("Manifest disappeared mid-rotation: " + key);
  }
  Json manifest = parseManifestBytes(*stored);
  const bool encrypted = manifest.contains("manifest_body_encryption") && !manifest["manifest_body_encryption"].is_null();
  if (&resolveBodyKey(manifest, pass.target, pass.other) != &pass.target || !encrypted) {
    // Its row says it moved, but it is not under the new key (an abort cut
    // short moved it back, or a row outlived what it said): moved now.
    std::cerr << "DekRotationService: " << oneLineText(key) << " is not under the new key; moved before the previous key goes\n";
    rotateManifest(entry, pass, index, total, listener);
    stored = entry.backend->get(key);
    if (!stored) throw StateError("Manifest disappeared mid-rotation: " + key);
    manifest = parseManifestBytes(*stored);
  }
  if (!manifest.contains("previous_master_key_envelope")) return;
  const Json body = plaintextManifestBody(manifest, pass.target);
  Json rewritten = wrapManifestWithBodyEncryption(pass.target, body, pass.params, pass.envelopeOrNone());
  if (!entry.backend->put(key, manifestBytes(rewritten))) {
    std::cerr << "DekRotationService: could not drop the previous envelope of " << oneLineText(key) << "\n";
  }
}

std::optional<std::string> DekRotationService::openRotationId() {
  if (std::optional<std::string> id = db_.activeDekRotationId()) return id;
  return db_.unfinishedDekRotationId();
}

bool DekRotationService::keepWaiting() {
  std::lock_guard lock(mu_);
  return !stopRequested_;
}

std::optional<std::string> DekRotationService::openOrPlannedRotationId() {
  if (std::optional<std::string> id = openRotationId()) return id;
  // Begun (the key files name the new key) but stopped before it was
  // planned: planned now, so that it can be resumed or aborted.
  if (keys_.rotationRecordOpen()) return plan().rotationId;
  return std::nullopt;
}

void DekRotationService::resume(const DekRotationListener& listener, const std::optional<std::string>& passphrase) {
  std::optional<std::string> id = openOrPlannedRotationId();
  if (!id) throw StateError("No interrupted rotation to resume.");
  const auto rows = static_cast<std::int64_t>(db_.listDekRotationProgress(*id).size());
  {
    std::lock_guard lock(mu_);
    if (running_) throw StateError("A DEK rotation is already running on this agent. Wait for completion or abort.");
  }
  if (clearRowsOfAnEndedRotation(*id)) {
    emit(listener, DekRotationProgress(rows, "", true));
    return;
  }
  rotate(*id, listener, passphrase);
}

bool DekRotationService::runningHere() {
  std::lock_guard lock(mu_);
  return running_.has_value();
}

DekRotationStatus DekRotationService::status() {
  std::optional<std::string> id = openRotationId();
  const bool recorded = keys_.rotationRecordOpen();
  if (!id && !recorded) return DekRotationStatus::inactive();
  DekRotationStatus s;
  s.active = true;
  s.rotationId = id;
  s.startedAt = keys_.rotationStartedAt();
  if (!s.startedAt) {
    try {
      if (std::optional<RotationRecord> record = readRotationRecord(rotationStateFile())) s.startedAt = record->startedAt;
    } catch (const std::exception& e) {
      std::cerr << "DekRotationService.status: " << oneLineText(e.what()) << "\n";
    }
  }
  if (!id) return s;
  s.abortBegun = db_.getSetting(kAbortBegunSetting).value_or("") == *id;
  s.otherDeviceSetsLeftOut = rotationSets(db_).otherDevicesLeftOut;
  for (const Json& row : db_.listDekRotationProgress(*id)) {
    ++s.manifestsTotal;
    if (row.contains("status") && row["status"] == "done") ++s.manifestsDone;
  }
  return s;
}

void DekRotationService::safeAudit(EncryptionAuditEventType type, EncryptionAuditOutcome outcome,
                                   const std::string& detail, const Json& metadata) {
  try {
    audit_.record(detail, outcome, type, metadata);
  } catch (const std::exception& e) {
    std::cerr << "DekRotationService._safeAudit(" << eventTypeName(type) << "): " << oneLineText(e.what()) << "\n";
  }
}

void DekRotationService::notify(const std::string& which, const std::string& title, const std::string& body) {
  try {
    options_.notifier(title, body);
  } catch (const std::exception& e) {
    std::cerr << "DekRotationService notifier (" << oneLineText(which) << "): " << oneLineText(e.what()) << "\n";
  }
}

}  // namespace corvane
