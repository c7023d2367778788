// The key service's state, getters, lock, reset, policy and audit plumbing.
#include "services/keys/encryption_key_service.h"

#include "common/errors.h"
#include "platform/atomic_file.h"
#include "services/database/local_db.h"
#include "services/keys/encryption_key_state.h"
#include "services/keys/machine_keystore.h"
#include "services/protect/machine_protector.h"

namespace corvane {

using key_service_detail::diagnostic;
namespace fs = std::filesystem;

// Both statics are built on the first call, and C++ makes that initialisation safe when several
// threads arrive at once. db is declared before service because service keeps a reference to it:
// statics are destroyed in reverse order, so the database outlives its user.
EncryptionKeyService& EncryptionKeyService::instance() {
  static LocalDb db;
  static EncryptionKeyService service(db, EncryptionAuditService::instance(), machineProtector());
  return service;
}

EncryptionKeyService::EncryptionKeyService(LocalDb& db, EncryptionAuditService& audit, MachineProtector& protector)
    : EncryptionKeyService(db, audit, protector, Options{}) {}

EncryptionKeyService::EncryptionKeyService(LocalDb& db, EncryptionAuditService& audit, MachineProtector& protector,
                                           Options options)
    : db_(db), audit_(audit), protector_(protector), options_(std::move(options)), held_(std::make_unique<HeldKeys>()) {
  // Options gives cipherStatus no default, and a caller may hand in an empty function for any of
  // the three. Calling an empty std::function throws std::bad_function_call, so each gap is filled
  // here once and later code calls them unchecked.
  if (!options_.cipherStatus) options_.cipherStatus = nativeStatus;
  if (!options_.setupParams) options_.setupParams = &KdfParams::owasp2024Default;
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
}

// Defined here and not in the header, because HeldKeys is only declared there and unique_ptr needs
// the complete type to delete it.
EncryptionKeyService::~EncryptionKeyService() = default;

// --- state ---

EncryptionPaths EncryptionKeyService::keyFilePaths() const {
  // storageRoot_ can change at any time through setStorageRoot, hence the lock. std::mutex is not
  // recursive, so a method that already holds mutex_ must not call this; the callers here fetch
  // the paths before they lock.
  std::lock_guard lock(mutex_);
  return resolvePaths(storageRoot_);
}

bool EncryptionKeyService::isConfigured() {
  EncryptionPaths paths = keyFilePaths();
  std::error_code ec;
  bool exists = fs::exists(paths.verifierPath, ec);
  // An error is raised, not read as "absent": a folder that cannot be examined would otherwise
  // pass for an account without encryption.
  if (ec) throw FileSystemError("stat", paths.verifierPath.string(), ec.value());
  if (exists) return true;
  // An account without key files of its own (the system account of the
  // background runner) still backs up a machine whose backups are
  // encrypted: it must never store plain content for them.
  {
    std::lock_guard lock(mutex_);
    // Under an override only the override's own folder counts, so the machine-wide copy of the
    // real setup cannot make an empty self-test store look configured.
    if (storageRoot_) return false;
  }
  // A parameters file without a verifier, as an interrupted reset leaves it, still means this
  // account has files of its own. The answer is then false and the machine-wide copy is not
  // consulted.
  if (fs::exists(paths.kdfParamsPath, ec)) return false;
  return fs::exists(machineKdfParamsPath(), ec);
}

fs::path EncryptionKeyService::paramsFileForThisProcess() {
  EncryptionPaths paths = keyFilePaths();
  std::error_code ec;
  if (fs::exists(paths.kdfParamsPath, ec)) return paths.kdfParamsPath;
  {
    std::lock_guard lock(mutex_);
    // With an override set, the account's path is returned even though no file is there, so the
    // self-test store does not pick up the real machine's parameters.
    if (storageRoot_) return paths.kdfParamsPath;
  }
  return machineKdfParamsPath();
}

void EncryptionKeyService::updateMachineParamsCopy(const std::optional<KdfParams>& params) {
  {
    std::lock_guard lock(mutex_);
    if (storageRoot_) return;
  }
  try {
    const fs::path copy = machineKdfParamsPath();
    if (!params) {
      std::error_code ec;
      // The error_code overload does not throw, and a file that is already gone is no error, so
      // repeated resets pass through here quietly.
      fs::remove(copy, ec);
      return;
    }
    fs::create_directories(copy.parent_path());
    // Mode 0644 lets other accounts read the copy, which the background runner needs; only the
    // owner may write it.
    writeFileAtomic(copy, toBytes(params->toJson().dump()), 0644);
  } catch (const std::exception& e) {
    diagnostic(std::string("EncryptionKeyService.updateMachineParamsCopy: ") + e.what());
  }
}

bool EncryptionKeyService::isUnlocked() const {
  std::lock_guard lock(mutex_);
  // The data key alone decides. A v1 setup counts as unlocked although it has no wrapped key, so
  // code that needs the envelope must test for it separately.
  return held_->activeDek.has_value();
}

std::shared_ptr<AesGcmEncryptor> EncryptionKeyService::encryptor() const {
  std::lock_guard lock(mutex_);
  // The caller shares ownership, so an encryptor fetched before lock() stays alive and usable
  // until that caller drops it.
  return held_->encryptor;
}

std::optional<KdfParams> EncryptionKeyService::kdfParams() const {
  std::lock_guard lock(mutex_);
  return held_->kdfParams;
}

std::optional<Bytes> EncryptionKeyService::masterKeyEnvelope() const {
  std::lock_guard lock(mutex_);
  return held_->wrappedDek;
}

std::optional<SecretBytes> EncryptionKeyService::previousDek() const {
  std::lock_guard lock(mutex_);
  if (!held_->previousDek) return std::nullopt;
  return held_->previousDek->clone();
}

std::optional<Bytes> EncryptionKeyService::previousMasterKeyEnvelope() const {
  std::lock_guard lock(mutex_);
  return held_->previousWrappedDek;
}

std::optional<std::string> EncryptionKeyService::rotationStartedAt() const {
  std::lock_guard lock(mutex_);
  return held_->rotationStartedAt;
}

std::optional<std::string> EncryptionKeyService::activeDekFingerprint() const {
  std::lock_guard lock(mutex_);
  if (!held_->activeDek) return std::nullopt;
  // Computed from the key on each call and stored nowhere, so it cannot lag behind a replaced key.
  return dekFingerprintHex(held_->activeDek->span());
}

// Touches only the active key's four fields. The previous key, its envelope and the rotation start
// time stay as they are, so replacing the active key does not by itself end an open rotation.
void EncryptionKeyService::holdActive(SecretBytes dek, std::optional<KdfParams> params, std::optional<Bytes> wrapped) {
  // Build the encryptor before taking the lock: a failure leaves the state as it was.
  auto encryptor = key_service_detail::makeEncryptor(dek.span());
  // The four fields change under one lock, so code that copies several of them under one lock gets
  // a matching set. Two separate getter calls can still fall on either side of a change.
  std::lock_guard lock(mutex_);
  held_->activeDek = std::move(dek);  // the old key is zeroed by SecretBytes
  held_->encryptor = std::move(encryptor);
  held_->kdfParams = std::move(params);
  held_->wrappedDek = std::move(wrapped);
}

std::string EncryptionKeyService::nowUtcIso() const { return utcIsoString(options_.clock()); }

// --- audit ---

void EncryptionKeyService::safeAudit(EncryptionAuditEventType type, EncryptionAuditOutcome outcome,
                                     const std::string& detail, const std::optional<Json>& metadata) {
  // Auditing must not decide the fate of a key operation: a record that cannot be written goes to
  // the diagnostic log and the caller carries on.
  try {
    audit_.record(detail, outcome, type, metadata);
  } catch (const std::exception& e) {
    diagnostic("EncryptionKeyService._safeAudit(" + eventTypeName(type) + "): " + e.what());
  }
}

void EncryptionKeyService::refuse(EncryptionAuditEventType type, const std::string& detail, EncryptionUnlockError kind,
                                  const std::string& message, const std::optional<Json>& metadata) {
  // safeAudit absorbs standard exceptions, so a failing audit log cannot replace the refusal
  // thrown below with a different error.
  safeAudit(type, EncryptionAuditOutcome::failure, detail, metadata);
  throw EncryptionKeyError(kind, message);
}

// --- lock and reset ---

void EncryptionKeyService::lock() {
  bool wasUnlocked;
  bool rotationWasOpen;
  {
    std::lock_guard guard(mutex_);
    // Both flags are read before the state is replaced, since afterwards they could only be false.
    // They are used once the mutex is released, because the audit write must not happen under it.
    wasUnlocked = held_->activeDek.has_value();
    rotationWasOpen = held_->previousDek.has_value();
    // Dropping the SecretBytes zeroes them; the encryptor zeroes its own copy
    // when its last holder lets go of it.
    held_ = std::make_unique<HeldKeys>();
  }
  // Locking twice is harmless: the second call finds no key and writes no record.
  if (wasUnlocked) {
    safeAudit(EncryptionAuditEventType::lock, EncryptionAuditOutcome::success,
              rotationWasOpen ? "Locked (rotation transition state also cleared)" : "Locked");
  }
}

void EncryptionKeyService::factoryReset() {
  bool wasConfigured = false;
  try {
    // The result only feeds the audit text and metadata. A failure leaves it false and does not
    // stop the wipe.
    wasConfigured = isConfigured();
  } catch (const std::exception& e) {
    diagnostic(std::string("EncryptionKeyService.factoryReset: ") + e.what());
  }
  // Memory is cleared first, so this process has given up its keys even if a later step on disk
  // fails.
  lock();
  clearServiceKeystore();
  // A machine-wide copy left behind would make isConfigured() answer true again once this
  // account's own two files are gone.
  updateMachineParamsCopy(std::nullopt);
  EncryptionPaths paths;
  try {
    paths = keyFilePaths();
  } catch (const std::exception& e) {
    safeAudit(EncryptionAuditEventType::factoryReset, EncryptionAuditOutcome::failure,
              "Failed to resolve encryption paths", Json{{"error_class", errorClassName(e)}});
    throw;
  }
  // The verifier goes first: a reset interrupted half-way then reads as not
  // configured (a leftover parameters file is overwritten by the next setup)
  // instead of "configured" with no parameters, which nothing could unlock.
  std::vector<std::string> errors;
  for (const fs::path& file : {paths.verifierPath, paths.kdfParamsPath}) {
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    // remove() can return false without an error code when the file vanished after the check
    // above; that case is reported as "not removed". A failure does not end the loop, so the
    // second file is still tried.
    if (!fs::remove(file, ec) || ec) {
      std::string error = file.filename().string() + ": " + (ec ? ec.message() : std::string("not removed"));
      diagnostic("EncryptionKeyService.factoryReset: " + error);
      errors.push_back(error);
    }
  }
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
    safeAudit(EncryptionAuditEventType::factoryReset, EncryptionAuditOutcome::failure, "Partial wipe: " + joined,
              Json{{"was_configured", wasConfigured}, {"errors", errors}});
    // A partial wipe is reported through the audit record and the diagnostics and does not throw,
    // unlike the path failure above.
    return;
  }
  safeAudit(EncryptionAuditEventType::factoryReset, EncryptionAuditOutcome::success,
            wasConfigured ? "Encryption metadata wiped — every backup orphaned"
                          : "Encryption metadata wiped (was already unconfigured)",
            Json{{"was_configured", wasConfigured}});
}

