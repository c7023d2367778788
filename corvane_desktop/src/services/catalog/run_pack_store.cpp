#include "services/catalog/run_pack_store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "common/errors.h"
#include "common/time_format.h"
#include "net/http_transport.h"
#include "runtime/run_log.h"
#include "services/catalog/chunk_resolver.h"
#include "services/catalog/pack_writer_isolate.h"
#include "services/catalog/run_numbers.h"
#include "services/storage/backup_backend.h"
#include "services/storage/read_back.h"
#include "services/storage/storage_log.h"

namespace corvane {

namespace {

// What a full file system under the run's pack tells the user: where, and
// how much the pack and its index needed in all (a new run builds the pack
// anew, so that is the room it must find).
OutOfSpaceError outOfSpace(const RunPackStoreRequest& r, const PackWriterIsolateStats& stats) {
  const std::int64_t chunks = stats.chunkCount + stats.appendErrors;
  const std::int64_t needed = stats.totalPackSize + stats.failedBodyBytes + 16 + 48 * chunks;
  const std::string packKey = r.catalog.packKeyFor(r.number.value());
  std::optional<std::filesystem::path> staged;
  try {
    staged = r.backend.stagingPathFor(packKey);
  } catch (const std::exception& e) {
    r.log.error(std::string("staging path of ") + packKey + " unknown: " + e.what());
  }
  if (r.writer.hasPackFile() && staged) {
    return OutOfSpaceError("The destination ran out of space (" + staged->parent_path().string() +
                           "): " + std::to_string(needed) +
                           " bytes needed. Free space there or choose a larger destination, then run the backup "
                           "again; nothing was stored by this run.");
  }
  // The pack was built in this computer's spool folder, not at the destination.
  return OutOfSpaceError("This computer ran out of space for the backup's pack file: " + std::to_string(needed) +
                         " bytes needed in the temporary folder. Free space there, then run the backup again; "
                         "nothing was stored by this run.");
}

// ": <the system's reason>" of the write that just failed, when the
// destination noted one; the terminal then names the cause, not only the key.
std::string causeText() {
  const std::optional<std::string> reason = takeWriteFailure();
  return reason ? ": " + *reason : std::string();
}

std::optional<std::string> failureText(CreateOutcome outcome) {
  if (outcome == CreateOutcome::created) return std::nullopt;
  return std::string(outcome == CreateOutcome::taken ? "name taken" : "returned false");
}

// Raises StateError "The <what> at <key> was stored on <destination> but
// <what differs>; ..." unless the object is there with its length.
void confirmStored(const RunPackStoreRequest& r, const std::string& key, std::int64_t size, const std::string& what) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::optional<std::string> mismatch = storedLengthMismatch(r.backend, key, size);
  r.log.backend("confirm", key, millisecondsSince(t0), {.sizeBytes = size, .error = mismatch});
  if (!mismatch) return;
  throw StateError("The " + what + " at " + key + " was stored on " + r.backend.name() + " but " + *mismatch +
                   "; this run's restore point would not restore, so no manifest was written");
}

}  // namespace

