#include "services/housekeeping/backup_run_start.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "runtime/run_log.h"
#include "services/catalog/pack_key_tag.h"
#include "services/catalog/restore_point_order.h"
#include "services/housekeeping/store_keys.h"
#include "services/storage/backup_backend.h"
#include "services/keys/encryption_key_service.h"

namespace corvane {

namespace {

constexpr const char* kLockedMessage =
    "Backup encryption is locked. Unlock it from Settings → Security before running this backup.";

constexpr const char* kKeyNoLongerInUse =
    "The data key this backup took when it started is no longer the key in use (a key rotation finished, or was "
    "aborted, while the backup waited): nothing was stored under it. Run the backup again.";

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
  if (serviceEncryptor) {
    key.dataKey = SecretBytes(serviceEncryptor->keyBytes());
    key.wrappedDataKey = keys.masterKeyEnvelope();
  }
  return key;
}

void requireRunKeyInUse(EncryptionKeyService& keys, const std::optional<Bytes>& wrappedDataKey, RunLogger& log) {
  if (!wrappedDataKey) return;
  using Standing = EncryptionKeyService::KeyStanding;
  const Standing standing = keys.standingOf(*wrappedDataKey);
  if (standing != Standing::notNamed) return;
  log.error("the data key this run took at its start is no longer named by the key files — refusing to store");
  throw StateError(kKeyNoLongerInUse);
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


enum class ManifestForm { plaintext, encrypted, damaged, unreadable };

// Reads the top-level keys of a manifest's text: any key of the encryption
// envelope makes it encrypted; the bulk of a plaintext manifest, which
// follows its head (a file list, a SQL Server run's databases, a Hyper-V
// run's VMs), or the end of an object that named its set, makes it
// plaintext. Anything else (an empty object, not an object) is no
// manifest: damaged.
class ManifestHeadReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<ManifestForm> form;

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    if (name == "encryption_version" || name == "manifest_body_encryption" || name == "encrypted_body" ||
        name == "master_key_envelope") {
      form = ManifestForm::encrypted;
      return false;
    }
    if (name == "files" || name == "databases" || name == "vms") {
      form = ManifestForm::plaintext;
      return false;
    }
    namesItsSet_ = namesItsSet_ || name == "backup_set_id";
    return true;
  }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_object() override {
    if (--depth_ == 0) form = namesItsSet_ ? ManifestForm::plaintext : ManifestForm::damaged;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      form = ManifestForm::damaged;  // not an object
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar() {
    if (depth_ == 0) {
      form = ManifestForm::damaged;
      return false;
    }
    return true;
  }
  int depth_ = 0;
  bool namesItsSet_ = false;
};

// What a stored manifest is, from its first bytes: a few KiB tell almost
// every manifest (an envelope's first key is an encryption key; a plaintext
// head is its set's names and times), a larger head the rest. Only a
// manifest whose head runs past that (thousands of include paths or failed
// items' names) is read whole. Each read is one ranged read of the head on
// every kind of destination, never a download of the manifest.
ManifestForm storedManifestForm(BackupBackend& backend, const std::string& key) {
  constexpr std::int64_t kHeadReads[] = {8 * 1024, 64 * 1024};
  auto formOf = [](const Bytes& bytes, bool whole) -> std::optional<ManifestForm> {
    ManifestHeadReader reader;
    nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::json, whole);
    if (reader.form) return reader.form;
    if (whole) return ManifestForm::damaged;
    return std::nullopt;
  };
  auto judged = [&](const ObjectRead& read, bool whole) -> std::optional<ManifestForm> {
    if (read.status == ObjectStatus::failed) return ManifestForm::unreadable;
    // Gone since the listing (retention of another run): nothing to judge.
    if (read.status == ObjectStatus::absent) return ManifestForm::plaintext;
    return formOf(read.bytes, whole);
  };
  for (const std::int64_t headBytes : kHeadReads) {
    const ObjectStart head = backend.readStart(key, headBytes);
    if (std::optional<ManifestForm> form = judged(head.read, head.whole)) return *form;
  }
  return *judged(backend.read(key), true);
}

