#pragma once
// The process-wide holder of the data key. It sets encryption up from a pass
// phrase, unlocks it (with the pass phrase or from the machine keystore),
// changes the pass phrase, locks, wipes the setup, adopts another machine's
// setup from a manifest, and carries out the key side of a data-key
// rotation. Every operation writes its outcome to the encryption audit log;
// every refusal raises EncryptionKeyError after its audit record.
//
// Threads: operations are blocking calls; callers start one key operation at
// a time (they are not serialised against each other). The getters may be
// called from any thread at any time: the held state is guarded by a mutex
// that is never held across a derivation, a file write or the database.
// Argon2id runs once per operation that takes a pass phrase (64 MiB and
// three passes with the setup values); nothing else is costly.
//
// Key bytes live in SecretBytes and are zeroed when dropped (lock, rotation
// end, reset, replacement); getters hand out fresh copies. The encryptor is
// shared (one thread at a time; workers build their own from keyBytes()).
// Key files: key_files.h; machine keystore: machine_keystore.h.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/time_format.h"
#include "encryption/aes_gcm_encryptor.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_error.h"
#include "services/keys/kdf_params.h"
#include "services/keys/key_files.h"
#include "services/keys/secret_bytes.h"

namespace corvane {

class LocalDb;
class MachineProtector;

class EncryptionKeyService {
 public:
  struct Options {
    // The parameter record of a new setup around 16 fresh salt bytes; tests
    // pass cheap costs here instead of weakening the production defaults.
    std::function<KdfParams(Bytes salt)> setupParams = &KdfParams::owasp2024Default;
    std::function<SystemTime()> clock = [] { return std::chrono::system_clock::now(); };
    // The native-status text of the encryptor factory (nativeStatus()).
    std::function<std::string()> cipherStatus;
  };

  // The single instance of the process, with its own LocalDb.
  static EncryptionKeyService& instance();

  EncryptionKeyService(LocalDb& db, EncryptionAuditService& audit, MachineProtector& protector, Options options);
  EncryptionKeyService(LocalDb& db, EncryptionAuditService& audit, MachineProtector& protector);
  ~EncryptionKeyService();
  EncryptionKeyService(const EncryptionKeyService&) = delete;
  EncryptionKeyService& operator=(const EncryptionKeyService&) = delete;

  // --- state ---
  // verifier.bin exists; or, when this account's folder holds no key files
  // at all, the machine-wide copy of the parameters does (the background
  // runner under another account). File-system errors raise.
  bool isConfigured();
  bool isUnlocked() const;
  std::shared_ptr<AesGcmEncryptor> encryptor() const;
  std::optional<KdfParams> kdfParams() const;
  // The 60-byte wrapped data key; none while locked and for a v1 setup.
  std::optional<Bytes> masterKeyEnvelope() const;
  std::optional<SecretBytes> previousDek() const;
  std::optional<Bytes> previousMasterKeyEnvelope() const;
  std::optional<std::string> rotationStartedAt() const;
  std::optional<std::string> activeDekFingerprint() const;

  // --- operations ---
  void setPassphrase(const std::string& passphrase);
  void unlock(const std::string& passphrase);
  void changePassphrase(const std::string& oldPassphrase, const std::string& newPassphrase);
  void lock();
  void factoryReset();
  void importFromManifest(const KdfParams& params, const std::string& passphrase, ByteSpan wrappedDek);
  // Never raises; true when the service is now unlocked from the keystore.
  // The verifier of this account decides which key is in use: a keystore
  // key it does not name is not used; the key it names is taken from the
  // open rotation's keystore file beside, when that holds it, and written
  // back; otherwise nothing unlocks (keystoreProblem() says why). An account
  // without a verifier of its own (the background runner under another
  // account) takes the keystore's key as it is.
  bool unlockFromServiceKeystore();

  bool isBackgroundRotationAllowed();
  // Stores the policy; turned on while unlocked it writes the machine
  // keystore, turned off it wipes it. A keystore that could not be written or
  // wiped raises StateError (the policy stays stored).
  void setBackgroundRotationAllowed(bool allowed);
  // True when this service's last write of the machine keystore succeeded
  // and it has not wiped the keystore since: the data key is then readable
  // by the background service (and by this computer's administrators).
  bool serviceKeystoreHoldsKey() const;
  // Why the last unlock from the machine keystore found a keystore it could
  // not read (damaged, or its protection key gone), as a sentence that says
  // what to do; none when it read one, found none, or a later unlock with
  // the pass phrase wrote it again.
  std::optional<std::string> keystoreProblem() const;
  void recordCipherBackendIfChanged();

