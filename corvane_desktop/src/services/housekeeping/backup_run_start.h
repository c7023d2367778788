// The start every backup runner shares, before it reads or stores anything
// of its own: the data key the run works with (refused while encryption is
// locked), the refusal to add plaintext to a set whose backups are
// encrypted, and the set's shared store lock that keeps chunk cleanups from
// deleting packs the run deduplicates against.
//
// Threads: the run's thread. Each call writes its own lines to the run log,
// with the same texts for every runner.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "runtime/cancellation.h"
#include "services/housekeeping/store_lock.h"
#include "services/keys/kdf_params.h"
#include "services/keys/manifest_key_names.h"
#include "services/keys/secret_bytes.h"

namespace corvane {

class BackupBackend;
class EncryptionKeyService;
class RunLogger;

// What a run takes from the key service at its start.
struct BackupRunKey {
  // Set when the run must end at once, failed, with this message (nothing
  // else is set then): encryption is set up but locked.
  std::optional<std::string> refusal = std::nullopt;
  // The run's own copy of the data key: the service's encryptor serves one
  // thread at a time and may be locked while the run goes on. None: no pass
  // phrase is set, and the run stores plaintext.
  std::optional<SecretBytes> dataKey = std::nullopt;
  std::optional<KdfParams> kdfParams = std::nullopt;
  // The data key's wrapped form as the key service held it then: how the
  // key files name it (requireRunKeyInUse). None without a key, and for a
  // v1 setup.
  std::optional<Bytes> wrappedDataKey = std::nullopt;
};

// Raises StateError when the run's data key (its wrapped form,
// `wrappedDataKey`) is no longer one the key files let a backup store under:
// the key in use, or the previous key of a rotation still open (which moves
// what is stored under it before it forgets it). A rotation that finished,
// or an abort that discarded the run's key, while the run waited or scanned
// would leave what it stores under a key nobody has. Called once the run's
// store lock is held: from then on no rotation can finish with the set
// unmoved. Nothing when the run holds no wrapped key or this account cannot
// tell (EncryptionKeyService::standingOf). Logs the refusal first.
void requireRunKeyInUse(EncryptionKeyService& keys, const std::optional<Bytes>& wrappedDataKey, RunLogger& log);

// The refusal of a run that could not ask the store what it holds: "<destination>
// did not answer <what> (<answer>), so this run cannot tell what the set
// holds there; nothing was stored. Check that <destination> can be reached
// from this machine, then run the backup again." The destination's own
// answer is what the user has to mend, and nothing about encryption can be
// told from it.
std::string unansweredText(const std::string& destination, const std::string& what, const std::string& answer);

// Refuses while encryption is configured but locked; otherwise logs which
// encryption the run uses ("Backup encryption: none (passphrase not set)" or
// the Argon2id salt length) and hands out the run's copy of the key.
// Raises what the key service raises reading its setup.
BackupRunKey takeBackupRunKey(EncryptionKeyService& keys, RunLogger& log);

// The refusal to store plaintext into a set whose newest backup on
// `destination` (the manifest `newestKey`) is encrypted, when the run holds
// no data key; none otherwise. Logs the refusal first; `logWhere` follows the
// manifest's key in that line (" on <destination>" for a run over several).
std::optional<std::string> plaintextRefusal(bool holdsKey, bool newestEncrypted,
                                            const std::optional<std::string>& newestKey,
                                            const std::string& destination, RunLogger& log,
                                            std::string_view logWhere = {});

// The same, and, when the run holds no data key, a look at the set's store
// on `backend` beyond its newest manifest: a key marker of any pack that
// names an encryption key, or any manifest that is encrypted, also refuses;
// so does a newest manifest that cannot be parsed (it may be an encrypted
// one, damaged), or an older one when no other reads as plaintext, with the
// reason and what to do. A listing or read that fails refuses too: the run
// cannot tell what the set holds. Costs, only in a run without a key, one
// listing of the set's packs and one of its manifests, and a ranged read of
// the head of each manifest (its first 8 KiB, then 64 KiB when those do not
// tell; the whole manifest only for a head that runs past that) but of
// those this run found in clear before it started (handClearTextLook). A
// listing or read the destination did not answer refuses in the
// destination's words, not encryption's: nothing can be told of the set
// from it.
std::optional<std::string> plaintextRefusal(bool holdsKey, bool newestEncrypted,
                                            const std::optional<std::string>& newestKey, BackupBackend& backend,
                                            const std::string& userId, const std::string& setId,
                                            const std::string& destination, RunLogger& log,
                                            std::string_view logWhere = {});

// What a run without a data key found of the set's store on one
// destination, before it wrote to any (encryptedSetLook).
struct EncryptedSetLook {
  // The refusal of every destination of the run, a new or emptied one
  // included: the store shows that the set is encrypted (a pack key marker
  // naming an encryption key, or an encrypted manifest). Its words name
  // `destination` where the proof lies. None also when the store cannot be
  // read or holds a damaged manifest: each destination's own run decides
  // about that one.
  std::optional<std::string> refusal;
  // The manifests (their keys) read and found in clear: the destination's
  // own run takes them as read (handClearTextLook).
  std::set<std::string> manifestsInClear;
};

// The look a run without a data key makes at the set's store on `backend`
// for all its destinations before it writes to any. Costs what
// plaintextRefusal() costs.
EncryptedSetLook encryptedSetLook(BackupBackend& backend, const std::string& userId, const std::string& setId,
                                  const std::string& destination, RunLogger& log);

// Hands what a look found in clear to the run of that destination, through
// the backend built for it (before it is shared): its plaintextRefusal()
// then still lists the set's packs and manifests, but reads the head only of
// the manifests stored since the look (and of any it could not judge), so
// that a manifest's head is read once per run, not once for the set and
// again for the destination.
void handClearTextLook(BackupBackend& runBackend, const EncryptedSetLook& look);

// The warning of a run whose newest earlier point on `destination` names
// an earlier key of this machine's key set-up that it no longer holds
// (manifest_key_names.h): the run cannot chain on it, so it stored
// everything again. Logged when there is one; none otherwise. The
// destination is named as the run's lines name it, a folder with its path.
std::optional<std::string> earlierKeyWarning(const ManifestKeyNames& newest, const EncryptionKeyService& keys,
                                             const std::string& setName, const BackupBackend& destination,
                                             RunLogger& log);

// StoreLock::holdForBackup for a run: every waiting message goes to the run
// log, then to `onWaiting` when given (a runner's progress). Blocks while a
// cleanup of the set sweeps; raises BackupCancelledException when cancelled
// meanwhile, and what the lock raises.
std::unique_ptr<StoreLock> holdStoreForBackupRun(BackupBackend& backend, const std::string& userId,
                                                 const std::string& setId, const std::string& holder,
                                                 const std::optional<CancellationToken>& cancelToken,
                                                 RunLogger& log, StoreLock::WaitingCallback onWaiting = {},
                                                 StoreLockOptions options = {});

}  // namespace corvane