// What the set's store on one destination shows about clear text.
struct StoreHistory {
  // Why the store must not take plaintext; none: nothing there is
  // encrypted, damaged or unreadable.
  std::optional<std::string> refusal;
  // The refusal's reason is that something there is encrypted, rather than
  // that the store could not be read or told.
  bool proven = false;
  // The manifests read and found in clear.
  std::set<std::string> inClear;
};

// The look over the set's store on `backend` for an encrypted past: its
// pack key markers and the head of every manifest, each read once, the
// newest first (an encrypted newest one is said as such). A manifest in
// `seenInClear` was found in clear earlier in the run and is not read again.
StoreHistory encryptedHistory(BackupBackend& backend, const std::string& userId, const std::string& setId,
                              const std::string& destination, RunLogger& log,
                              const std::set<std::string>& seenInClear = {}) {
  const std::string sets = "users/" + userId + "/sets/" + setId + "/";
  KeyListing packs = backend.listChecked(sets + "packs/");
  // A store that cannot be asked fails the run with the service's own words
  // (a refused key, a server that is not the storage service); nothing is
  // stored either way.
  if (!packs.complete && packs.error) std::rethrow_exception(packs.error);
  if (!packs.complete) {
    log.error("listing of " + sets + "packs/ failed — refusing to store plaintext without knowing the set");
    // The destination's own reason comes first: a refusal or a server that
    // is not the storage service is what the user has to mend.
    return {unansweredText(destination, "the listing of this set's backups", packs.detail), false, {}};
  }
  KeyListing manifests = backend.listChecked(sets + "manifests/");
  if (!manifests.complete && manifests.error) std::rethrow_exception(manifests.error);
  if (!manifests.complete) {
    log.error("listing of " + sets + "manifests/ failed — refusing to store plaintext without knowing the set");
    return {unansweredText(destination, "the listing of this set's restore points", manifests.detail), false, {}};
  }
  // Names that are not run numbers are no restore points: a stray file in
  // the folder says nothing of the set.
  std::vector<std::string> keys;
  for (const std::string& key : manifests.keys) {
    if (isManifestKey(key)) keys.push_back(key);
  }
  const std::int64_t nowMs = epochMillis(std::chrono::system_clock::now());
  std::sort(keys.begin(), keys.end(),
            [nowMs](const std::string& a, const std::string& b) { return newerManifestKey(a, b, nowMs); });
  StoreHistory out;
  auto formOf = [&](const std::string& key) {
    if (seenInClear.contains(key)) return ManifestForm::plaintext;
    const ManifestForm form = storedManifestForm(backend, key);
    if (form == ManifestForm::plaintext) out.inClear.insert(key);
    return form;
  };
  std::optional<ManifestForm> newestForm;
  if (!keys.empty()) {
    newestForm = formOf(keys.front());
    if (*newestForm == ManifestForm::encrypted) {
      return {plaintextRefusal(false, true, keys.front(), destination, log), true, {}};
    }
  }
  const std::string plainMarker = PackKeyTag::plaintext().markerSuffix();
  for (const std::string& key : packs.keys) {
    const std::size_t at = key.rfind(".key-");
    if (at == std::string::npos || key.compare(at, std::string::npos, plainMarker) == 0) continue;
    log.error("pack key marker " + key + " names an encryption key — refusing to store plaintext");
    return {"The backups of this set on " + destination +
                " are encrypted (their packs are stored under an encryption key), but backup encryption is not "
                "unlocked in this process." + kWhatToDo,
            true, {}};
  }
  // Every manifest: one encrypted anywhere in the set's history makes it an
  // encrypted set, whatever its newest one says. One the destination does not
  // give back refuses with the destination's answer; a damaged one may have
  // been an encrypted one: the newest always refuses (nothing says what the
  // set is now), an older one unless another reads as a plaintext manifest.
  bool plaintextSeen = false;
  std::optional<std::string> unread;
  bool newestUnread = false;
  for (const std::string& key : keys) {
    const ManifestForm form = key == keys.front() ? *newestForm : formOf(key);
    if (form == ManifestForm::plaintext) {
      plaintextSeen = true;
    } else if (form == ManifestForm::encrypted) {
      log.error("manifest " + key + " is encrypted but this run holds no data key — refusing to store plaintext");
      return {"The backups of this set on " + destination + " are encrypted (its manifest " + key +
                  " is), but backup encryption is not unlocked in this process." + kWhatToDo,
              true, {}};
    } else if (form == ManifestForm::unreadable) {
      // A read the destination did not answer tells nothing of the set.
      log.error("manifest " + key + " could not be read — refusing to store plaintext without knowing the set");
      out.refusal = unansweredText(destination, "the read of this set's restore point " + key, "");
      return out;
    } else if (!unread) {
      unread = key;
      newestUnread = key == keys.front();
    }
  }
  if (!unread || (!newestUnread && plaintextSeen)) return out;
  log.error("manifest " + *unread + " is damaged (it is not a manifest) — refusing to store plaintext into a set that "
            "may be encrypted");
  out.refusal = std::string(newestUnread ? "The newest backup" : "A backup") + " of this set on " + destination +
                " (" + *unread + ") is damaged (it is not a manifest), so this run cannot tell whether the set is "
                "encrypted, and backup encryption is not unlocked in this process." + kWhatToDo;
  return out;
}

}  // namespace

