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
#include "common/visible_text.h"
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

// Runs upload callbacks on up to `threads` helper threads, each taking the
// worker's upload requests straight from their own channel, and answers the
// worker. The worker keeps at most that many uploads outstanding, so no
// request ever waits here for a thread.
class UploadRunner {
 public:
  using Upload = std::function<void(const std::string&, Bytes)>;

  UploadRunner(const Upload& upload, std::shared_ptr<MessagePort> worker, int threads,
               std::shared_ptr<MessagePort> requests)
      : upload_(upload), requests_(std::move(requests)), worker_(std::move(worker)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~UploadRunner() { stop(); }

  // Drops the requests not started and waits for the running callbacks.
  void stop() {
    requests_->close();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void run() {
    while (std::optional<Message> request = requests_->receive()) {
      const auto id = integerField(*request, "requestId");
      const auto bytes = request->find("bytes");
      if (!id || bytes == request->end() || !bytes->is_binary()) continue;
      Message reply{{"cmd", "upload_reply"}, {"requestId", *id}};
      try {
        upload_(textField(*request, "hash").value_or(""), std::move(bytes->get_binary()));
      } catch (const std::exception& e) {
        reply["error"] = e.what();
      } catch (...) {
        reply["error"] = "unknown error";
      }
      worker_->send(std::move(reply));
    }
  }

  const Upload& upload_;
  std::shared_ptr<MessagePort> requests_;
  std::shared_ptr<MessagePort> worker_;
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
  auto uploadRequests = std::make_shared<MessagePort>();
  std::unique_ptr<Worker> worker = Worker::spawn(
      [uploadRequests](WorkerContext& context) { runStreamingPipelineWorker(context, uploadRequests); }, messages,
      WorkerOptions{"", messages, messages});

  CancelRelay relay;
  CancellationRegistration cancelRegistration;
  if (request.cancelSignal) cancelRegistration = request.cancelSignal->whenCancelled([&relay] { relay.request(); });
  // Bound to the same channel the worker sends its upload requests to.
  UploadRunner uploads(request.upload, worker->commandChannel(), request.maxConcurrentUploads, uploadRequests);

  Outcome outcome;
  bool storeFailed = false;  // a chunkExists call has raised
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
      const auto hashes = message->find("hashes");
      if (!id || hashes == message->end() || !hashes->is_array()) continue;
      // One question covers a run of chunks: each is asked about in turn,
      // in file order. The worker sends questions ahead of their answers;
      // once the run is cancelled, or the store has failed an answer, it
      // awaits none of them (it stops at that failure), and the store is
      // asked no more, not even about the rest of a question.
      if (storeFailed) continue;
      Message reply{{"cmd", "dedup_reply"}, {"requestId", *id}};
      Message answers = Message::array();
      bool cancelled = false;
      for (const auto& hash : *hashes) {
        if (relay.requested()) {
          cancelled = true;
          break;
        }
        try {
          answers.push_back(request.chunkExists(hash.is_string() ? hash.get<std::string>() : std::string()));
        } catch (const std::exception& e) {
          reply["error"] = e.what();
          storeFailed = true;
          break;
        } catch (...) {
          reply["error"] = "unknown error";
          storeFailed = true;
          break;
        }
      }
      if (cancelled) continue;
      if (!reply.contains("error")) reply["exists"] = std::move(answers);
      worker->send(std::move(reply));
    } else if (kind == "progress") {
      if (!request.progress) continue;
      // Progress points come several to a message, one per chunk.
      const auto points = message->find("bytesProcessed");
      if (points == message->end() || !points->is_array()) continue;
      const std::int64_t total = intField(*message, "totalBytes");
      for (const auto& point : *points) {
        try {
          request.progress(point.is_number_integer() ? point.get<std::int64_t>() : 0, total);
        } catch (const std::exception& e) {
          std::cerr << "StreamingPipelineWorker: progress callback failed: " << oneLineText(e.what()) << "\n";
        }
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
