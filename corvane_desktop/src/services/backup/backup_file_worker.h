#pragma once
// BackupFileWorker: one worker thread of a file backup run that reads a
// file, hashes it and, when the run encrypts, encrypts it as one blob under
// the data key. It shares nothing with the runner: the handle sends it the
// path and size, and the content comes back as a byte buffer moved through
// the reply channel. Each worker builds its own encryptor from its own copy
// of the key.
//
// Protocol (maps with text keys). Worker to handle: {"type": "ready"} first,
// then {"type": "reply", "id", "hash", "size", "payload"}, {"type": "error",
// "id", "message"} or {"type": "cancelled", "id"}; with the hash-first
// exchange also {"type": "hashed", "id", "hash", "size", "length"}, {"type":
// "skipped", "id", "hash", "size"} and {"type": "placed", "id", "hash",
// "size", "length"}. Handle to worker: {"type": "process", "id", "path",
// "size"[, "hashFirst": true]}, {"type": "store"[, "path", "offset"]|"skip", "id"},
// {"type": "cancel"}, {"type": "shutdown"}. Maps of other types, answers whose
// id is not the one awaited, and values that are not maps are ignored.
//
// Hash first: with a wantBody callback, the worker replies with the hash
// before it encrypts or hands over any content, and does either only when
// the runner answers that it needs the body (the chunk is not stored yet):
// content already stored is never encrypted or moved just to be dropped. A
// file above the whole-read limit is then first only hashed, a piece at a
// time, and read whole a second time when its body is wanted (the reply
// carries the hash of that second reading).
//
// Threads: processFile() blocks its caller; one request is outstanding per
// handle at a time (concurrent callers wait their turn). cancel() and
// shutdown() may be called from any thread; shutdown() fails the request in
// flight with BackupFileWorkerCancelled. Cost: one thread per worker; a body
// sent back is held whole, in the worker and then (moved, not copied) in the
// caller, and with a key the plaintext and its encryption are both held
// while it is encrypted; a placed body costs the file read whole (at most
// the whole-read limit, encrypted in place) or one piece of a large file.

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "services/backup/file_body_writer.h"
#include "runtime/worker.h"

namespace corvane {

// A request refused or abandoned because the worker was cancelled or shut
// down. The runner treats it as the run's cancellation.
class BackupFileWorkerCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "BackupFileWorkerCancelled"; }
};

struct BackupFileWorkResult {
  std::string hash;  // 64 lower-case hex digits: SHA-256 of the plaintext
  // The encrypted blob, or the plaintext without a key; absent when the
  // caller's wantBody answered that it does not need it, or when the body
  // was written into the pack file.
  std::optional<Bytes> payload;
  std::int64_t size = 0;  // the size the request carried
  // The body's length when the worker wrote it where placeBody said.
  std::optional<std::int64_t> placedLength;
  // The plaintext bytes read and hashed (the file's size as stored, which
  // differs from `size` when the file changed since the scan); none from a
  // worker that did not say.
  std::optional<std::int64_t> length;
};

// Asked with the chunk id once the file is hashed: true when the body is
// needed (the chunk is not stored yet).
using WantBody = std::function<bool(const std::string& hashHex)>;
// Asked after wantBody said yes, with the body's length: where in the pack
// file the worker writes the body itself, or nothing to have it sent back.
using PlaceBody = std::function<std::optional<PackFileTarget>(const std::string& hashHex, std::int64_t bodyLength)>;

// What a worker starts with: its own copy of the key (none: no encryption).
struct BackupFileWorkerBootstrap {
  std::optional<Bytes> key;
};

class BackupFileWorker {
 public:
  using Body = std::function<void(WorkerContext&, BackupFileWorkerBootstrap&)>;

  // Starts one worker ("backup-file-worker") and returns once it is ready.
  // Raises StateError when the worker ends before it is ready.
  static std::unique_ptr<BackupFileWorker> spawn(std::optional<ByteSpan> key);
  // The same with another worker body (tests).
  static std::unique_ptr<BackupFileWorker> spawnWithBody(std::optional<ByteSpan> key, Body body);

  ~BackupFileWorker();
  BackupFileWorker(const BackupFileWorker&) = delete;
  BackupFileWorker& operator=(const BackupFileWorker&) = delete;

  // Reads, hashes and (with a key) encrypts one file. Raises StateError
  // "BackupFileWorker is already shut down" after shutdown(),
  // BackupFileWorkerCancelled after cancel() or when shut down meanwhile, and
  // a std::runtime_error with the worker's text when the file failed.
  // With placeBody (and wantBody), a body it places is written by the worker
  // into the pack file (a large file read again a piece at a time, never
  // whole) and the result carries placedLength instead of a payload; when
  // that write fails the request fails and the slot holds garbage.
  BackupFileWorkResult processFile(const std::string& path, std::int64_t size, const WantBody& wantBody = {},
                                   const PlaceBody& placeBody = {});

  // Marks the worker cancelled (later requests are refused at once) and tells
  // it; at most once.
  void cancel();
  // Ends the worker: "shutdown", 50 ms grace, kill, close the reply channel.
  // Safe to call more than once.
  void shutdown();

  bool isCancelled() const { return cancelled_.load(); }
  bool hasKey() const { return hasKey_; }

 private:
  BackupFileWorker(std::unique_ptr<Worker> worker, std::shared_ptr<MessagePort> replies, bool hasKey,
                   std::deque<Message> heldBack);
  // The next message for the handle: held-back ones first.
  std::optional<Message> nextReply();

  std::unique_ptr<Worker> worker_;
  std::shared_ptr<MessagePort> replies_;
  const bool hasKey_;
  std::deque<Message> heldBack_;  // guarded by requestMu_
  std::mutex requestMu_;
  std::mutex shutdownMu_;
  std::atomic<std::int64_t> counter_{0};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> shutDown_{false};
  std::atomic<bool> exited_{false};
};

// The worker's body in production.
void backupFileWorkerEntry(WorkerContext& context, BackupFileWorkerBootstrap& bootstrap);

}  // namespace corvane