// --- machine keystore and policy ---

bool EncryptionKeyService::isBackgroundRotationAllowed() {
  try {
    auto value = db_.getSetting("allow_background_dek_rotation");
    // No stored value means allowed, so the policy is on by default. Otherwise only the exact text
    // "1" allows it: "0", "true" and an empty value all read as off.
    return !value || *value == "1";
  } catch (const std::exception& e) {
    diagnostic(std::string("EncryptionKeyService.isBackgroundRotationAllowed: ") + e.what());
    // When the policy cannot be read, the answer is no, so a database failure does not lead to a
    // key being written to the keystore.
    return false;
  }
}

void EncryptionKeyService::setBackgroundRotationAllowed(bool allowed) {
  // The setting has to be saved before the keystore is refreshed, because the refresh reads it
  // back. In the other order, switching from "0" to "1" would still see "0" and write nothing.
  try {
    db_.saveSetting("allow_background_dek_rotation", allowed ? "1" : "0");
  } catch (const std::exception& e) {
    diagnostic(std::string("EncryptionKeyService.setBackgroundRotationAllowed: ") + e.what());
  }
  std::optional<std::string> failure;
  if (allowed) {
    failure = refreshServiceKeystoreIfPolicyOn();
  } else if (!clearServiceKeystore()) {
    failure = "the service keystore could not be wiped";
  }
  const Json metadata{{"policy_kind", "background_dek_rotation"}, {"policy_value", allowed}};
  if (failure) {
    // The policy is stored, but the keystore does not match it: the caller
    // must hear that (a key left behind, or no key for the service).
    safeAudit(EncryptionAuditEventType::changePassphrase, EncryptionAuditOutcome::failure,
              allowed ? "Background DEK rotation ENABLED — service-scope keystore NOT written"
                      : "Background DEK rotation DISABLED — service-scope keystore NOT wiped",
              metadata);
    throw StateError("EncryptionKeyService: " + *failure);
  }
  safeAudit(EncryptionAuditEventType::changePassphrase, EncryptionAuditOutcome::success,
            allowed ? "Background DEK rotation ENABLED — service-scope keystore cached"
                    : "Background DEK rotation DISABLED — service-scope keystore wiped",
            metadata);
}

