#include "pipeline/streaming_pipeline_worker_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "chunking/fastcdc_engine.h"
#include "common/errors.h"
#include "pipeline/parallel_chunk_stream.h"
#include "pipeline/streaming_backup_pipeline.h"
#include "pipeline/streaming_chunk_encoder.h"
#include "runtime/pending_requests.h"

namespace corvane {
namespace {

// Raised inside the pipeline when the cancel flag is set; turned into the
// "cancelled" message, never sent as an error.
struct WorkerCancelled : std::exception {
  const char* what() const noexcept override { return "worker cancelled"; }
};

// The bound on uploads in flight. Only the pipeline thread puts; replies
// (from the command loop) end uploads; stop() releases every wait.
class UploadQueue {
 public:
  // Set from the start message, before the first upload.
  void setLimit(std::int64_t limit) {
    std::lock_guard lock(mu_);
    limit_ = limit < 1 ? 1 : limit;
  }

  // Waits until fewer than the limit are in flight, then runs `start`, which
  // sends the request and returns its id; returns without waiting for it.
  template <typename Start>
  void put(Start&& start) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || static_cast<std::int64_t>(inFlight_.size()) < limit_; });
    if (stopped_) throw WorkerCancelled();
    // Tracked before the request goes out, so an answer cannot overtake it.
    inFlight_.insert(start());
  }

  bool isUpload(std::int64_t id) {
    std::lock_guard lock(mu_);
    return inFlight_.count(id) != 0;
  }

  // An answer arrived; the first failure is kept. False when `id` is not in flight.
  bool finish(std::int64_t id, const std::optional<std::string>& error) {
    {
      std::lock_guard lock(mu_);
      if (inFlight_.erase(id) == 0) return false;
      if (error && !firstFailure_) firstFailure_ = *error;
    }
    cv_.notify_all();
    return true;
  }

  // Waits for every started upload, then raises the first failure.
  void drain() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_ || inFlight_.empty(); });
    if (stopped_) throw WorkerCancelled();
    if (firstFailure_) throw StateError(*firstFailure_);
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t limit_ = 1;
  std::set<std::int64_t> inFlight_;
  std::optional<std::string> firstFailure_;
  bool stopped_ = false;
};

struct WorkerState {
  explicit WorkerState(WorkerContext& c) : context(c) {}
  WorkerContext& context;
  // One table and one id counter for dedup questions and uploads alike;
  // uploads are also tracked by the queue, which tells the two apart.
  PendingRequests pending;
  std::atomic<bool> cancelFlag{false};
  UploadQueue uploads;

  void cancel() {
    // The flag goes first: a request registered after failAll() sees it.
    cancelFlag.store(true);
    pending.failAll(std::make_exception_ptr(WorkerCancelled()));
    uploads.stop();
  }
};

class FileHandle {
 public:
  explicit FileHandle(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw FileSystemError("Cannot open file", path, errno);
  }
  ~FileHandle() { ::close(fd_); }  // a failure to close a file only read from changes nothing
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::int64_t intOr(const Message& m, const char* key, std::int64_t fallback) {
  return integerField(m, key).value_or(fallback);
}

class Pipeline {
 public:
  Pipeline(WorkerState& state, Message start) : state_(state), start_(std::move(start)) {}
  ~Pipeline() {
    // The start message carried a copy of the data key.
    if (auto it = start_.find("keyBytes"); it != start_.end() && it->is_binary()) secureZero(it->get_binary());
  }

  void run() {
    try {
      StreamingBackupResult result = process();
      state_.uploads.drain();
      state_.context.send(doneMessage(result));
    } catch (const WorkerCancelled&) {
      state_.context.send(Message{{"cmd", "cancelled"}});
    } catch (const std::exception& e) {
      // The failure's text, a line break and its stack trace (C++ keeps none).
      state_.context.send(Message{{"cmd", "error"}, {"message", std::string(e.what()) + "\n"}});
    }
  }

 private:
  struct InOrder {
    std::string id;
    std::int64_t length;
    std::optional<std::future<Bytes>> body;  // only for a new chunk
  };
  struct Asked {
    HashedChunk chunk;
    PendingRequests::Request request;
  };
  // Dedup questions sent ahead of their answers: enough to hide the round
  // trip through the caller's thread, few enough to keep memory small.
  static constexpr std::size_t kQuestionsInFlight = 32;

