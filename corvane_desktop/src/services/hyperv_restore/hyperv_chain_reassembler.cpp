/*
 * Writes one disk file from its ordered chunk ids, and finds a disk's entry in a manifest. Two
 * sides meet in a ChunkWindow: the `open` function fetches, decrypts, unpacks and checks one chunk
 * into a slot, while the loop of reassembleSingle takes the slots in index order, appends them to
 * a PartialDiskFile and gives them back. The total length is compared and the data synced before
 * the partial file gets its final name. A failure on either side leaves by exception before that
 * last step.
 */
#include "services/hyperv_restore/hyperv_chain_reassembler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "common/time_format.h"
#include "compression/gzip_compressor.h"
#include "encryption/aes_gcm_encryptor.h"
#include "hashing/content_hasher.h"
#include "pipeline/stored_chunk.h"
#include "runtime/run_log.h"
#include "services/hyperv_restore/chunk_window.h"
#include "services/hyperv_restore/partial_disk_file.h"
#include "services/restore/chunk_body_opener.h"
#include "services/restore/judged_chunk_read.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// How many chunks may be open ahead of the one being written.
constexpr std::size_t kChunksAhead = 64;

// lstat looks at the entry itself, not at what a link points to, so a symbolic link whose target
// is gone still counts as occupying the name.
bool occupied(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// The result points into `manifest`, so it is usable only while that object lives unchanged.
// Values are compared as Json: a missing name reads as null and a number stays a number, neither
// of which equals a text, so odd entries are passed over without raising.
const Json* findDisk(const ManifestInfo& manifest, const std::string& vmName, const std::string& fileName) {
  const Json& m = manifest.manifest;
  if (!m.is_object()) return nullptr;
  auto vms = m.find("vms");
  if (vms == m.end() || !vms->is_array()) return nullptr;
  for (const Json& vm : *vms) {
    if (!vm.is_object() || vm.value("name", Json()) != Json(vmName)) continue;
    auto disks = vm.find("disks");
    // The search goes on here, since another VM of the same name further down may hold the disk.
    if (disks == vm.end() || !disks->is_array()) continue;
    for (const Json& disk : *disks) {
      if (disk.is_object() && disk.value("file_name", Json()) == Json(fileName)) return &disk;
    }
  }
  return nullptr;
}

fs::path partialPathFor(const fs::path& outputPath) {
  fs::path p = outputPath;
  // += appends to the text of the path, where / would add a component: /r/a.vhdx becomes
  // /r/a.vhdx.partial, in the same folder.
  p += ".partial";
  return p;
}

std::int64_t reassembleSingle(ChunkBodyOpener& bodies, const std::vector<std::string>& chunkIds, RunLogger& log,
                              const std::function<void(std::int64_t)>& onChunk, const ReassembleTarget& target,
                              ChunkResolver& resolver, const std::optional<CancellationToken>& cancelToken) {
  const fs::path& output = target.outputPath;
  std::error_code ec;
  fs::create_directories(output.parent_path(), ec);
  if (ec) throw FileSystemError("mkdir", output.parent_path().string(), ec.value());
  // Refused before a chunk is fetched. The same flag goes to publish at the end, since a file may
  // turn up under the name while the chunks are being written.
  if (!target.replaceExisting && occupied(output)) throw StateError(PartialDiskFile::existsMessage(output));
  if (target.replaceExisting && fs::is_directory(fs::symlink_status(output))) {
    throw StateError(output.string() + " is a folder — refusing to replace it with a disk file.");
  }

  // Fetch, decryption, inflation, the hash check and the search for zero
  // runs of the chunks ahead run on the window's threads; the chunks are
  // appended strictly in order.
  // Content that does not match its id is an IntegrityError: the copy is
  // then judged as every restore judges one (judged_chunk_read.h).
  auto mismatch = [](const std::string& id, const std::string& computed) {
    return IntegrityError("Chunk hash mismatch for " + id + ": expected=" + id + " computed=" + computed);
  };
  // The chunk's plaintext as stored: gunzipped into `into` when that gives
  // its id (true); a chunk whose own content is a gzip stream was stored as
  // it is and matches unchanged (false).
  auto decode = [&](ByteSpan plain, const std::string& id, OpenedChunk& into) {
    // `decoded` may be longer than this chunk, as it is reused, so the hash below covers just the
    // first `length` bytes.
    const std::optional<std::size_t> length = gunzipBoundedInto(plain, kMaxStoredChunkSize, into.decoded);
    std::string computed;
    if (length) {
      computed = hashChunk(ByteSpan(into.decoded).first(*length));
      if (computed == id) {
        into.length = *length;
        return true;
      }
    }
    const std::string raw = hashChunk(plain);
    if (raw == id) return false;
    // Neither form matched. The error carries the hash of the gunzipped bytes when there were any,
    // else that of the bytes as they came.
    throw mismatch(id, length ? computed : raw);
  };
  // Runs on several threads at once, each call with a slot of its own. What an earlier chunk left
  // is cleared first: a leftover `stored` would win over `decoded` in OpenedChunk::bytes() and
  // hand out the wrong chunk.
  auto open = [&](std::size_t index, OpenedChunk& into) {
    into.stored.reset();
    into.length = 0;
    into.zeroRuns.clear();
    std::string id = chunkIds[index];
    // The id is looked up and compared as exact text, so an id recorded as "AB12" is used as
    // "ab12" for both.
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto t0 = std::chrono::steady_clock::now();
    std::int64_t storedBytes = 0;
    try {
      readChunkJudged(resolver.backend(), resolver, bodies.dataKey(), id, [&](Bytes& stored) {
        storedBytes = static_cast<std::int64_t>(stored.size());
        // Cleared inside the callback too, so a run of it does not depend on what a previous run
        // left in the slot.
        into.stored.reset();
        if (!bodies.decrypts()) {
          // The bytes are moved into the slot, not copied; decode is done with its view of them by
          // then.
          if (!decode(stored, id, into)) into.stored = ChunkBytes(std::move(stored));
          return;
        }
        Bytes plain = bodies.open(ByteSpan(stored));
        if (!decode(plain, id, into)) {
          // The plaintext is the chunk: it becomes the slot's buffer.
          into.length = plain.size();
          // The length has to be taken before this swap: afterwards `plain` holds the slot's
          // former buffer, whose size says nothing about this chunk.
          into.decoded.swap(plain);
        }
      });
    } catch (const std::exception& e) {
      log.backend("get_range", id, millisecondsSince(t0), {.error = std::string(e.what())});
      log.error("chunk " + id + " not read: " + e.what());
      // Rethrown so that the window keeps the error in the slot and take() raises it at this
      // chunk's turn. Swallowed here, the slot would pass for an empty chunk.
      throw;
    }
    log.backend("get_range", id, millisecondsSince(t0), {.sizeBytes = storedBytes});
    // Done on the opening thread, once `stored` or `length` is final, because bytes() chooses
    // between the two buffers by them.
    findZeroRuns(into.bytes(), PartialDiskFile::kBlock, into.zeroRuns);
  };

  // Declared before the window, so that on an exception the window's threads are stopped and
  // joined before the partial file is destroyed.
  PartialDiskFile file(partialPathFor(output));
  std::int64_t written = 0;
  {
    // hardware_concurrency may return 0 when the count is unknown, hence the minimum of 1. The
    // threads use `open` and, through it, locals held by reference; the inner block ends the
    // window while those still exist.
    ChunkWindow window(chunkIds.size(), std::max(1u, std::thread::hardware_concurrency()), kChunksAhead, open);
    for (std::size_t i = 0; i < chunkIds.size(); ++i) {
      // Looked at once per chunk. A cancellation during take() is noticed at the next turn, and
      // leaving the block then waits for the chunks being opened.
      if (cancelToken && cancelToken->isCancelled()) throw BackupCancelledException("Backup cancelled by user");
      const OpenedChunk& chunk = window.take(i);
      const ByteSpan bytes = chunk.bytes();
      file.append(bytes, chunk.zeroRuns);
      written += static_cast<std::int64_t>(bytes.size());
      if (onChunk) onChunk(static_cast<std::int64_t>(bytes.size()));
      // Comes after the last use of `chunk` and `bytes`: from here on a thread may overwrite the
      // slot with the chunk 64 places later.
      window.release(i);
    }

  }
  // Compared before the file is published, so a total that is too short or too long leaves the
  // final name as it was. With no chunks and an expected length of 0 or none, an empty file
  // passes.
  if (target.expectedBytes && written != *target.expectedBytes) {
    throw StateError("Reassembled " + output.filename().string() + " is " + std::to_string(written) +
                     " bytes; the restore point recorded " + std::to_string(*target.expectedBytes));
  }
  file.syncAndClose();
  file.publish(output, target.replaceExisting);
  return written;
}

}  // namespace corvane
