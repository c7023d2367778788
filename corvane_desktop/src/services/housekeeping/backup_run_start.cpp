#include "services/housekeeping/backup_run_start.h"

#include <nlohmann/json.hpp>

#include "runtime/run_log.h"
#include "services/catalog/pack_key_tag.h"
#include "services/storage/backup_backend.h"
#include "services/keys/encryption_key_service.h"

namespace corvane {

namespace {

constexpr const char* kLockedMessage =
    "Backup encryption is locked. Unlock it from Settings → Security before running this backup.";

}  // namespace

BackupRunKey takeBackupRunKey(EncryptionKeyService& keys, RunLogger& log) {
  if (keys.isConfigured() && !keys.isUnlocked()) {
    log.error("encryption configured but locked — refusing to run");
    return BackupRunKey{.refusal = std::string(kLockedMessage)};
  }
  const std::shared_ptr<AesGcmEncryptor> serviceEncryptor = keys.encryptor();
  BackupRunKey key{.kdfParams = keys.kdfParams()};
  if (!serviceEncryptor || !key.kdfParams) {
    log.info("Backup encryption: none (passphrase not set)");
  } else {
    log.info("Backup encryption: v1 with Argon2id params salt-length=" + std::to_string(key.kdfParams->salt.size()));
  }
  if (serviceEncryptor) key.dataKey = SecretBytes(serviceEncryptor->keyBytes());
  return key;
}

std::optional<std::string> plaintextRefusal(bool holdsKey, bool newestEncrypted,
                                            const std::optional<std::string>& newestKey,
                                            const std::string& destination, RunLogger& log,
                                            std::string_view logWhere) {
  if (holdsKey || !newestEncrypted) return std::nullopt;
  log.error("newest manifest " + newestKey.value_or("") + std::string(logWhere) +
            " is encrypted but this run holds no data key — refusing to store plaintext");
  return "The newest backup of this set on " + destination +
         " is encrypted, but backup encryption is not unlocked in this process. Unlock it from Settings → "
         "Security (or set it up on this machine) before running this backup; nothing was stored unencrypted.";
}

namespace {

constexpr const char* kWhatToDo =
    " Unlock backup encryption from Settings → Security (or set it up on this machine by importing the set-up from "
    "one of its manifests) before running this backup; nothing was stored unencrypted.";

// A store whose listing failed: the destination's fault, with its cause.
// Nothing was stored, since nothing tells whether the set there is
// encrypted; the encryption advice is no help here (a locked key refuses the
// run before the store is asked, and none is set up otherwise).
std::string listingFailure(const std::string& destination, const std::string& detail) {
  return "The backups of this set on " + destination + " could not be listed" +
         (detail.empty() ? std::string() : ": " + detail) +
         ". Nothing was stored; check that the destination can be opened from this machine.";
}

// Why the set's store on `backend` must not take plaintext, or none.
std::optional<std::string> encryptedHistory(BackupBackend& backend, const std::string& userId,
                                            const std::string& setId, const std::string& destination,
                                            RunLogger& log) {
  const std::string sets = "users/" + userId + "/sets/" + setId + "/";
  KeyListing packs = backend.listChecked(sets + "packs/");
  // A store that cannot be asked fails the run with the service's own words
  // (a refused key, a server that is not the storage service); nothing is
  // stored either way.
  if (!packs.complete && packs.error) std::rethrow_exception(packs.error);
  if (!packs.complete) {
    log.error("listing of " + sets + "packs/ failed — refusing to store plaintext without knowing the set");
    // The destination's own reason is what the user has to mend.
    return listingFailure(destination, packs.detail);
  }
  const std::string plainMarker = PackKeyTag::plaintext().markerSuffix();
  for (const std::string& key : packs.keys) {
    const std::size_t at = key.rfind(".key-");
    if (at == std::string::npos || key.compare(at, std::string::npos, plainMarker) == 0) continue;
    log.error("pack key marker " + key + " names an encryption key — refusing to store plaintext");
    return "The backups of this set on " + destination +
           " are encrypted (their packs are stored under an encryption key), but backup encryption is not unlocked "
           "in this process." + kWhatToDo;
  }
  KeyListing manifests = backend.listChecked(sets + "manifests/");
  if (!manifests.complete && manifests.error) std::rethrow_exception(manifests.error);
  if (!manifests.complete) {
    log.error("listing of " + sets + "manifests/ failed — refusing to store plaintext without knowing the set");
    return listingFailure(destination, manifests.detail);
  }
  std::optional<std::string> newest;
  for (const std::string& key : manifests.keys) {
    if (key.ends_with(".json") && (!newest || key > *newest)) newest = key;
  }
  std::optional<std::string> unreadable;
  if (newest) {
    ObjectRead read = backend.read(*newest);
    if (read.status == ObjectStatus::failed) {
      unreadable = "could not be read";
    } else if (read.status == ObjectStatus::found) {
      const auto parsed = nlohmann::json::parse(read.bytes.begin(), read.bytes.end(), nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) unreadable = "is damaged (it is not a JSON object)";
    }
  }
  if (!unreadable) return std::nullopt;
  log.error("newest manifest " + newest.value_or(sets + "manifests/") + " " + *unreadable +
            " — refusing to store plaintext into a set that may be encrypted");
  return "The newest backup of this set on " + destination + " (" + newest.value_or("its manifests") + ") " +
         *unreadable + ", so this run cannot tell whether the set is encrypted, and backup encryption is not "
         "unlocked in this process." + kWhatToDo;
}

}  // namespace

std::optional<std::string> plaintextRefusal(bool holdsKey, bool newestEncrypted,
                                            const std::optional<std::string>& newestKey, BackupBackend& backend,
                                            const std::string& userId, const std::string& setId,
                                            const std::string& destination, RunLogger& log,
                                            std::string_view logWhere) {
  if (holdsKey) return std::nullopt;
  if (auto refusal = plaintextRefusal(holdsKey, newestEncrypted, newestKey, destination, log, logWhere)) return refusal;
  return encryptedHistory(backend, userId, setId, destination, log);
}

std::unique_ptr<StoreLock> holdStoreForBackupRun(BackupBackend& backend, const std::string& userId,
                                                 const std::string& setId, const std::string& holder,
                                                 const std::optional<CancellationToken>& cancelToken,
                                                 RunLogger& log, StoreLock::WaitingCallback onWaiting,
                                                 StoreLockOptions options) {
  return StoreLock::holdForBackup(
      backend, userId, setId, holder, cancelToken,
      [&log, onWaiting = std::move(onWaiting)](const std::string& message) {
        log.info(message);
        if (onWaiting) onWaiting(message);
      },
      std::move(options));
}

}  // namespace corvane