std::string unansweredText(const std::string& destination, const std::string& what, const std::string& answer) {
  return destination + " did not answer " + what + (answer.empty() ? std::string() : " (" + answer + ")") +
         ", so this run cannot tell what the set holds there; nothing was stored. Check that " + destination +
         " can be reached from this machine, then run the backup again.";
}

std::optional<std::string> plaintextRefusal(bool holdsKey, bool newestEncrypted,
                                            const std::optional<std::string>& newestKey, BackupBackend& backend,
                                            const std::string& userId, const std::string& setId,
                                            const std::string& destination, RunLogger& log,
                                            std::string_view logWhere) {
  if (holdsKey) return std::nullopt;
  if (auto refusal = plaintextRefusal(holdsKey, newestEncrypted, newestKey, destination, log, logWhere)) return refusal;
  // The manifests this run found in clear before it started (handed by
  // handClearTextLook) are not read again; its newest, read again by the
  // runner just now, was judged above.
  return encryptedHistory(backend, userId, setId, destination, log, backend.seenInClear()).refusal;
}

void handClearTextLook(BackupBackend& runBackend, const EncryptedSetLook& look) {
  runBackend.setSeenInClear(look.manifestsInClear);
}

EncryptedSetLook encryptedSetLook(BackupBackend& backend, const std::string& userId, const std::string& setId,
                                  const std::string& destination, RunLogger& log) {
  StoreHistory history = encryptedHistory(backend, userId, setId, destination, log);
  EncryptedSetLook look;
  if (history.proven) look.refusal = std::move(history.refusal);
  look.manifestsInClear = std::move(history.inClear);
  return look;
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

std::optional<std::string> earlierKeyWarning(const ManifestKeyNames& newest, const EncryptionKeyService& keys,
                                             const std::string& setName, const BackupBackend& destination,
                                             RunLogger& log) {
  if (!underEarlierKey(newest, heldKeyNamesOf(keys))) return std::nullopt;
  constexpr std::string_view kFolder = "folder:";
  const std::string identity = destination.identity();
  const std::string named = identity.rfind(kFolder, 0) == 0
                                ? destination.name() + " (" + identity.substr(kFolder.size()) + ")"
                                : destination.name();
  std::string warning = earlierKeyPointsWarning(setName, named);
  log.error("previous point under an earlier key: " + warning);
  return warning;
}

}  // namespace corvane
