#include "pipeline/streaming_pipeline_worker.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "common/errors.h"
#include "pipeline/streaming_pipeline_worker_body.h"
#include "runtime/worker.h"

namespace corvane {
namespace {

// Passes the run's cancellation to the worker. A cancel that comes before
// the worker is ready is kept and sent together with "start" (ahead of it,
// so the worker never opens the file).
class CancelRelay {
 public:
  void request() {
    std::lock_guard lock(mu_);
    requested_ = true;
    if (channel_) channel_->send(Message{{"cmd", "cancel"}});
  }
  void ready(const std::shared_ptr<MessagePort>& channel, Message start) {
    std::lock_guard lock(mu_);
    channel_ = channel;
    if (requested_) channel_->send(Message{{"cmd", "cancel"}});
    channel_->send(std::move(start));
  }
  bool requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  std::mutex mu_;
  bool requested_ = false;
  std::shared_ptr<MessagePort> channel_;
};

// Runs upload callbacks on up to `threads` helper threads and answers the
// worker. The worker keeps at most that many uploads outstanding, so no
// request ever waits here for a thread.
class UploadRunner {
 public:
  using Upload = std::function<void(const std::string&, Bytes)>;

  UploadRunner(const Upload& upload, std::shared_ptr<MessagePort> worker, int threads)
      : upload_(upload), worker_(std::move(worker)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~UploadRunner() { stop(); }

  void submit(std::int64_t requestId, std::string hash, Bytes bytes) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(Job{requestId, std::move(hash), std::move(bytes)});
    }
    cv_.notify_one();
  }

  // Drops the jobs not started and waits for the running callbacks.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      jobs_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  struct Job {
    std::int64_t requestId;
    std::string hash;
    Bytes bytes;
  };

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      Message reply{{"cmd", "upload_reply"}, {"requestId", job.requestId}};
      try {
        upload_(job.hash, std::move(job.bytes));
      } catch (const std::exception& e) {
        reply["error"] = e.what();
      } catch (...) {
        reply["error"] = "unknown error";
      }
      worker_->send(std::move(reply));
    }
  }

  const Upload& upload_;
  std::shared_ptr<MessagePort> worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::int64_t intField(const Message& m, const char* key) { return integerField(m, key).value_or(0); }

StreamingBackupResult resultFrom(const Message& m) {
  StreamingBackupResult r;
  r.filePath = textField(m, "filePath").value_or("");
  if (auto it = m.find("chunkHashes"); it != m.end() && it->is_array()) {
    for (const auto& h : *it) {
      if (h.is_string()) r.chunkHashes.push_back(h.get<std::string>());
    }
  }
  r.originalSize = intField(m, "originalSize");
  r.uploadedBytes = intField(m, "uploadedBytes");
  r.dedupSavedBytes = intField(m, "dedupSavedBytes");
  r.chunkCount = intField(m, "chunkCount");
  r.newChunkCount = intField(m, "newChunkCount");
  r.dedupedChunkCount = intField(m, "dedupedChunkCount");
  return r;
}

using Outcome = std::variant<std::monostate, StreamingBackupResult, std::exception_ptr>;

}  // namespace

StreamingBackupResult processStreamIsolated(StreamingWorkerRequest request) {
  if (!request.chunkExists) throw InvalidArgumentError("chunkExists", "Must not be null");
  if (!request.upload) throw InvalidArgumentError("upload", "Must not be null");
  if (request.maxConcurrentUploads < 1) {
    throw InvalidArgumentError("maxConcurrentUploads", "must be >= 1", std::to_string(request.maxConcurrentUploads));
  }

  // Messages, uncaught errors and the exit notice all arrive on one channel;
  // the notices are told apart by their shape.
  auto messages = std::make_shared<MessagePort>();
  std::unique_ptr<Worker> worker =
      Worker::spawn(runStreamingPipelineWorker, messages, WorkerOptions{"", messages, messages});

  CancelRelay relay;
  CancellationRegistration cancelRegistration;
  if (request.cancelSignal) cancelRegistration = request.cancelSignal->whenCancelled([&relay] { relay.request(); });
  UploadRunner uploads(request.upload, worker->commandChannel(), request.maxConcurrentUploads);

  Outcome outcome;
  while (std::holds_alternative<std::monostate>(outcome)) {
    std::optional<Message> message = messages->receive();
    if (!message) break;
    if (isWorkerExitNotice(*message)) {
      outcome = std::make_exception_ptr(StateError("backup pipeline isolate exited before producing a result"));
      continue;
    }
    if (isWorkerErrorNotice(*message)) {
      outcome =
          std::make_exception_ptr(StateError("backup pipeline isolate failed: " + workerErrorText(*message)));
      continue;
    }
    const std::string kind = messageKind(*message);
    if (kind == "ready") {
      Message start{{"cmd", "start"},
                    {"filePath", request.filePath},
                    {"fileSize", request.fileSize},
                    {"keyBytes", request.keyBytes ? binaryValue(*request.keyBytes) : Message()},
                    {"chunkerMinSize", 8192},
                    {"chunkerAvgSize", 65536},
                    {"chunkerMaxSize", 524288},
                    {"maxConcurrentUploads", request.maxConcurrentUploads},
                    {"encoderThreads", request.encoder.threads},
                    {"compressor", request.encoder.compressor == ChunkCompressor::zlib ? "zlib" : "libdeflate"}};
      relay.ready(worker->commandChannel(), std::move(start));
    } else if (kind == "dedup_request") {
      const auto id = integerField(*message, "requestId");
      if (!id) continue;
      // The worker sends questions ahead of its answers; once the run is
      // cancelled it awaits none of them, and the store is asked no more.
      if (relay.requested()) continue;
      Message reply{{"cmd", "dedup_reply"}, {"requestId", *id}};
      try {
        reply["exists"] = request.chunkExists(textField(*message, "hash").value_or(""));
      } catch (const std::exception& e) {
        reply["error"] = e.what();
      } catch (...) {
        reply["error"] = "unknown error";
      }
      worker->send(std::move(reply));
    } else if (kind == "upload_request") {
      const auto id = integerField(*message, "requestId");
      const auto bytes = message->find("bytes");
      if (!id || bytes == message->end() || !bytes->is_binary()) continue;
      uploads.submit(*id, textField(*message, "hash").value_or(""), std::move(bytes->get_binary()));
    } else if (kind == "progress") {
      if (!request.progress) continue;
      try {
        request.progress(intField(*message, "bytesProcessed"), intField(*message, "totalBytes"));
      } catch (const std::exception& e) {
        std::cerr << "StreamingPipelineWorker: progress callback failed: " << e.what() << "\n";
      }
    } else if (kind == "done") {
      outcome = resultFrom(*message);
    } else if (kind == "error") {
      outcome = std::make_exception_ptr(StateError(textField(*message, "message").value_or("isolate error")));
    } else if (kind == "cancelled") {
      outcome = std::make_exception_ptr(BackupCancelledException());
    }
  }

  cancelRegistration.reset();
  if (request.keyBytes) secureZero(*request.keyBytes);
  messages->close();
  worker->kill();
  uploads.stop();
  if (auto* failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
  if (auto* result = std::get_if<StreamingBackupResult>(&outcome)) return std::move(*result);
  throw StateError("backup pipeline isolate exited before producing a result");
}

}  // namespace corvane
