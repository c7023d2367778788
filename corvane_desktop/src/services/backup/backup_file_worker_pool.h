#pragma once
// BackupFileWorkerPool: the file workers of one backup run, one per dispatch
// lane; lane i always sends its files to workers()[i], one at a time.
//
// The runner spawns the pool after the scan and the catalog load, cancels it
// when the run was cancelled, and shuts it down when the lanes have ended.
// Threads: spawn, cancelAll and shutdownAll are called by the runner's
// thread; each worker handle may then be used by its own lane. Cost: one
// thread per worker.

#include <memory>
#include <optional>
#include <vector>

#include "services/backup/backup_file_worker.h"

namespace corvane {

class BackupFileWorkerPool {
 public:
  // Starts `size` workers, each with its own copy of the key (none: the run
  // does not encrypt). A size below 1 raises InvalidArgumentError("size",
  // "must be >= 1"). When any worker fails to start, the ones already started
  // are shut down and the first error is raised.
  static std::unique_ptr<BackupFileWorkerPool> spawn(std::optional<ByteSpan> key, int size);

  ~BackupFileWorkerPool();
  BackupFileWorkerPool(const BackupFileWorkerPool&) = delete;
  BackupFileWorkerPool& operator=(const BackupFileWorkerPool&) = delete;

  // The handles, in start order.
  const std::vector<std::unique_ptr<BackupFileWorker>>& workers() const { return workers_; }

  // Cancels every worker not cancelled yet.
  void cancelAll();
  // Shuts every worker down at the same time; returns when all have ended.
  void shutdownAll();

 private:
  explicit BackupFileWorkerPool(std::vector<std::unique_ptr<BackupFileWorker>> workers)
      : workers_(std::move(workers)) {}

  std::vector<std::unique_ptr<BackupFileWorker>> workers_;
};

}  // namespace corvane
