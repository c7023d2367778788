#include "services/backup/backup_file_dispatch.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>
#include <utility>

#include "common/errors.h"
#include "common/time_format.h"
#include "encryption/aes_gcm_stream.h"
#include "services/backup/file_body_writer.h"
#include "services/backup/file_content_reader.h"
#include "services/backup/utf8_text.h"
#include "services/catalog/stored_path.h"

namespace corvane {

void BackupFileDispatch::run(BackupFileWorkerPool* pool, int lanes, AesGcmEncryptor* inlineEncryptor) {
  if (!pool) lanes = 1;
  runLanes(lanes, [&](int j) {
    lane(pool ? pool->workers()[static_cast<std::size_t>(j)].get() : nullptr, inlineEncryptor);
  });
}

// What a runAlone() lane keeps from file to file.
struct BackupFileDispatch::LaneTools {
  std::optional<AesGcmStreamEncryptor> sealer;  // with a key: every body's, restarted per body
};

void BackupFileDispatch::runAlone(int lanes, std::optional<ByteSpan> key) {
  runLanes(lanes, [&](int) {
    // Each lane encrypts with its own encryptor: one serves one thread.
    std::unique_ptr<AesGcmEncryptor> encryptor;
    LaneTools tools;
    if (key) {
      encryptor = createAesGcmEncryptor(*key);
      tools.sealer.emplace(*key);
    }
    struct Dispose {
      AesGcmEncryptor* encryptor;
      ~Dispose() {
        if (encryptor) encryptor->dispose();
      }
    } dispose{encryptor.get()};
    lane(nullptr, encryptor.get(), &tools);
  });
}

void BackupFileDispatch::runLanes(int lanes, const std::function<void(int)>& body) {
  if (lanes < 1) lanes = 1;
  std::exception_ptr firstError;
  std::mutex errorMu;
  auto runLane = [&](int j) {
    try {
      body(j);
    } catch (...) {
      std::lock_guard lock(errorMu);
      if (!firstError) firstError = std::current_exception();
      std::lock_guard stateLock(mu_);
      stopped_ = true;
    }
  };
  if (lanes == 1) {
    runLane(0);
  } else {
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(lanes));
    for (int j = 0; j < lanes; ++j) threads.emplace_back(runLane, j);
    for (auto& t : threads) t.join();
  }
  if (firstError) std::rethrow_exception(firstError);
}

// Bytes of the pack writer's window that one file's body holds from before
// it is read until the worker has stored it; given back when no body is
// appended.
class BackupFileDispatch::WindowReservation {
 public:
  explicit WindowReservation(PackWriterIsolate& writer) : writer_(writer) {}
  WindowReservation(const WindowReservation&) = delete;
  WindowReservation& operator=(const WindowReservation&) = delete;
  ~WindowReservation() { release(); }

  void take(std::uint64_t bytes) {
    writer_.reserveWindow(bytes);
    bytes_ += bytes;
  }
  void release() {
    if (bytes_ > 0) writer_.releaseWindow(bytes_);
    bytes_ = 0;
  }
  // The reserved bytes, now the appended body's to release.
  std::uint64_t handOver() { return std::exchange(bytes_, 0); }

 private:
  PackWriterIsolate& writer_;
  std::uint64_t bytes_ = 0;
};

void BackupFileDispatch::lane(BackupFileWorker* worker, AesGcmEncryptor* inlineEncryptor, LaneTools* tools) {
  // The files this lane claimed and has not started: [claimed, claimEnd).
  std::size_t claimed = 0;
  std::size_t claimEnd = 0;
  for (;;) {
    if (isCancelled(c_.cancelToken)) cancelled_ = true;
    if (cancelled_ || stopped_) return;
    if (claimed == claimEnd) {
      // Small files are claimed a few at a time: eight lanes of small files
      // would otherwise take this lock hundreds of thousands of times. A
      // claim ends at kClaimBytes, so large files go one at a time and the
      // lanes still end together.
      std::lock_guard lock(mu_);
      const std::size_t count = c_.files->size();
      if (next_ >= count) return;
      claimed = next_;
      std::int64_t bytes = 0;
      do {
        bytes += std::max<std::int64_t>((*c_.files)[next_].size, 0);
        ++next_;
      } while (next_ < count && next_ - claimed < kClaimFiles && bytes < kClaimBytes);
      claimEnd = next_;
    }
    const std::size_t index = claimed++;
    const ScannedFile& file = (*c_.files)[index];
    // A name the store cannot hold (its manifest is UTF-8 text) is skipped
    // with its reason on every run, as a name a restore could not put back.
    if (!isValidUtf8(file.path) || !isValidUtf8(file.relativePath)) {
      skipName(index, "not backed up because its name is not valid UTF-8, which the store cannot hold");
      continue;
    }
    // Restores follow one path rule; a file they could not put back at its
    // own path is not reported as stored.
    if (std::optional<std::string> reason = unrestorableReason(file.relativePath)) {
      skipName(index, "not backed up because it could not be restored under this name: " + *reason);
      continue;
    }
    WindowReservation reservation(*c_.packWriter);
    try {
      Processed processed = process(file, worker, inlineEncryptor, reservation, tools);
      finishFile(index, std::move(processed), reservation);
    } catch (const BackupCancelledException&) {
      cancelled_ = true;
      return;
    } catch (const BackupFileWorkerCancelled&) {
      cancelled_ = true;
      return;
    } catch (const std::exception& e) {
      reservation.release();
      failFile(index, e.what());
    }
  }
}

