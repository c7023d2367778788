#pragma once
// RealRestoreRunner: the entry point of every restore. It lists the restore
// points of a user's backup sets on all their destinations, turns the files
// of one file restore point into a tree for selection, and restores selected
// files into a folder or a zip archive.
//
// Restores read from the destination the restore point was listed from
// (ManifestInfo::destinationIndex, which the listing fills in; an explicit
// `sourceDestination` overrides it); when neither is known, from the first
// destination of the set that holds the restore point's manifest. Every restored file is checked
// against its chunk id before it is written: a mismatch is an IntegrityError
// for that file, recorded in `errors`. Paths from the manifest never leave
// the chosen folder or the zip's root (restore_target_folder.h).
//
// The folder restore reads packs front to back in segments of at most 1 MiB
// (restore_read_plan.h) rather than whole packs into the catalog's cache:
// one backup run stores all its files in one pack, and a pack larger than
// the cache would be downloaded again for every file. The zip restore reads
// file by file, by range, on up to eight staging threads that also compress
// (zip_restore.cpp); entries are added, counted and reported in selection
// order on the calling thread.
//
// Threads: every call blocks; the folder restore runs 16 loops on threads of
// its own, the zip restore its staging threads, and both decrypt small
// chunks in the four workers of a RestoreDecryptWorkerPool.
// Calls share nothing but the runner's fixed fields. Memory: per loop one
// segment of at most 1 MiB and the chunks cut from it, whatever the
// restore's size or its largest file: a chunk stored longer than 1 MiB is
// streamed from its pack into its file a piece at a time, checked at its end
// and only then renamed into place (chunk_stream.h), and the decrypt workers
// only see the small ones. The zip restore stages each file compressed on
// disk (zip_archive_builder.h), large ones streamed alike. Listing holds one
// manifest's JSON at a time, without its file list (restore_points.cpp).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/backup_set.h"
#include "runtime/cancellation.h"
#include "services/catalog/manifest_info.h"
#include "services/restore/destination_backends.h"
#include "services/restore/file_tree.h"
#include "services/restore/manifest_enumerator.h"
#include "services/restore/manifest_files_parse.h"
#include "services/restore/restore_decrypt_worker.h"

namespace corvane {

class EncryptionKeyService;
class EncryptionAuditService;
struct RestoreSession;

struct ManifestListResult {
  std::vector<ManifestInfo> manifests;  // newest completion first
  std::int64_t lockedCount = 0;         // skipped for a state error (key locked, above all)
  std::int64_t parseErrorCount = 0;     // skipped for any other error
  // Of those, the keys of encrypted manifests that name a key this machine
  // holds but do not decrypt or authenticate under it: damaged, not locked.
  std::vector<std::string> damagedManifests;
  // The keys of encrypted manifests of this machine's own key setup under a
  // data key it no longer holds (neither the active nor a rotation's
  // previous one): not locked, not counted above; no unlock opens them.
  std::vector<std::string> earlierKeyManifests;
  // The same for points of another device's set (a mirror) whose owner
  // adopted this machine's key setup: under the owner's key, which the owner
  // still holds; restored on that device, not lost.
  std::vector<std::string> otherDeviceKeyManifests;
  // Parallel to `manifests`: each one's destinationIndex (kept for callers
  // that pass it back as `sourceDestination`).
  std::vector<std::size_t> destinationIndexes;
  // Destinations that could not be read (listing or a manifest fetch
  // failed): the list may lack their restore points.
  std::vector<UnreadableDestination> unreadableDestinations;
  // Destinations read whole that list fewer of a set's points than this
  // machine recorded storing there (destination_presence.h): the list lacks
  // those points. `detail` is the reason.
  std::vector<UnreadableDestination> shortDestinations;
  // What importing the key setup of a locked backup needs, as stored in the
  // clear beside its encrypted body: "encryption_version" (2), "kdf_params"
  // and "master_key_envelope" of the newest locked manifest (by the run
  // start its key names) that has all three. Nothing else of the manifest.
  std::optional<Json> lockedImportFields;
};

// The result of a file restore. Named apart from the chunk pipeline's
// RestoreResult, a different record.
struct FileRestoreResult {
  bool success = true;  // no errors
  std::int64_t filesRestored = 0;
  std::int64_t bytesRestored = 0;
  std::string targetPath;           // the folder, or the zip file
  std::vector<std::string> errors;  // one per failure, in order
  // Partial files that earlier restores, stopped or killed, left in the
  // folders written to, removed before this one wrote.
  std::int64_t leftoversRemoved = 0;
};

struct RestoreProgress {
  std::int64_t filesDone = 0;
  std::int64_t totalFiles = 0;
  std::int64_t bytesDone = 0;
  std::int64_t totalBytes = 0;
  std::int64_t elapsedMs = 0;
  std::int64_t speed = 0;  // bytes per second
  std::int64_t etaMs = 0;
  std::string currentFile;
};

using RestoreProgressCallback = std::function<void(const RestoreProgress&)>;

class RealRestoreRunner {
 public:
  struct Options {
    // Backends of destinations; empty: the installed factory.
    DestinationBackendFactory backendFactory;
    // The key service plans and manifests are read against; null: the
    // process's instance.
    EncryptionKeyService* keys = nullptr;
    // Audit service of the enumerator's partial-listing event; null: none.
    EncryptionAuditService* audit = nullptr;
    // Body of the decrypt workers (tests replace it).
    RestoreDecryptWorkerBody decryptWorkerBody = restoreDecryptWorkerEntry;
    int restoreLoops = 16;
    // The folder restore's loops decrypt with an encryptor each, on their
    // own threads; false hands every chunk to the decrypt worker pool.
    bool decryptInLoops = true;
    // A listing of heads (FileEntries::skip) first reads this many bytes of
    // each manifest, which hold the head of any ordinary one.
    std::int64_t manifestHeadBytes = 64 * 1024;
  };

