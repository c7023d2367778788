#include "services/housekeeping/backup_run_start.h"

#include "runtime/run_log.h"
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
