/*
 * Starts file workers one after another and stops them side by side; a start that fails half-way
 * and the destructor both end in shutdownAll(), which may run more than once because each worker's
 * shutdown() may.
 */
#include "services/backup/backup_file_worker_pool.h"

#include <thread>

#include "common/errors.h"

namespace corvane {

std::unique_ptr<BackupFileWorkerPool> BackupFileWorkerPool::spawn(std::optional<ByteSpan> key, int size) {
  if (size < 1) throw InvalidArgumentError("size", "must be >= 1");
  std::vector<std::unique_ptr<BackupFileWorker>> workers;
  workers.reserve(static_cast<std::size_t>(size));
  try {
    for (int i = 0; i < size; ++i) workers.push_back(BackupFileWorker::spawn(key));
  } catch (...) {
    // Moving the started workers into a temporary pool reuses the parallel shutdown: with size 4
    // and a failure on the third, two are ended before the first error is rethrown.
    BackupFileWorkerPool partial(std::move(workers));
    partial.shutdownAll();
    throw;
  }
  return std::unique_ptr<BackupFileWorkerPool>(new BackupFileWorkerPool(std::move(workers)));
}

BackupFileWorkerPool::~BackupFileWorkerPool() { shutdownAll(); }

void BackupFileWorkerPool::cancelAll() {
  for (auto& worker : workers_) worker->cancel();
}

void BackupFileWorkerPool::shutdownAll() {
  if (workers_.size() <= 1) {
    for (auto& worker : workers_) worker->shutdown();
    return;
  }
  // Each shutdown may wait out its grace period; waiting in parallel keeps
  // the whole pool's shutdown to one grace period.
  std::vector<std::thread> threads;
  threads.reserve(workers_.size());
  for (auto& worker : workers_) threads.emplace_back([&worker] { worker->shutdown(); });
  for (auto& t : threads) t.join();
}

}  // namespace corvane
