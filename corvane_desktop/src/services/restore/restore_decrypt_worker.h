#pragma once
// RestoreDecryptWorker: the restore's handle of one decrypt worker, a thread
// that holds its own AES-256-GCM encryptor for the restore's data key and
// decrypts the blobs sent to it. The worker shares nothing with the restore:
// requests and replies are messages, payloads move through them uncopied.
//
// Protocol (maps keyed by "type"):
//   worker -> restore  {"type": "ready"}                    after start
//   restore -> worker  {"type": "decrypt", "id", "payload"}
//   worker -> restore  {"type": "reply", "id", "payload"}   the plaintext
//   worker -> restore  {"type": "error", "id", "message"}   decryption failed
//   worker -> restore  {"type": "cancelled", "id"}          told to cancel before
//   restore -> worker  {"type": "cancel"}                   refuse all later requests
//   restore -> worker  {"type": "shutdown"}                 end the worker
// Replies whose id is not pending are ignored. Ids start at 0.
//
// Threads: any thread may call decrypt(), cancel() and shutdown(); a
// listener thread of the handle settles the futures as replies arrive. Cost:
// two threads per worker (the worker and its listener), and the blob plus its
// plaintext in memory while a request is open.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/bytes.h"
#include "common/errors.h"
#include "runtime/worker.h"

namespace corvane {

// Fails requests after cancellation or shutdown; its text is
// "RestoreDecryptWorkerCancelled".
class RestoreDecryptWorkerCancelled : public CorvaneError {
 public:
  RestoreDecryptWorkerCancelled() : CorvaneError("RestoreDecryptWorkerCancelled") {}
};

// The body a decrypt worker runs: it owns its copy of the key (zeroed when
// done) and talks only through the context. Tests substitute bodies that
// stall or misbehave.
using RestoreDecryptWorkerBody = std::function<void(WorkerContext&, Bytes key)>;

// The production body (the worker's entry function).
void restoreDecryptWorkerEntry(WorkerContext& context, Bytes key);

class RestoreDecryptWorker {
 public:
  // Starts the worker with a copy of the key and waits for its "ready".
  // Raises StateError when it does not report ready within `readyTimeout`,
  // and what thread creation raises.
  static std::unique_ptr<RestoreDecryptWorker> spawn(
      ByteSpan key, const RestoreDecryptWorkerBody& body = restoreDecryptWorkerEntry,
      std::chrono::milliseconds readyTimeout = std::chrono::seconds(10));
  ~RestoreDecryptWorker();
  RestoreDecryptWorker(const RestoreDecryptWorker&) = delete;
  RestoreDecryptWorker& operator=(const RestoreDecryptWorker&) = delete;

  // Sends one blob. Raises StateError "RestoreDecryptWorker is already shut
  // down", or RestoreDecryptWorkerCancelled after cancel(). The future gives
  // the plaintext, or raises the worker's error text (StateError),
  // RestoreDecryptWorkerCancelled when the worker had been told to cancel or
  // was shut down first.
  std::future<Bytes> decrypt(Bytes blob);

  // Marks the handle cancelled and tells the worker; once only.
  void cancel();
  // Only the first call acts: sends "shutdown", gives the worker 50 ms, ends
  // it, and fails every open request with RestoreDecryptWorkerCancelled.
  void shutdown();

  bool isCancelled() const { return cancelled_.load(); }
  bool isShutDown() const { return shutDown_.load(); }
  // The id the next request gets (the number of requests sent so far).
  std::int64_t nextId() const;

 private:
  RestoreDecryptWorker(std::unique_ptr<Worker> worker, std::shared_ptr<MessagePort> replies);
  void listen();
  void handleReply(Message message);
  void failAllPending();

  std::unique_ptr<Worker> worker_;
  std::shared_ptr<MessagePort> replies_;
  std::thread listener_;
  mutable std::mutex mu_;
  std::map<std::int64_t, std::promise<Bytes>> pending_;
  std::int64_t nextId_ = 0;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> shutDown_{false};
};

}  // namespace corvane