std::optional<std::string> EncryptionKeyService::refreshServiceKeystoreIfPolicyOn() {
  try {
    ServiceScopedKeyMaterial material;
    ServiceScopedKeyMaterial previous;
    std::optional<KdfParams> params;
    {
      std::lock_guard lock(mutex_);
      // Key files under an override (the self-test's throw-away store) never
      // reach the machine keystore.
      if (storageRoot_) return std::nullopt;
      // The keystore entry needs the key and its envelope together. While locked, or with a v1
      // setup that has no envelope, there is nothing to write, and that is not a failure.
      if (!held_->activeDek || !held_->wrappedDek) return std::nullopt;
      material.activeDek = held_->activeDek->copy();
      material.wrappedEnvelope = *held_->wrappedDek;
      // The previous key is taken only as a complete pair. Otherwise previous.activeDek stays
      // empty, which the code below reads as "no rotation to cache".
      if (held_->previousDek && held_->previousWrappedDek) {
        previous.activeDek = held_->previousDek->copy();
        previous.wrappedEnvelope = *held_->previousWrappedDek;
      }
      params = held_->kdfParams;
    }
    // Every unlock, setup, import and change passes here: the machine-wide
    // parameters follow the account's, also on machines set up before.
    updateMachineParamsCopy(params);
    // The material's destructor zeroes the copies on every path.
    if (!isBackgroundRotationAllowed()) return std::nullopt;
    // This works on the copies taken above, with the mutex released, so getters on other threads
    // do not wait for the file write.
    const bool written = ServiceScopedKeystore::write(material, protector_);
    {
      std::lock_guard lock(mutex_);
      // A failed write sets the flag to false even if an earlier one succeeded. The recorded
      // problem is cleared only by a successful write, so its explanation stays available until
      // then.
      keystoreWritten_ = written;
      if (written) keystoreProblem_.reset();
    }
    // While a rotation is open its previous key is cached beside, so that a
    // process unlocked from the keystore reads what is still under it.
    if (previous.activeDek.empty()) {
      // Without an open rotation, a file left from an earlier one is removed, so an old key does
      // not linger beside the current one.
      ServiceScopedKeystore::clear(ServiceScopedKeystore::resolvePreviousPath());
    } else if (!ServiceScopedKeystore::write(previous, protector_, ServiceScopedKeystore::resolvePreviousPath())) {
      // Only logged: the returned text speaks for the active key alone, so this does not make
      // setBackgroundRotationAllowed throw.
      diagnostic("EncryptionKeyService: the open rotation's previous key could not be cached in the keystore");
    }
    if (!written) {
      const auto warning = ServiceScopedKeystore::lastWriteWarning();
      return "the service keystore could not be written" + (warning ? ": " + *warning : std::string());
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    diagnostic(std::string("EncryptionKeyService._refreshServiceKeystoreIfPolicyOn: ") + e.what());
    return std::string("the service keystore could not be written: ") + e.what();
  }
}

bool EncryptionKeyService::clearServiceKeystore() {
  {
    // Under an override the machine keystore belongs to the real setup: leave it.
    std::lock_guard lock(mutex_);
    // Leaving the keystore alone counts as success; otherwise turning the policy off under an
    // override would raise StateError.
    if (storageRoot_) return true;
  }
  const bool cleared = ServiceScopedKeystore::clear() &&
                       ServiceScopedKeystore::clear(ServiceScopedKeystore::resolvePreviousPath());
  std::lock_guard lock(mutex_);
  // The flag falls only when both files were cleared. After a failed wipe,
  // serviceKeystoreHoldsKey() keeps its earlier answer, since a key may still be on disk.
  if (cleared) keystoreWritten_ = false;
  return cleared;
}

std::optional<std::string> EncryptionKeyService::keystoreProblem() const {
  std::lock_guard lock(mutex_);
  return keystoreProblem_;
}

bool EncryptionKeyService::serviceKeystoreHoldsKey() const {
  std::lock_guard lock(mutex_);
  // This flag lives in memory and starts false in each process; the disk is not looked at. lock()
  // leaves it alone, because locking does not wipe the keystore.
  return keystoreWritten_;
}

void EncryptionKeyService::recordCipherBackendIfChanged() {
  {
    std::lock_guard lock(mutex_);
    if (cipherBackendRecorded_) return;
    // Set in the same locked step as the test, so of two threads arriving together only one
    // continues. It is set before the work, so a failed attempt is not repeated until
    // resetForDebug() or a new process.
    cipherBackendRecorded_ = true;
  }
  try {
    std::string status = options_.cipherStatus();
    std::string current = cipherBackendSlugFromStatus(status);
    std::optional<std::string> stored = db_.getSetting("last_cipher_backend");
    // An empty optional never equals a string, so the first run on a fresh database goes on and
    // records the backend, with a null previous_backend.
    if (stored == current) return;
    Json metadata = Json{{"previous_backend", stored ? Json(*stored) : Json()}, {"current_backend", current}};
    if (auto failure = cipherBackendFailureFromStatus(status)) metadata["last_failure"] = *failure;
    safeAudit(EncryptionAuditEventType::cipherBackendChanged, EncryptionAuditOutcome::success,
              stored ? "Cipher backend changed: " + *stored + " → " + current : "Cipher backend recorded: " + current,
              metadata);
    try {
      // Stored after the audit record: if the process stops in between, or the save fails, the
      // next start sees the old value and records the change again.
      db_.saveSetting("last_cipher_backend", current);
    } catch (const std::exception& e) {
      diagnostic(std::string("EncryptionKeyService.recordCipherBackendIfChanged: ") + e.what());
    }
  } catch (const std::exception& e) {
    diagnostic(std::string("EncryptionKeyService.recordCipherBackendIfChanged: ") + e.what());
  }
}

// --- self-test hooks ---

void EncryptionKeyService::setStorageRoot(std::optional<fs::path> root) {
  std::lock_guard lock(mutex_);
  // Only the paths move. A key already held stays held, so a caller that wants a clean switch
  // locks first.
  storageRoot_ = std::move(root);
}

void EncryptionKeyService::resetForDebug() {
  // Must come before the guard below: lock() takes mutex_ itself and would deadlock if it were
  // already held.
  lock();
  std::lock_guard guard(mutex_);
  storageRoot_.reset();
  cipherBackendRecorded_ = false;
}

void debugSetEncryptionKeyServiceStorageRoot(const std::optional<fs::path>& root) {
  EncryptionKeyService::instance().setStorageRoot(root);
}

void debugResetEncryptionKeyService() { EncryptionKeyService::instance().resetForDebug(); }

}  // namespace corvane