BackupFileDispatch::Processed BackupFileDispatch::process(const ScannedFile& file, BackupFileWorker* worker,
                                                          AesGcmEncryptor* inlineEncryptor,
                                                          WindowReservation& reservation, LaneTools* tools) {
  throwIfCancelled(c_.cancelToken);
  const bool encrypted = worker ? worker->hasKey() : inlineEncryptor != nullptr;
  // What the body will hold; a file that changed since the scan is off by
  // its change, which the window tolerates.
  const std::uint64_t bodyBytes =
      static_cast<std::uint64_t>(std::max<std::int64_t>(file.size, 0)) + (encrypted ? AesGcmEncryptor::kOverhead : 0);
  // A small file is read whole before its id is known, so its bytes are
  // reserved first; a large one is only hashed at first. With a pack file
  // its body then goes straight from the file into the pack, a piece at a
  // time; without one it is read whole once the catalog says it is wanted,
  // and reserved then.
  const bool large = file.size > kWholeReadLimit;
  const bool packFile = c_.packWriter->hasPackFile();
  Processed out;
  if (!worker && large && packFile) return processLargeInline(file, inlineEncryptor);
  if (!large || !worker) reservation.take(bodyBytes);
  if (worker) {
    std::optional<PackSlot> slot;
    PlaceBody place;
    if (packFile) {
      place = [&](const std::string& hash, std::int64_t bodyLength) -> std::optional<PackFileTarget> {
        if (!large && bodyLength <= c_.placeBodiesAbove) return std::nullopt;
        const std::int64_t plaintext = bodyLength - (encrypted ? AesGcmEncryptor::kOverhead : 0);
        slot = c_.packWriter->reserveSlot(chunkIdBytes(hash), bodyLength, plaintext);
        return PackFileTarget{slot->path, slot->offset};
      };
    }
    BackupFileWorkResult result;
    try {
      result = worker->processFile(
          file.path, file.size,
          [&](const std::string& hash) {
            if (c_.catalog->contains(hash)) return false;
            if (large && !packFile) reservation.take(bodyBytes);
            return true;
          },
          place);
    } catch (...) {
      // Whatever part of the body reached the pack file leaves it again.
      if (slot) abortSlotQuietly(slot->entry);
      throw;
    }
    out.hashHex = std::move(result.hash);
    out.plaintextSize = result.length.value_or(file.size);
    if (result.placedLength) {
      out.slotEntry = slot ? slot->entry : -1;
      out.placedLength = *result.placedLength;
      return out;
    }
    if (slot) abortSlotQuietly(slot->entry);  // reserved, but the body came back
    if (result.payload && !c_.catalog->contains(out.hashHex)) out.body = std::move(result.payload);
    return out;
  }
  if (tools && !large) return processWhole(file, *tools);
  FileContent content = readAndHashFile(file.path, file.size, [this] { throwIfCancelled(c_.cancelToken); });
  throwIfCancelled(c_.cancelToken);
  out.hashHex = std::move(content.hashHex);
  out.plaintextSize = static_cast<std::int64_t>(content.bytes.size());
  if (c_.catalog->contains(out.hashHex)) return out;
  const std::int64_t bodyLength = storedBodyLength(out.plaintextSize, inlineEncryptor != nullptr);
  if (packFile && bodyLength > c_.placeBodiesAbove) {
    // As a pool worker does: straight into its slot of the pack file,
    // encrypted in place, never through the pack writer's channel.
    const PackSlot slot = c_.packWriter->reserveSlot(chunkIdBytes(out.hashHex), bodyLength, out.plaintextSize);
    std::optional<Bytes> key;
    try {
      if (inlineEncryptor) key = inlineEncryptor->keyBytes();
      writeBodyFromMemory(content.bytes, key ? std::optional<ByteSpan>(ByteSpan(*key)) : std::nullopt,
                          PackFileTarget{slot.path, slot.offset});
    } catch (...) {
      if (key) secureZero(*key);
      abortSlotQuietly(slot.entry);
      throw;
    }
    if (key) secureZero(*key);
    out.slotEntry = slot.entry;
    out.placedLength = bodyLength;
    return out;
  }
  out.body = inlineEncryptor ? inlineEncryptor->encrypt(content.bytes) : std::move(content.bytes);
  return out;
}

