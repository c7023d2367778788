#include "services/backup/backup_file_dispatch.h"

#include <cmath>
#include <exception>
#include <thread>

#include "common/errors.h"
#include "common/time_format.h"
#include "services/backup/file_content_reader.h"

namespace corvane {

std::string localIsoFromMillis(std::int64_t ms) { return localIsoString(fromEpochMillis(ms)); }

void BackupFileDispatch::run(BackupFileWorkerPool* pool, int lanes, AesGcmEncryptor* inlineEncryptor) {
  if (!pool) lanes = 1;
  if (lanes < 1) lanes = 1;
  std::exception_ptr firstError;
  std::mutex errorMu;
  auto runLane = [&](int j) {
    try {
      lane(pool ? pool->workers()[static_cast<std::size_t>(j)].get() : nullptr, inlineEncryptor);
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

bool BackupFileDispatch::shouldStop() {
  std::lock_guard lock(mu_);
  if (isCancelled(c_.cancelToken)) cancelled_ = true;
  return cancelled_ || stopped_;
}

void BackupFileDispatch::lane(BackupFileWorker* worker, AesGcmEncryptor* inlineEncryptor) {
  for (;;) {
    if (shouldStop()) return;
    const ScannedFile* file = nullptr;
    {
      std::lock_guard lock(mu_);
      if (next_ >= c_.files->size()) return;
      file = &(*c_.files)[next_++];
    }
    try {
      finishFile(*file, process(*file, worker, inlineEncryptor));
    } catch (const BackupCancelledException&) {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      return;
    } catch (const BackupFileWorkerCancelled&) {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      return;
    } catch (const std::exception& e) {
      failFile(*file, e.what());
    }
  }
}

BackupFileDispatch::Processed BackupFileDispatch::process(const ScannedFile& file, BackupFileWorker* worker,
                                                          AesGcmEncryptor* inlineEncryptor) {
  throwIfCancelled(c_.cancelToken);
  Processed out;
  if (worker) {
    BackupFileWorkResult result = worker->processFile(
        file.path, file.size, [this](const std::string& hash) { return !c_.catalog->contains(hash); });
    out.hashHex = std::move(result.hash);
    out.plaintextSize = file.size;
    if (result.payload && !c_.catalog->contains(out.hashHex)) out.body = std::move(result.payload);
    return out;
  }
  FileContent content = readAndHashFile(file.path, file.size, [this] { throwIfCancelled(c_.cancelToken); });
  throwIfCancelled(c_.cancelToken);
  out.hashHex = std::move(content.hashHex);
  out.plaintextSize = static_cast<std::int64_t>(content.bytes.size());
  if (!c_.catalog->contains(out.hashHex)) {
    out.body = inlineEncryptor ? inlineEncryptor->encrypt(content.bytes) : std::move(content.bytes);
  }
  return out;
}

void BackupFileDispatch::finishFile(const ScannedFile& file, Processed processed) {
  const Bytes hashBytes = chunkIdBytes(processed.hashHex);
  const PreviousFile* previous = c_.previous->find(file.relativePath);
  const FileStatus status = !previous                            ? FileStatus::newFile
                            : previous->hash == processed.hashHex ? FileStatus::unchanged
                                                                  : FileStatus::modified;
  const bool deduped = !processed.body.has_value();
  std::int64_t stored = 0;
  if (!deduped) {
    stored = static_cast<std::int64_t>(processed.body->size());
    // Outside the lock: the pack writer may make this lane wait for its
    // append window, and the other lanes need not wait with it.
    c_.packWriter->appendFireAndForget(hashBytes, std::move(*processed.body), processed.plaintextSize);
  }
  c_.log->chunk(processed.hashHex, processed.plaintextSize, deduped);

  std::lock_guard lock(mu_);
  if (deduped) ++dedupCount_;
  bytesUploaded_ += stored;
  const std::string modifiedAt = localIsoFromMillis(file.modifiedAtMs);
  manifestEntries_.push_back(FileManifestEntry{file.path, file.relativePath, processed.hashHex, file.size, modifiedAt});
  reports_.push_back(FileReport{file.relativePath, file.size, IsoTime::local(fromEpochMillis(file.modifiedAtMs)),
                                processed.hashHex, status});
  ++filesProcessed_;
  bytesProcessed_ += file.size;
  reportProgressLocked(file.relativePath);
}

void BackupFileDispatch::failFile(const ScannedFile& file, const std::string& error) {
  c_.log->error("file failed: " + file.relativePath + ": " + error);
  std::lock_guard lock(mu_);
  reports_.push_back(FileReport{file.relativePath, file.size, IsoTime::local(fromEpochMillis(file.modifiedAtMs)),
                                std::nullopt, FileStatus::failed});
  failures_.push_back(FileFailure{file.relativePath, error});
  reportProgressLocked(file.relativePath);
}

void BackupFileDispatch::reportProgressLocked(const std::string& currentFile) {
  if (!c_.onProgress) return;
  const std::int64_t elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - c_.runStart)
                                     .count();
  const std::int64_t speed =
      elapsedMs < 1 ? 0 : std::llround(static_cast<double>(bytesUploaded_) * 1000.0 / static_cast<double>(elapsedMs));
  const std::int64_t eta = speed < 1 ? 0 : (c_.totalBytes - bytesProcessed_) * 1000 / speed;
  c_.onProgress(RunnerProgress{.phase = "uploading",
                               .filesProcessed = filesProcessed_,
                               .totalFiles = static_cast<std::int64_t>(c_.files->size()),
                               .bytesProcessed = bytesProcessed_,
                               .totalBytes = c_.totalBytes,
                               .bytesUploaded = bytesUploaded_,
                               .elapsedMs = elapsedMs,
                               .speed = speed,
                               .etaMs = eta,
                               .currentFile = currentFile});
}

}  // namespace corvane
