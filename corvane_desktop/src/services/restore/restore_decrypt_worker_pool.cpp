/*
 * Spreads decryption over a fixed set of workers and starts and stops them in parallel. trySpawn()
 * wraps spawn() and turns a failure into a null pool, which tells the caller to decrypt by itself.
 * decrypt() picks a worker under mu_ and hands the blob over outside the lock; the future comes
 * straight from that worker.
 */
#include "services/restore/restore_decrypt_worker_pool.h"

#include <iostream>
#include <thread>
#include <vector>

namespace corvane {

std::unique_ptr<RestoreDecryptWorkerPool> RestoreDecryptWorkerPool::trySpawn(const std::optional<Bytes>& key,
                                                                             const RestoreDecryptWorkerBody& body) {
  if (!key) return nullptr;
  try {
    return spawn(*key, body);
  } catch (const std::exception& e) {
    std::cerr << "RestoreDecryptWorkerPool.spawn failed; falling back to inline: " << e.what() << "\n";
    return nullptr;
  }
}

std::unique_ptr<RestoreDecryptWorkerPool> RestoreDecryptWorkerPool::spawn(ByteSpan key,
                                                                          const RestoreDecryptWorkerBody& body) {
  std::array<std::unique_ptr<RestoreDecryptWorker>, kWorkerCount> workers;
  std::array<std::exception_ptr, kWorkerCount> errors;
  {
    std::vector<std::thread> starters;
    for (std::size_t i = 0; i < kWorkerCount; ++i) {
      // Each thread takes its own copy of i and writes only slot i of the two arrays, so no lock
      // is needed. An exception must be stored, since one that leaves a thread function ends the
      // process.
      starters.emplace_back([&, i] {
        try {
          workers[i] = RestoreDecryptWorker::spawn(key, body);
        } catch (...) {
          errors[i] = std::current_exception();
        }
      });
    }
    for (auto& t : starters) t.join();
  }
  for (const auto& error : errors) {
    // The error rethrown is the one with the lowest index, not the earliest in time.
    if (!error) continue;
    for (auto& w : workers) {
      if (w) w->shutdown();
    }
    std::rethrow_exception(error);
  }
  return std::unique_ptr<RestoreDecryptWorkerPool>(
      new RestoreDecryptWorkerPool(std::move(workers), Bytes(key.begin(), key.end())));
}

RestoreDecryptWorkerPool::RestoreDecryptWorkerPool(std::array<std::unique_ptr<RestoreDecryptWorker>, kWorkerCount> workers,
                                                   Bytes key)
    : workers_(std::move(workers)), key_(std::move(key)) {}

RestoreDecryptWorkerPool::~RestoreDecryptWorkerPool() {
  shutdownAll();
  secureZero(key_);
}

std::future<Bytes> RestoreDecryptWorkerPool::decrypt(Bytes blob) {
  if (shutDown_.load()) throw StateError("RestoreDecryptWorkerPool is already shut down");
  std::size_t index;
  {
    std::lock_guard lock(mu_);
    index = nextWorker_ % kWorkerCount;
    // The counter wraps from 1073741823 to 0. As 2^30 is a multiple of 4, the turn goes on
    // unbroken: 1073741823 % 4 is worker 3, and 0 is worker 0.
    nextWorker_ = (nextWorker_ + 1) & ((std::size_t{1} << 30) - 1);
  }
  return workers_[index]->decrypt(std::move(blob));
}

bool RestoreDecryptWorkerPool::keyMatches(const std::optional<Bytes>& other) const {
  if (!other || other->size() != key_.size()) return false;
  return constantTimeEquals(*other, key_);
}

void RestoreDecryptWorkerPool::cancelAll() {
  for (auto& w : workers_) {
    if (!w->isCancelled()) w->cancel();
  }
}

void RestoreDecryptWorkerPool::shutdownAll() {
  if (shutDown_.exchange(true)) return;
  std::vector<std::thread> stoppers;
  // Side by side, the 50 ms each worker is given overlap instead of adding up to 200 ms.
  for (auto& w : workers_) stoppers.emplace_back([&w] { w->shutdown(); });
  for (auto& t : stoppers) t.join();
}

std::size_t RestoreDecryptWorkerPool::nextWorker() const {
  std::lock_guard lock(mu_);
  return nextWorker_;
}

}  // namespace corvane