BackupFileDispatch::Processed BackupFileDispatch::processWhole(const ScannedFile& file, LaneTools& tools) {
  const bool encrypted = tools.sealer.has_value();
  const bool packFile = c_.packWriter->hasPackFile();
  const std::size_t ivSize = encrypted ? AesGcmEncryptor::kIvSize : 0;
  const std::int64_t scanned = std::max<std::int64_t>(file.size, 0);
  ScratchPool::Lease lease = scratch_.borrow(static_cast<std::size_t>(scanned));
  ScratchBuffer& buffer = lease.buffer();
  // Sized at once for any file read whole and for a large file's ring of
  // pieces alike: grown file by file to the largest so far, or from one use
  // to the other, it would be mapped anew at each step and its pages faulted
  // in again. Pages never written are never backed, so the lane's memory is
  // still that of the largest file it read.
  static_assert(kWholeReadLimit <= static_cast<std::int64_t>(kScratchKeptBytes));
  if (buffer.capacity() < kScratchKeptBytes) buffer.take(kScratchKeptBytes);
  WholeRead read = readAndHashInto(file.path, buffer, 0);
  throwIfCancelled(c_.cancelToken);
  Processed out;
  out.hashHex = std::move(read.hashHex);
  out.plaintextSize = static_cast<std::int64_t>(read.length);
  if (c_.catalog->contains(out.hashHex)) return out;
  const std::int64_t bodyLength = storedBodyLength(out.plaintextSize, encrypted);
  const std::span<std::uint8_t> content(buffer.data(), read.length);
  if (packFile && bodyLength > c_.placeBodiesAbove) {
    // Straight into its slot of the pack file, encrypted in place.
    placeInSlot(out, bodyLength, [&](const PackFileTarget& target) {
      writeBodyInPlace(content, encrypted ? &*tools.sealer : nullptr, target);
    });
    return out;
  }
  // The body travels through the channel in a buffer of its own, the room
  // of a body the pack writer has stored already when one fits: the content
  // is copied in (never cleared first) and encrypted where it lies, after
  // its IV and before its tag.
  Bytes body = c_.packWriter->bodyFor(static_cast<std::size_t>(bodyLength));
  if (encrypted) {
    tools.sealer->restart();
    body.insert(body.end(), tools.sealer->iv().begin(), tools.sealer->iv().end());
  }
  body.insert(body.end(), content.begin(), content.end());
  if (encrypted) {
    AesGcmStreamEncryptor& sealer = *tools.sealer;
    sealer.update(ByteSpan(body.data() + ivSize, read.length), body.data() + ivSize);
    const Bytes tag = sealer.finish();
    body.insert(body.end(), tag.begin(), tag.end());
  }
  out.body = std::move(body);
  return out;
}

namespace {

// A large file the previous run did not record with this size and time is
// most likely new content: its body is written while it is hashed, in one
// reading. One that looks unchanged is hashed first, so that a re-run does
// not write what the catalog holds already. Either way every byte is read
// and hashed; the choice only orders the work.
bool likelyNewContent(const ScannedFile& file, const PreviousFile* previous) {
  if (!previous || previous->size != file.size) return true;
  const auto recordedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(previous->modifiedAt.time_since_epoch()).count();
  return recordedMs != file.modifiedAtMs;
}

}  // namespace

