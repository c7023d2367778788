#pragma once
// The two building blocks of a Hyper-V disk restore.
//
// findDisk looks a disk up by VM name and file name in one restore point's
// manifest. reassembleSingle writes one disk file from its ordered chunk
// ids: each chunk is fetched by a ranged read of its pack, decrypted by the
// restore's ChunkBodyOpener (on the decrypt workers when it has them, with
// the other key of an open rotation for a body the first does not open), inflated when it was stored gzip-compressed,
// checked against its id and appended in order; up to 64 chunks ahead of
// the one being written are opened on one thread per core (ChunkWindow),
// each into a buffer reused from chunk to chunk, so a disk is never held in
// memory and the work of a chunk spreads over the cores. Whole blocks of
// zeros are not written (the new file reads zeros there, so the content is
// the same and the disk is spared; the threads that open the chunks find
// the zero runs), and writeback starts every 16 MiB so the final sync has
// little left.
//
// The file is written as "<name>.partial" beside its final name and takes
// that name only once every chunk is written, its length checked and the
// data synced: after a failure or a cancellation nothing is left under the
// final name (and an older file there stays as it was), and the partial file
// is removed. An existing file under the final name is refused unless
// replacing is allowed.
//
// Blocking: the caller's thread writes (and opens the next chunk itself when
// no thread has started it); the chunks ahead are opened on threads of the
// call's own (decryption on the opener's workers when it has them). The
// resolver's fetches and the run log are used from them. Memory: the 64
// chunks' buffers, whatever the disk's size.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "models/json_reading.h"
#include "runtime/cancellation.h"
#include "services/catalog/chunk_resolver.h"
#include "services/catalog/manifest_info.h"

namespace corvane {

class ChunkBodyOpener;
class RunLogger;

// The first disk whose "file_name" equals `fileName` among the disks of the
// VMs named `vmName` (in the order of "vms"), or null. Absent or mistyped
// lists count as empty.
const Json* findDisk(const ManifestInfo& manifest, const std::string& vmName, const std::string& fileName);

struct ReassembleTarget {
  std::filesystem::path outputPath;
  // Replace a file already at outputPath (only once the new one is whole).
  bool replaceExisting = false;
  // The length the finished file must have; absent: not checked.
  std::optional<std::int64_t> expectedBytes;
};

// "<outputPath>.partial".
std::filesystem::path partialPathFor(const std::filesystem::path& outputPath);

// Returns the bytes written. Raises BackupCancelledException, StateError
// "<path> already exists ...", "Missing chunk in pack catalog: <id>...",
// "Chunk hash mismatch for <id>: expected=<id> computed=<hex>", a length
// mismatch, the fetch's and the decryption's errors, and FileSystemError.
// `onChunk` gets each chunk's length after it is written.
std::int64_t reassembleSingle(ChunkBodyOpener& bodies, const std::vector<std::string>& chunkIds, RunLogger& log,
                              const std::function<void(std::int64_t)>& onChunk, const ReassembleTarget& target,
                              ChunkResolver& resolver, const std::optional<CancellationToken>& cancelToken = std::nullopt);

}  // namespace corvane