  // Refused while a rotation is open anywhere: previous key held, the
  // rotation record of the key files names the key in force, or the
  // database holds the progress rows of a rotation not yet finished. Writes
  // the rotation record before the verifier names the new key.
  void beginDekRotation(const std::string& passphrase);
  void abortDekRotation(const std::string& passphrase);
  void completeDekRotation();

  // Where a data key, given by its wrapped form, stands with the key files.
  // The verifier is the one record that decides which key is in use; while
  // a rotation is open (its record names the verifier's key as the new
  // one), its previous key is one that stored objects may still be under
  // (the rotation moves them before it forgets it). Every other key is not
  // named: nothing may be stored under it, and no keystore key is used.
  // cannotTell: this account has no verifier of its own (the background
  // runner under another account), or the key files could not be read.
  enum class KeyStanding { inUse, previousOfOpenRotation, notNamed, cannotTell };
  KeyStanding standingOf(const Bytes& wrapped);

  // The record that keeps an open rotation's previous key across restarts
  // (rotation_record.h), beside the key files.
  std::filesystem::path rotationRecordFile() const;
  // True when the key files record an open rotation whose new key is the
  // one in force (while locked: when any record is there). An unreadable
  // record counts as open: it is never taken for "no rotation".
  bool rotationRecordOpen();

  // --- self-test hooks ---
  void setStorageRoot(std::optional<std::filesystem::path> root);
  // Locks, clears the storage-root override and the cipher-backend flag.
  void resetForDebug();

  // The paths the key files use now (after the override).
  EncryptionPaths keyFilePaths() const;

 private:
  struct HeldKeys;

  // Replaces the active key state; the old keys are zeroed.
  void holdActive(SecretBytes dek, std::optional<KdfParams> params, std::optional<Bytes> wrapped);
  // Takes up an open rotation's previous key (after a restart).
  void holdPrevious(SecretBytes dek, Bytes wrapped, std::optional<std::string> startedAt);
  // After an unlock with the pass phrase: when the rotation record names the
  // key just unlocked as its new key, the previous one is unwrapped with the
  // same pass-phrase key and held again; a record left by a rotation start
  // that never reached the verifier is removed.
  void adoptRotationRecord(AesGcmEncryptor& kek, const SecretBytes& activeDek);
  // After an unlock from the machine keystore: the previous key from its
  // keystore file, when the rotation record names both keys.
  void adoptRotationFromKeystore(const Bytes& activeWrapped);
  // The keystore follows the end of a rotation: the key in force while the
  // policy is on, nothing while it is off.
  void keystoreAfterRotationEnds();
  void safeAudit(EncryptionAuditEventType type, EncryptionAuditOutcome outcome, const std::string& detail,
                 const std::optional<Json>& metadata = std::nullopt);
  // Audits the refusal, then raises it.
  [[noreturn]] void refuse(EncryptionAuditEventType type, const std::string& detail, EncryptionUnlockError kind,
                           const std::string& message, const std::optional<Json>& metadata = std::nullopt);
  // Writes the machine keystore when the policy is on and a wrapped key is
  // held; the failure's text, or none (also when nothing was to be written).
  std::optional<std::string> refreshServiceKeystoreIfPolicyOn();
  // Writes (or, with none, removes) the machine-wide copy of the parameters;
  // failures are logged. Nothing when a storage root overrides the folders.
  void updateMachineParamsCopy(const std::optional<KdfParams>& params);
  // The parameter file to read: this account's, else the machine-wide copy.
  std::filesystem::path paramsFileForThisProcess();
  // False when the keystore could not be wiped.
  bool clearServiceKeystore();
  std::string nowUtcIso() const;

  LocalDb& db_;
  EncryptionAuditService& audit_;
  MachineProtector& protector_;
  Options options_;

  mutable std::mutex mutex_;
  std::unique_ptr<HeldKeys> held_;
  std::optional<std::filesystem::path> storageRoot_;
  bool cipherBackendRecorded_ = false;
  bool keystoreWritten_ = false;
  std::optional<std::string> keystoreProblem_;
};

// Points the key files of the single instance at <root>/Corvane/encryption
// (none clears the override). Used by the self-test; does not move the
// machine keystore.
void debugSetEncryptionKeyServiceStorageRoot(const std::optional<std::filesystem::path>& root);
// Locks the single instance, clears the override and the cipher-backend flag.
void debugResetEncryptionKeyService();

}  // namespace corvane