BackupFileDispatch::Processed BackupFileDispatch::processLargeInline(const ScannedFile& file,
                                                                     AesGcmEncryptor* inlineEncryptor) {
  const auto checkCancel = [this] { throwIfCancelled(c_.cancelToken); };
  Processed out;
  std::optional<Bytes> key;
  if (inlineEncryptor) key = inlineEncryptor->keyBytes();
  struct Wipe {
    std::optional<Bytes>& key;
    ~Wipe() {
      if (key) secureZero(*key);
    }
  } wipe{key};
  const std::optional<ByteSpan> keySpan = key ? std::optional<ByteSpan>(ByteSpan(*key)) : std::nullopt;
  static_assert(kScratchKeptBytes == kPipelinePieces * kPipelinePieceSize);
  // One buffer for the reading, or the two readings, of the file.
  ScratchPool::Lease lease = scratch_.borrow(kScratchKeptBytes);
  ScratchBuffer& pieces = lease.buffer();

  if (likelyNewContent(file, c_.previous->find(file.relativePath))) {
    const std::int64_t bodyLength = storedBodyLength(file.size, key.has_value());
    // Reserved before the id is known; the commit names it.
    const PackSlot slot = c_.packWriter->reserveSlot(ByteSpan(), bodyLength, file.size);
    PipedBody body;
    try {
      body = pipeBodyIntoPack(file.path, file.size, keySpan, PackFileTarget{slot.path, slot.offset}, pieces,
                              checkCancel);
    } catch (...) {
      abortSlotQuietly(slot.entry);
      throw;
    }
    if (body.fits) {
      out.hashHex = std::move(body.hashHex);
      out.plaintextSize = file.size;
      if (c_.catalog->contains(out.hashHex)) {
        abortSlotQuietly(slot.entry);  // stored already after all
        return out;
      }
      out.slotEntry = slot.entry;
      out.placedLength = bodyLength;
      return out;
    }
    // Its length changed since the scan: stored below as it is now.
    abortSlotQuietly(slot.entry);
  }

  std::int64_t length = 0;
  out.hashHex = hashFileInPieces(file.path, pieces, checkCancel, &length);
  checkCancel();
  out.plaintextSize = length;
  if (c_.catalog->contains(out.hashHex)) return out;
  const std::int64_t bodyLength = storedBodyLength(length, key.has_value());
  placeInSlot(out, bodyLength, [&](const PackFileTarget& target) {
    writeBodyFromFile(file.path, length, out.hashHex, keySpan, target, pieces, checkCancel);
  });
  return out;
}

void BackupFileDispatch::placeInSlot(Processed& out, std::int64_t bodyLength,
                                     const std::function<void(const PackFileTarget&)>& write) {
  const PackSlot slot = c_.packWriter->reserveSlot(chunkIdBytes(out.hashHex), bodyLength, out.plaintextSize);
  try {
    write(PackFileTarget{slot.path, slot.offset});
  } catch (...) {
    abortSlotQuietly(slot.entry);
    throw;
  }
  out.slotEntry = slot.entry;
  out.placedLength = bodyLength;
}

void BackupFileDispatch::abortSlotQuietly(std::int64_t entry) {
  try {
    c_.packWriter->abortSlot(entry);
  } catch (const std::exception& e) {
    // Only after a shutdown of the writer, which stores nothing anyway.
    c_.log->error(std::string("pack slot not released: ") + e.what());
  }
}

void BackupFileDispatch::finishFile(std::size_t index, Processed processed, WindowReservation& reservation) {
  const ScannedFile& file = (*c_.files)[index];
  FinishedFile record{.file = index, .size = processed.plaintextSize};
  chunkIdInto(processed.hashHex, record.hash);
  const ByteSpan hashBytes(record.hash);
  const PreviousFile* previous = c_.previous->find(file.relativePath);
  record.status = !previous                      ? FileStatus::newFile
                  : previous->hash == record.hash ? FileStatus::unchanged
                                                  : FileStatus::modified;
  const bool deduped = !processed.body.has_value() && !processed.slotEntry;
  std::int64_t stored = 0;
  if (processed.slotEntry) {
    stored = processed.placedLength;
    reservation.release();
    // The id names a slot that was reserved before it was known.
    c_.packWriter->commitSlot(*processed.slotEntry, hashBytes);
  } else if (!deduped) {
    stored = static_cast<std::int64_t>(processed.body->size());
    // Outside the lock: the other lanes need not wait for the channel.
    c_.packWriter->appendReserved(hashBytes, std::move(*processed.body), processed.plaintextSize,
                                  reservation.handOver());
  } else {
    reservation.release();
  }
  c_.log->chunk(processed.hashHex, processed.plaintextSize, deduped);

  std::lock_guard lock(mu_);
  if (deduped) {
    ++dedupCount_;
    dedupBytes_ += file.size;
  }
  bytesUploaded_ += stored;
  finished_.push_back(record);
  ++filesProcessed_;
  bytesProcessed_ += file.size;
  reportProgressLocked(file.relativePath);
}