  RealRestoreRunner(std::string userId, std::vector<BackupSet> sets);
  RealRestoreRunner(std::string userId, std::vector<BackupSet> sets, Options options);

  const std::string& userId() const { return userId_; }
  const std::vector<BackupSet>& sets() const { return sets_; }

  // FileEntries::skip reads only the head of each file restore point's
  // manifest (fileListDeferred set), from its first bytes where they hold
  // it: a listing of many large restore points then costs a small read per
  // manifest, and the list of the one restored is read by readFileList().
  // Such a head may come from an encrypted body whose tag is not yet
  // checked: it serves to choose a restore point, never to restore one.
  ManifestListResult listManifestsWithDiagnostics(FileEntries fileLists = FileEntries::read);
  std::vector<ManifestInfo> listManifests(FileEntries fileLists = FileEntries::read);
  // Reads the whole manifest of a restore point listed with
  // FileEntries::skip (nothing to do otherwise) from the destination it was
  // listed from, checks it (an encrypted body's tag), and replaces the
  // restore point with what it holds, its file list included. Raises
  // StateError when the manifest cannot be read again, is locked, or is no
  // longer the restore point listed (its set, type or times differ);
  // FormatError and what parsing raises for a damaged one.
  void readFileList(ManifestInfo& restorePoint) const;

  // The tree of a restore point's files. Raises on a malformed file entry.
  static FileTreeNode buildTree(const ManifestInfo& restorePoint);

  // Writes the selected files (folder nodes are ignored) into `targetFolder`.
  // Raises BackupCancelledException when cancelled (files written stay),
  // FileSystemError when the target folder cannot be created, and
  // StorageError when the destination's list of the set's packs cannot be
  // read (nothing is created then).
  FileRestoreResult restore(const std::string& targetFolder, const ManifestInfo& restorePoint,
                            const RestoreProgressCallback& onProgress, const std::vector<FileTreeNode>& selection,
                            const std::optional<CancellationToken>& cancelToken = std::nullopt,
                            std::optional<std::size_t> sourceDestination = std::nullopt);

  // Writes the selected files into one zip archive at `zipPath`, written even
  // when some files failed. Raises BackupCancelledException when cancelled
  // (no archive is written), StorageError as restore() does, and the errors
  // of writing the archive.
  FileRestoreResult restoreToZip(const std::optional<CancellationToken>& cancelToken, const ManifestInfo& restorePoint,
                                 const RestoreProgressCallback& onProgress, const std::vector<FileTreeNode>& selection,
                                 const std::string& zipPath,
                                 std::optional<std::size_t> sourceDestination = std::nullopt);

 private:
  EncryptionKeyService& keys() const;
  std::shared_ptr<BackupBackend> backendOf(const DestinationConfig& destination) const;
  // The backend of the destination the restore point is read from.
  std::shared_ptr<BackupBackend> sourceBackend(const ManifestInfo& restorePoint,
                                               std::optional<std::size_t> sourceDestination) const;
  // The start of a restore (restore_support.h); null when the restore point
  // cannot be decrypted, its error then recorded in `result`.
  std::unique_ptr<RestoreSession> openSession(const ManifestInfo& restorePoint,
                                              const std::vector<FileTreeNode>& selection,
                                              std::optional<std::size_t> sourceDestination,
                                              FileRestoreResult& result) const;

  std::string userId_;
  std::vector<BackupSet> sets_;
  Options options_;
};

}  // namespace corvane
