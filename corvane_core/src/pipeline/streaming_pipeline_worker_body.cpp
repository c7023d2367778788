#include "pipeline/streaming_pipeline_worker_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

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
  Pipeline(WorkerState& state, Message start, std::shared_ptr<MessagePort> uploads)
      : state_(state), start_(std::move(start)), uploadPort_(std::move(uploads)) {}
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
  // One dedup question: the ids of a run of chunks, answered in one reply.
  struct Question {
    std::vector<HashedChunk> chunks;
    PendingRequests::Request request;
  };
  // Dedup questions sent ahead of their answers. A question covers the
  // chunks the stream has ready (about one 2 MiB read segment), so a couple
  // in flight hide the round trip through the caller's thread while the
  // segments they hold stay few.
  static constexpr std::size_t kQuestionsInFlight = 3;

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
    // The pipeline holds the segments of the questions in flight and of the
    // encoder's window (eight chunks per thread: about one segment each).
    const unsigned streamThreads = std::max(1u, encoderOptions.threads);
    ParallelChunkStream chunks(
        engine, source,
        ParallelChunkOptions{streamThreads, 2 * 1024 * 1024, 0, 4, kQuestionsInFlight + 1 + 2 * std::size_t{streamThreads}});

    StreamingBackupResult result;
    result.filePath = filePath;
    // Questions sent and not answered yet, in file order; the chunks for the
    // next question; then chunks answered, being encoded or handed over.
    std::deque<Question> asked;
    std::vector<HashedChunk> gathering;
    std::deque<InOrder> window;
    // Ids asked about or handed over only in part: a later copy of one of
    // them is asked about only once the earlier copy is settled.
    std::unordered_map<std::string, int> unsettled;
    std::int64_t bytesDone = 0;
    // Progress points not sent yet: they go in one message with the next
    // question (and at the end), not one message per chunk.
    std::vector<std::int64_t> progress;
    auto flushProgress = [&] {
      if (progress.empty()) return;
      state_.context.send(
          Message{{"cmd", "progress"}, {"bytesProcessed", std::move(progress)}, {"totalBytes", fileSize}});
      progress.clear();
    };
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
      progress.push_back(bytesDone);
      window.pop_front();
    };
    auto frontReady = [&] {
      const InOrder& f = window.front();
      return !f.body || f.body->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    // Hands over finished chunks in file order; waits for the oldest only
    // while the encoder's window is full.
    auto retireReady = [&] {
      while (!window.empty() && (window.size() >= encoder->window() || frontReady())) retireFront();
    };
    // Takes the oldest answer: stored chunks are done, new ones go to the encoder.
    auto answerFront = [&] {
      Question question = std::move(asked.front());
      asked.pop_front();
      const std::vector<bool> exists = answersOf(question.request, question.chunks.size());
      for (std::size_t i = 0; i < question.chunks.size(); ++i) {
        Chunk& chunk = question.chunks[i].chunk;
        InOrder entry{std::move(question.chunks[i].id), chunk.length, std::nullopt};
        if (exists[i]) {
          result.dedupSavedBytes += entry.length;
          ++result.dedupedChunkCount;
          settle(entry.id);
        } else {
          entry.body = encoder->submit(std::move(chunk));
        }
        window.push_back(std::move(entry));
        // Only wait here when the window is full: the rest of the answer
        // keeps the pool busy meanwhile.
        while (window.size() > encoder->window()) retireFront();
      }
      retireReady();
    };
    auto answerReady = [&] {
      return asked.front().request.reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    auto sendQuestion = [&] {
      if (gathering.empty()) return;
      flushProgress();
      std::vector<std::string> ids;
      ids.reserve(gathering.size());
      for (const HashedChunk& c : gathering) {
        ids.push_back(c.id);
        ++unsettled[c.id];
      }
      asked.push_back(Question{std::move(gathering), ask(std::move(ids))});
      gathering = {};
    };

    for (std::vector<HashedChunk> batch = chunks.nextBatch(); !batch.empty(); batch = chunks.nextBatch()) {
      checkCancelled();
      for (HashedChunk& chunk : batch) {
        result.chunkHashes.push_back(chunk.id);
        // The single-threaded pipeline asks about a chunk only after every
        // earlier chunk was offered for upload. Asking ahead is the same for
        // any store, except when an earlier copy of this very chunk is still
        // unanswered or not handed over (in this question or an earlier
        // one): settle that one first, so the store can know it.
        const bool inQuestion = std::any_of(gathering.begin(), gathering.end(),
                                            [&](const HashedChunk& c) { return c.id == chunk.id; });
        if (inQuestion || unsettled.count(chunk.id) != 0) {
          sendQuestion();
          while (unsettled.count(chunk.id) != 0) {
            if (!asked.empty()) {
              answerFront();
            } else if (!window.empty()) {
              retireFront();
            } else {
              throw StateError("StreamingPipelineWorker: chunk " + chunk.id +
                               " is marked unsettled with nothing in flight");
            }
          }
        }
        gathering.push_back(std::move(chunk));
      }
      sendQuestion();
      // Questions stay in flight while the caller answers them; take the
      // answers that have come, and wait only when too many are out.
      while (!asked.empty() && (asked.size() >= kQuestionsInFlight || answerReady())) answerFront();
      retireReady();
    }
    while (!asked.empty()) answerFront();
    while (!window.empty()) retireFront();
    flushProgress();
    result.originalSize = fileSize;
    result.chunkCount = static_cast<std::int64_t>(result.chunkHashes.size());
    return result;
  }

  // Sends the dedup question for a run of chunks; the answers are taken with answersOf().
  PendingRequests::Request ask(std::vector<std::string> ids) {
    checkCancelled();
    PendingRequests::Request request = state_.pending.add();
    // A cancel between the check and add() has already failed the table.
    if (state_.cancelFlag.load()) {
      state_.pending.fail(request.id, std::make_exception_ptr(WorkerCancelled()));
      throw WorkerCancelled();
    }
    state_.context.send(Message{{"cmd", "dedup_request"}, {"requestId", request.id}, {"hashes", std::move(ids)}});
    return request;
  }

  // Waits for the answers, one per chunk asked about; raises the caller's
  // failure or the cancellation.
  static std::vector<bool> answersOf(PendingRequests::Request& request, std::size_t count) {
    const Message answer = request.reply.get();
    const auto exists = answer.find("exists");
    if (exists == answer.end() || !exists->is_array() || exists->size() != count) {
      throw StateError("StreamingPipelineWorker: a dedup answer does not answer every chunk asked about");
    }
    std::vector<bool> out;
    out.reserve(count);
    for (const auto& e : *exists) out.push_back(e.is_boolean() && e.get<bool>());
    return out;
  }

  void upload(const std::string& id, Bytes stored) {
    checkCancelled();
    state_.uploads.put([&] {
      PendingRequests::Request request = state_.pending.add();
      // Straight to the threads that run the upload callback: the caller's
      // own thread, busy answering dedup questions, never carries a body.
      uploadPort_->send(Message{{"cmd", "upload_request"},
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
  std::shared_ptr<MessagePort> uploadPort_;
};

}  // namespace

void runStreamingPipelineWorker(WorkerContext& context, std::shared_ptr<MessagePort> uploads) {
  WorkerState state(context);
  std::thread pipeline;
  context.send(Message{{"type", "ready"}});
  while (std::optional<Message> message = context.inbox().receive()) {
    const std::string kind = messageKind(*message);
    if (kind == "start") {
      if (pipeline.joinable()) continue;  // one file per worker
      pipeline = std::thread([&state, &uploads, start = std::move(*message)]() mutable {
        Pipeline(state, std::move(start), uploads).run();
      });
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