void BackupFileDispatch::failFile(std::size_t index, const std::string& error) {
  const ScannedFile& file = (*c_.files)[index];
  std::string shownPath = displayName(file.relativePath);
  c_.log->error("file failed: " + shownPath + ": " + error);
  std::lock_guard lock(mu_);
  finished_.push_back(FinishedFile{.file = index, .status = FileStatus::failed});
  failures_.push_back(FileFailure{shownPath, error});
  // The file's report carries why, as a skipped file's does.
  skipReasons_[index] = error;
  reportProgressLocked(shownPath);
}

void BackupFileDispatch::skipName(std::size_t index, const std::string& reason) {
  const ScannedFile& file = (*c_.files)[index];
  std::string shownPath = displayName(file.relativePath);
  c_.log->info("file skipped: " + shownPath + ": " + reason);
  std::lock_guard lock(mu_);
  finished_.push_back(FinishedFile{.file = index, .status = FileStatus::skipped});
  skippedNames_.push_back(FileFailure{shownPath, reason});
  skipReasons_[index] = reason;
  reportProgressLocked(shownPath);
}

std::vector<FileManifestEntry> BackupFileDispatch::manifestEntries() const {
  std::vector<FileManifestEntry> out;
  out.reserve(finished_.size() - failures_.size() - skippedNames_.size());
  for (const FinishedFile& f : finished_) {
    if (f.status == FileStatus::failed || f.status == FileStatus::skipped) continue;
    const ScannedFile& file = (*c_.files)[f.file];
    out.push_back(FileManifestEntry{file.path, file.relativePath, f.hash, f.size, file.modifiedAtMs, file.mode});
  }
  return out;
}

std::vector<FileReport> BackupFileDispatch::reports() const {
  std::vector<FileReport> out;
  out.reserve(finished_.size());
  for (const FinishedFile& f : finished_) {
    const ScannedFile& file = (*c_.files)[f.file];
    const bool failed = f.status == FileStatus::failed || f.status == FileStatus::skipped;
    out.push_back(FileReport{failed ? displayName(file.relativePath) : file.relativePath, failed ? file.size : f.size,
                             IsoTime::local(fromEpochMillis(file.modifiedAtMs)),
                             failed ? std::nullopt : std::optional<std::string>(toHex(ByteSpan(f.hash))), f.status,
                             skipReason(f.file)});
  }
  return out;
}

std::vector<FileReport> BackupFileDispatch::takeReports(std::vector<ScannedFile>& files,
                                                        std::vector<FileReport>&& later) {
  std::vector<FileReport> out;
  out.reserve(finished_.size() + later.size());
  for (const FinishedFile& f : finished_) {
    ScannedFile& file = files[f.file];
    const bool failed = f.status == FileStatus::failed || f.status == FileStatus::skipped;
    std::string path = failed ? displayName(file.relativePath) : std::move(file.relativePath);
    std::string().swap(file.path);
    out.push_back(FileReport{std::move(path), failed ? file.size : f.size,
                             IsoTime::local(fromEpochMillis(file.modifiedAtMs)),
                             failed ? std::nullopt : std::optional<std::string>(toHex(ByteSpan(f.hash))), f.status,
                             skipReason(f.file)});
  }
  std::vector<FinishedFile>().swap(finished_);
  for (FileReport& report : later) out.push_back(std::move(report));
  std::vector<FileReport>().swap(later);
  return out;
}

std::optional<std::string> BackupFileDispatch::skipReason(std::size_t file) const {
  auto it = skipReasons_.find(file);
  if (it == skipReasons_.end()) return std::nullopt;
  return it->second;
}

void BackupFileDispatch::reportProgressLocked(const std::string& currentFile) {
  if (!c_.onProgress) return;
  const std::int64_t elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - c_.runStart)
                                     .count();
  // What the destination holds: a body on its way in the pack counts only
  // where the pack is already there.
  const std::int64_t stored = c_.bodiesStoredAsWritten ? bytesProcessed_ : dedupBytes_;
  const std::int64_t uploaded = c_.bodiesStoredAsWritten ? bytesUploaded_ : 0;
  const std::int64_t speed =
      elapsedMs < 1 ? 0 : std::llround(static_cast<double>(uploaded) * 1000.0 / static_cast<double>(elapsedMs));
  const std::int64_t eta = speed < 1 ? 0 : (c_.totalBytes - stored) * 1000 / speed;
  c_.onProgress(RunnerProgress{.phase = "uploading",
                               .filesProcessed = filesProcessed_,
                               .totalFiles = static_cast<std::int64_t>(c_.files->size()),
                               .bytesProcessed = stored,
                               .totalBytes = c_.totalBytes,
                               .bytesUploaded = uploaded,
                               .elapsedMs = elapsedMs,
                               .speed = speed,
                               .etaMs = eta,
                               .currentFile = currentFile});
}

}  // namespace corvane
