#pragma once
// What the image restore and the System State restore share: the entries of
// a "bmr" or "sysstate" manifest, the checks every entry passes before it is
// rebuilt, the rebuild of one file from its chunks, and the destination and
// options of a restore.
//
// reassembleFile fetches each chunk by a ranged read of its pack, decrypts it
// (on the decrypt workers when there are any), inflates it when it was stored
// gzip-compressed, checks it against its id and appends it to the output
// file before the next one is fetched: a file is never held whole. A copy
// that fails its check is judged as every restore judges one
// (judged_chunk_read.h). Blocking; one thread per call.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/json_reading.h"
#include "runtime/cancellation.h"
#include "services/catalog/chunk_resolver.h"
#include "services/catalog/manifest_info.h"
#include "services/restore/restore_decrypt_worker.h"
#include "services/restore/restore_decrypt_worker_pool.h"

namespace corvane {

class ChunkBodyOpener;
class EncryptionKeyService;
class HostFs;
class ProcessRunner;
class RunLogger;

struct ImageRestoreOptions {
  EncryptionKeyService* keys = nullptr;  // null: the process's key service
  // The destination to read; null: the restore point's own destination.
  std::shared_ptr<BackupBackend> backend;
  RestoreDecryptWorkerBody decryptWorkerBody = restoreDecryptWorkerEntry;
  ProcessRunner* processRunner = nullptr;  // null: real child processes
  const HostFs* hostFs = nullptr;          // null: the host's drive map
};

struct TreeEntry {
  std::string relativePath;
  std::vector<std::string> chunkHashes;
  std::optional<std::int64_t> chunkCount;
  std::optional<std::int64_t> sizeBytes;
};

// The manifest's "files" (empty when missing or not a list); absent or
// mistyped fields read as absent.
std::vector<TreeEntry> treeEntriesOf(const Json& manifest);

// Why an entry cannot be rebuilt, or nothing: an unsafe path (the shared
// path rule, image_tree_paths.h), no chunk ids while the file is not known
// to be empty, or a chunk count that differs from the ids. The texts are the
// image restore's; `unsafePath`, `noChunks` and `countMismatch` say which.
enum class EntryProblem { none, unsafePath, noChunks, countMismatch };
EntryProblem entryProblem(const TreeEntry& entry);

// True for an empty storage prefix and for one of letters, digits, "_", "-",
// "/", "." and spaces without "..": the prefix names the set, whose id may
// hold dots and spaces; what could climb out of the store is refused.
bool isSafeStoragePrefix(const std::string& prefix);

// The backend a restore point is read from.
std::shared_ptr<BackupBackend> restoreBackendFor(const ManifestInfo& restorePoint, const ImageRestoreOptions& options);

// Rebuilds one file at `outputPath` (replacing one there) from its chunks.
// Raises the cancellation, StateError "Missing chunk in pack catalog: <id>",
// "Chunk hash mismatch for <id>: expected=<id> computed=<computed>", the
// fetch's and the decryption's errors, and FileSystemError. Returns the bytes
// written; `onChunk` gets each chunk's length after it is written.
std::int64_t reassembleFile(const std::optional<CancellationToken>& token, ChunkBodyOpener& bodies,
                            const std::vector<std::string>& chunkIds, RunLogger& log,
                            const std::function<void(std::int64_t)>& onChunk, const std::filesystem::path& outputPath,
                            ChunkResolver& catalog);

}  // namespace corvane
