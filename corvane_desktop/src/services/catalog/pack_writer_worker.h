#pragma once
// The pack writer worker: the thread that owns the one PackWriter of a
// backup run. PackWriterIsolate starts it and is its only correspondent.
//
// Protocol (every message a map; byte arrays as JSON binary values):
// worker to handle, on the handle's control channel:
//   {"type": "ready"}                      once, first, when the writer exists
//   {"type": "credit", "bytes": n}         receipts of appends: the sum of their
//                                          "credit", sent once a megabyte has
//                                          gathered, before any answer, and
//                                          whenever the worker waits for mail
//   {"requestId": id, ...answer}           answers to requests
//   {"requestId": id, "error": text}       a request that failed, as text
// handle to worker, on the worker's command channel:
//   "append"      "hash" (32 bytes), "body" (bytes), "plaintextSize" (integer
//                 or null), "credit" (integer); no answer. A failure adds one
//                 to the append-error count and prints
//                 "PackWriterIsolate: append failed: <text>". In pack file
//                 mode the appends waiting in the inbox are written to the
//                 file together (one failed write counts each of them).
//   "get_stats"   "requestId"; answers "chunkCount", "totalPackSize",
//                 "totalChunkBytes", "appendErrors".
//   "get_idx"     "requestId"; answers "idxBytes" (finalises the writer).
//   "stream_pack" "requestId"; opens a pack stream under that id (finalises
//                 the writer) and answers "totalPackSize".
//   "read_pack"   "requestId", "streamId", "max"; answers "bytes": the next
//                 at most max bytes of that stream, empty at its end.
//   "close_pack"  "streamId"; forgets that stream; no answer.
//   "reserve"     "requestId", "hash", "length", "plaintextSize"; lays out an
//                 entry whose body the requester writes into the pack file
//                 itself (pack file mode); answers "entry", "offset" (in the
//                 file) and "path". An empty "hash" leaves the entry to be
//                 named by its commit.
//   "commit", "abort"  "entry"; settles a reserved entry; no answer. A
//                 commit of an entry reserved without its hash carries it
//                 ("hash", 32 bytes). A failure counts as an append error.
//                 get_stats counts the entries still unsettled as append
//                 errors too.
//   "pack_file"   "requestId"; finalises the writer and answers "path" and
//                 "totalPackSize" of the finished pack file (pack file mode).
//   "shutdown"    closes the command channel and ends the worker.
//   "appends_queued"  no fields; wakes a worker given an append queue (below).
//
// Appends may also come beside the command channel, through a
// PackAppendQueue the handle and the worker share: a sender pushes the
// append (the fields of "append") and posts "appends_queued" only when the
// queue was empty; the worker takes the whole queue before every message it
// reads and treats its appends as a burst of "append" messages. So an append
// pushed before a command was sent is written before that command is served,
// and a busy run costs one message per burst instead of one per body.
// Messages that are not maps, and unknown commands, are ignored. No failure
// ends the worker: the writer keeps every body appended so far.
//
// The pack is pulled by the handle a block at a time instead of pushed, so
// it never sits whole in a channel: bodies beyond the writer's memory
// threshold live in its spool file until they are read out for the upload.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "pack/pack_writer.h"
#include "runtime/worker.h"

namespace corvane {

// Appends on their way to the worker beside its command channel. Any thread.
class PackAppendQueue {
 public:
  struct Append {
    Bytes hash;
    Bytes body;
    std::optional<std::int64_t> plaintextSize;
    std::int64_t credit = 0;
  };
  // True when the queue was empty: the sender then posts "appends_queued".
  bool push(Append append) {
    std::lock_guard lock(mu_);
    appends_.push_back(std::move(append));
    return appends_.size() == 1;
  }
  std::vector<Append> takeAll() {
    std::vector<Append> out;
    std::lock_guard lock(mu_);
    out.swap(appends_);
    return out;
  }

  // Bodies the worker has written are kept here, their room and not their
  // bytes, for the senders' next bodies: a small file's body would otherwise
  // be allocated on its lane and freed on the worker, file after file. At
  // most kSpareBodies of them, kSpareBytes of room between them.
  void keepSpare(Bytes body);
  // An empty body with room for `bytes`: a kept one that holds them and is
  // at most a quarter and 512 bytes larger (so that the bodies in flight
  // hold little more room than bytes, as the window counts bytes), else a
  // new one.
  Bytes bodyFor(std::size_t bytes);
  std::size_t spareBodies();  // (tests)

  static constexpr std::size_t kSpareBodies = 64;
  static constexpr std::size_t kSpareBytes = 2u << 20;

 private:
  std::mutex mu_;
  std::vector<Append> appends_;
  std::vector<Bytes> spare_;  // guarded by mu_
  std::size_t spareBytes_ = 0;
};

// The worker's body; runs until "shutdown" or until its inbox is closed.
// `queue`, when given, is taken before every message (see above).
void runPackWriterWorker(WorkerContext& context, const PackWriterOptions& options,
                         std::shared_ptr<PackAppendQueue> queue = nullptr);

}  // namespace corvane
