#pragma once
// RestoreDecryptWorkerPool: the four decrypt workers of one restore (or one
// member of a chain restore). Requests are spread round robin, without regard
// to how busy a worker is; each worker handles its requests in arrival order.
// When the pool cannot start, the restore decrypts inline instead.
//
// Threads: decrypt(), cancelAll() and shutdownAll() may be called from any
// thread (the restore's loops call decrypt() at once). The pool keeps a copy
// of the key, zeroed when the pool is destroyed. Cost: eight threads (four
// workers and their listeners) for the life of the pool.

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "common/bytes.h"
#include "services/restore/restore_decrypt_worker.h"

namespace corvane {

class RestoreDecryptWorkerPool {
 public:
  static constexpr std::size_t kWorkerCount = 4;

  // No key (a plaintext backup) gives nothing and starts no worker. A pool
  // that fails to start prints "RestoreDecryptWorkerPool.spawn failed; falling
  // back to inline: <error>" and gives nothing.
  static std::unique_ptr<RestoreDecryptWorkerPool> trySpawn(
      const std::optional<Bytes>& key, const RestoreDecryptWorkerBody& body = restoreDecryptWorkerEntry);
  // Starts the four workers at once and waits until all are ready; raises
  // when one cannot start (the others are shut down).
  static std::unique_ptr<RestoreDecryptWorkerPool> spawn(
      ByteSpan key, const RestoreDecryptWorkerBody& body = restoreDecryptWorkerEntry);
  ~RestoreDecryptWorkerPool();
  RestoreDecryptWorkerPool(const RestoreDecryptWorkerPool&) = delete;
  RestoreDecryptWorkerPool& operator=(const RestoreDecryptWorkerPool&) = delete;

  // Hands the blob to the next worker in turn. Raises StateError
  // "RestoreDecryptWorkerPool is already shut down" after shutdownAll(), and
  // what the worker's decrypt() raises (RestoreDecryptWorkerCancelled after
  // cancelAll()).
  std::future<Bytes> decrypt(Bytes blob);

  // True when `other` is the same key (constant-time comparison); false for
  // none or another length.
  bool keyMatches(const std::optional<Bytes>& other) const;

  // Tells every worker not yet cancelled to answer later requests "cancelled".
  void cancelAll();
  // Only the first call acts: shuts the four workers down at once.
  void shutdownAll();

  bool isShutDown() const { return shutDown_.load(); }
  const RestoreDecryptWorker& worker(std::size_t index) const { return *workers_[index]; }
  std::size_t nextWorker() const;

 private:
  RestoreDecryptWorkerPool(std::array<std::unique_ptr<RestoreDecryptWorker>, kWorkerCount> workers, Bytes key);

  std::array<std::unique_ptr<RestoreDecryptWorker>, kWorkerCount> workers_;
  Bytes key_;
  mutable std::mutex mu_;
  std::size_t nextWorker_ = 0;  // kept within 30 bits
  std::atomic<bool> shutDown_{false};
};

}  // namespace corvane