  void checkCancelled() const {
    if (state_.cancelFlag.load()) throw WorkerCancelled();
  }

  StreamingBackupResult process() {
    const std::string filePath = textField(start_, "filePath").value_or("");
    const std::int64_t fileSize = intOr(start_, "fileSize", 0);
    std::optional<Bytes> key;
    if (auto it = start_.find("keyBytes"); it != start_.end()) key = bytesValue(*it);
    StreamingEncoderOptions encoderOptions;
    encoderOptions.threads = static_cast<unsigned>(std::max<std::int64_t>(0, intOr(start_, "encoderThreads", 0)));
    encoderOptions.compressor = textField(start_, "compressor").value_or("") == "zlib" ? ChunkCompressor::zlib
                                                                                       : ChunkCompressor::libdeflate;
    state_.uploads.setLimit(intOr(start_, "maxConcurrentUploads", 1));
    // A cancel kept from before the start ends the run before the file is opened.
    checkCancelled();

    FastCDCEngine engine(FastCDCConfig{intOr(start_, "chunkerMinSize", 8192), intOr(start_, "chunkerAvgSize", 65536),
                                       intOr(start_, "chunkerMaxSize", 524288)});
    // The encoder (and its encryptors) and the file live in this scope only:
    // both are released before the final message, whatever it is.
    std::optional<StreamingChunkEncoder> encoder;
    try {
      encoder.emplace(key, encoderOptions);
    } catch (...) {
      if (key) secureZero(*key);
      throw;
    }
    if (key) secureZero(*key);
    FileHandle file(filePath);
    FdChunkSource source(file.fd(), filePath);
    // Segments of 2 MiB: a few per thread keep every core scanning and hashing
    // while memory stays a few dozen MiB.
    ParallelChunkStream chunks(engine, source,
                               ParallelChunkOptions{std::max(1u, encoderOptions.threads), 2 * 1024 * 1024, 0, 4});

    StreamingBackupResult result;
    result.filePath = filePath;
    // Chunks whose dedup question is sent and whose answer is not taken yet,
    // in file order; then chunks answered, being encoded or handed over.
    std::deque<Asked> asked;
    std::deque<InOrder> window;
    // Ids in either queue that may still be handed over: a later copy of one
    // of them is asked about only once the earlier copy is settled.
    std::unordered_map<std::string, int> unsettled;
    std::int64_t bytesDone = 0;
    auto settle = [&](const std::string& id) {
      if (--unsettled[id] == 0) unsettled.erase(id);
    };
    auto retireFront = [&] {
      InOrder& next = window.front();
      if (next.body) {
        Bytes stored = next.body->get();
        const auto storedLength = static_cast<std::int64_t>(stored.size());
        settle(next.id);
        upload(next.id, std::move(stored));
        result.uploadedBytes += storedLength;
        ++result.newChunkCount;
      }
      bytesDone += next.length;
      state_.context.send(Message{{"cmd", "progress"}, {"bytesProcessed", bytesDone}, {"totalBytes", fileSize}});
      window.pop_front();
    };
    auto frontReady = [&] {
      const InOrder& f = window.front();
      return !f.body || f.body->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    // Takes the oldest answer: a stored chunk is done, a new one goes to the encoder.
    auto answerFront = [&] {
      Asked& front = asked.front();
      const bool exists = answerOf(front.request);
      InOrder entry{std::move(front.chunk.id), front.chunk.chunk.length, std::nullopt};
      if (exists) {
        result.dedupSavedBytes += entry.length;
        ++result.dedupedChunkCount;
        settle(entry.id);
      } else {
        entry.body = encoder->submit(std::move(front.chunk.chunk));
      }
      asked.pop_front();
      window.push_back(std::move(entry));
      // Hand over finished chunks in file order; wait for the oldest only
      // when the encoder's window is full.
      while (!window.empty() && (window.size() >= encoder->window() || frontReady())) retireFront();
    };
    auto answerReady = [&] {
      return asked.front().request.reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };

    while (std::optional<HashedChunk> chunk = chunks.next()) {
      checkCancelled();
      result.chunkHashes.push_back(chunk->id);
      // The single-threaded pipeline asks about a chunk only after every
      // earlier chunk was offered for upload. Asking ahead is the same for any
      // store, except when an earlier copy of this very chunk is still
      // unanswered or not handed over: settle that one first, so the store
      // can know it.
      while (unsettled.count(chunk->id) != 0) {
        if (!asked.empty()) {
          answerFront();
        } else if (!window.empty()) {
          retireFront();
        } else {
          throw StateError("StreamingPipelineWorker: chunk " + chunk->id + " is marked unsettled with nothing in flight");
        }
      }
      ++unsettled[chunk->id];
      asked.push_back(Asked{std::move(*chunk), ask(result.chunkHashes.back())});
      // Questions stay in flight while the caller answers them; take the
      // answers that have come, and wait only when too many are out.
      while (!asked.empty() && (asked.size() >= kQuestionsInFlight || answerReady())) answerFront();
    }
    while (!asked.empty()) answerFront();
    while (!window.empty()) retireFront();
    result.originalSize = fileSize;
    result.chunkCount = static_cast<std::int64_t>(result.chunkHashes.size());
    return result;
  }

  // Sends the dedup question for a chunk; the answer is taken with answerOf().
  PendingRequests::Request ask(const std::string& id) {
    checkCancelled();
    PendingRequests::Request request = state_.pending.add();
    // A cancel between the check and add() has already failed the table.
    if (state_.cancelFlag.load()) {
      state_.pending.fail(request.id, std::make_exception_ptr(WorkerCancelled()));
      throw WorkerCancelled();
    }
    state_.context.send(Message{{"cmd", "dedup_request"}, {"requestId", request.id}, {"hash", id}});
    return request;
  }

  // Waits for the answer; raises the caller's failure or the cancellation.
  static bool answerOf(PendingRequests::Request& request) {
    const Message answer = request.reply.get();
    const auto exists = answer.find("exists");
    return exists != answer.end() && exists->is_boolean() && exists->get<bool>();
  }

  void upload(const std::string& id, Bytes stored) {
    checkCancelled();
    state_.uploads.put([&] {
      PendingRequests::Request request = state_.pending.add();
      state_.context.send(Message{{"cmd", "upload_request"},
                                  {"requestId", request.id},
                                  {"hash", id},
                                  {"bytes", binaryValue(std::move(stored))}});
      return request.id;
    });
  }

  static Message doneMessage(const StreamingBackupResult& r) {
    return Message{{"cmd", "done"},
                   {"filePath", r.filePath},
                   {"chunkHashes", r.chunkHashes},
                   {"originalSize", r.originalSize},
                   {"uploadedBytes", r.uploadedBytes},
                   {"dedupSavedBytes", r.dedupSavedBytes},
                   {"chunkCount", r.chunkCount},
                   {"newChunkCount", r.newChunkCount},
                   {"dedupedChunkCount", r.dedupedChunkCount}};
  }

  WorkerState& state_;
  Message start_;
};

}  // namespace

void runStreamingPipelineWorker(WorkerContext& context) {
  WorkerState state(context);
  std::thread pipeline;
  context.send(Message{{"type", "ready"}});
  while (std::optional<Message> message = context.inbox().receive()) {
    const std::string kind = messageKind(*message);
    if (kind == "start") {
      if (pipeline.joinable()) continue;  // one file per worker
      pipeline = std::thread([&state, start = std::move(*message)]() mutable { Pipeline(state, std::move(start)).run(); });
    } else if (kind == "dedup_reply") {
      const auto id = integerField(*message, "requestId");
      if (id && !state.uploads.isUpload(*id)) state.pending.settle(*message);
    } else if (kind == "upload_reply") {
      const auto id = integerField(*message, "requestId");
      if (!id || !state.uploads.isUpload(*id)) continue;
      state.pending.settle(*message);
      const auto error = message->find("error");
      std::optional<std::string> failure;
      if (error != message->end() && !error->is_null()) failure = error->is_string() ? error->get<std::string>() : error->dump();
      state.uploads.finish(*id, failure);
    } else if (kind == "cancel") {
      state.cancel();
    }
  }
  // The starter closed the channel: stop whatever the pipeline waits for.
  state.cancel();
  if (pipeline.joinable()) pipeline.join();
}

}  // namespace corvane