std::int64_t storeRunPack(const RunPackStoreRequest& r) {
  const PackWriterIsolateStats stats = r.writer.getStats();
  if (stats.appendErrors > 0) {
    const std::string technical = "PackWriterIsolate reported " + std::to_string(stats.appendErrors) +
                                  " append errors — refusing to write manifest pointing at incomplete pack";
    if (!stats.outOfSpace) throw StateError(technical);
    r.log.error(technical + (stats.firstAppendError.empty() ? "" : " (first: " + stats.firstAppendError + ")"));
    throw outOfSpace(r, stats);
  }
  const std::string dedupText = r.catalogDedup ? " catalog_dedup=" + std::to_string(*r.catalogDedup) : std::string();
  if (stats.chunkCount == 0) {
    r.log.info("pack_skip reason=all_chunks_deduped" +
               (r.catalogDedup ? dedupText : " key=" + r.catalog.packKeyFor(r.number.value())));
    return 0;
  }
  const Bytes idx = r.writer.getIdxBytes();
  std::optional<PackFileInfo> file;
  if (r.writer.hasPackFile()) file = r.writer.finishPackFile();

  for (int attempt = 0;; ++attempt) {
    if (attempt == 1000) {
      throw StateError("No free pack name found after 1000 attempts from " + std::to_string(r.number.start()));
    }
    const std::string packKey = r.catalog.packKeyFor(r.number.value());
    const std::string idxKey = r.catalog.idxKeyFor(r.number.value());
    r.log.info("pack_finalize key=" + packKey + " chunks=" + std::to_string(stats.chunkCount) +
               " pack_bytes=" + std::to_string(stats.totalPackSize) + " idx_bytes=" + std::to_string(idx.size()) +
               dedupText);

    auto t0 = std::chrono::steady_clock::now();
    takeWriteFailure();  // a reason left from an earlier write is not this one's
    CreateOutcome packStored = CreateOutcome::failed;
    // The pack's share of what the destination took while it is sent (a
    // retried piece counts again). The whole of it counts only once the
    // destination has it in place, which the count of sent bytes cannot tell.
    UploadMeter::Watch watch;
    if (r.onPackStored && r.backend.uploadMeter()) {
      const std::uint64_t before = r.backend.uploadMeter()->total();
      const std::int64_t size = stats.totalPackSize;
      watch = r.backend.uploadMeter()->watch([&r, before, size](std::uint64_t total) {
        const std::int64_t sent = static_cast<std::int64_t>(total - before);
        r.onPackStored(std::min<std::int64_t>(sent, std::max<std::int64_t>(size - 1, 0)), size);
      });
    }
    try {
      if (file) {
        // The pack is a finished file already: a local destination links it
        // into place, others read it from there.
        packStored = r.backend.createFile(packKey, file->path, static_cast<std::uint64_t>(file->size));
      } else {
        std::unique_ptr<PackStreamSource> pack = r.writer.streamPack();
        packStored = r.backend.createStream(packKey, *pack);
      }
    } catch (const TransportError& e) {
      // Every try failed: say which object, where, and what the network did.
      r.log.backend(file ? "createFile" : "createStream", packKey, millisecondsSince(t0),
                    {.sizeBytes = stats.totalPackSize, .error = e.message()});
      throw StateError("Failed to upload pack at " + packKey + " to " + r.backend.name() + ": " +
                       networkFailureText(e) + r.wording.packFailed);
    }
    watch.reset();
    r.log.backend(file ? "createFile" : "createStream", packKey, millisecondsSince(t0),
                  {.sizeBytes = stats.totalPackSize, .error = failureText(packStored)});
    if (packStored == CreateOutcome::taken) {
      // Another run of the set (here or on another machine) took the name
      // after the listing.
      r.number.skipTaken();
      continue;
    }
    if (packStored != CreateOutcome::created) {
      throw StateError("Failed to upload pack at " + packKey + causeText() + r.wording.packFailed);
    }
    if (r.onPackStored) r.onPackStored(stats.totalPackSize, stats.totalPackSize);
    if (r.beforeIndex) r.beforeIndex();

    t0 = std::chrono::steady_clock::now();
    takeWriteFailure();
    CreateOutcome idxStored = CreateOutcome::failed;
    try {
      idxStored = r.backend.create(idxKey, idx);
    } catch (const TransportError& e) {
      r.log.backend("put", idxKey, millisecondsSince(t0),
                    {.sizeBytes = static_cast<std::int64_t>(idx.size()), .error = e.message()});
      throw StateError("Failed to upload idx at " + idxKey + " to " + r.backend.name() + ": " + networkFailureText(e) +
                       r.wording.idxFailed);
    }
    r.log.backend("put", idxKey, millisecondsSince(t0),
                  {.sizeBytes = static_cast<std::int64_t>(idx.size()), .error = failureText(idxStored)});
    if (idxStored == CreateOutcome::taken) {
      // An index without its pack took the name after the listing. The pack
      // is ours and indexed by nothing: it goes rather than pair with a
      // foreign index.
      r.backend.remove(packKey);
      throw StateError("Failed to upload idx at " + idxKey + " — another index holds that name" + r.wording.idxTaken);
    }
    if (idxStored != CreateOutcome::created) {
      throw StateError("Failed to upload idx at " + idxKey + causeText() + r.wording.idxFailed);
    }
    // Both must be there, whole, before a manifest names their chunks: an
    // answer that was another request's passes for a stored upload, and the
    // point would not restore.
    confirmStored(r, packKey, stats.totalPackSize, "pack");
    confirmStored(r, idxKey, static_cast<std::int64_t>(idx.size()), "index");

    try {
      if (!r.catalog.writeKeyMarker(r.number.value(), r.tag)) r.log.error("key marker not stored for " + packKey);
    } catch (const std::exception& e) {
      r.log.error("key marker not stored for " + packKey + ": " + e.what());
    }
    return stats.totalPackSize + static_cast<std::int64_t>(idx.size());
  }
}

}  // namespace corvane
