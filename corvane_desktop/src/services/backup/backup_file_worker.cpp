#include "services/backup/backup_file_worker.h"

#include <iostream>
#include <thread>
#include <stdexcept>

#include "common/errors.h"
#include "common/visible_text.h"
#include "encryption/aes_gcm_encryptor.h"
#include "services/backup/file_body_writer.h"
#include "services/backup/file_content_reader.h"

namespace corvane {

namespace {

constexpr auto kShutdownGrace = std::chrono::milliseconds(50);
// How long a side polls for the other's answer before it sleeps. A file
// request is a quick exchange (the hash of a small file takes microseconds),
// and putting a thread to sleep and waking it again costs more than that.
constexpr auto kAnswerSpin = std::chrono::microseconds(50);

// The next message of `channel`, polled for a short while before waiting.
std::optional<Message> receiveSoon(MessagePort& channel) {
  const auto until = std::chrono::steady_clock::now() + kAnswerSpin;
  do {
    if (std::optional<Message> message = channel.tryReceive()) return message;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < until);
  return channel.receive();
}
// Plaintext size past which the worker renews its encryptor (renewEncryptor).
constexpr std::size_t kEncryptorRenewBytes = 1u << 20;

// The worker side: its command loop and per-file processing.
class FileWorkerLoop {
 public:
  FileWorkerLoop(WorkerContext& context, BackupFileWorkerBootstrap& bootstrap) : context_(context) {
    if (bootstrap.key) {
      try {
        encryptor_ = createAesGcmEncryptor(*bootstrap.key);
        // Bodies written into the pack file are encrypted a piece at a time
        // under the same key.
        key_ = *bootstrap.key;
      } catch (const std::exception& e) {
        encryptorError_ = std::string("BackupFileWorker: failed to construct encryptor: ") + e.what();
        std::cerr << oneLineText(*encryptorError_) << "\n";
      }
      secureZero(*bootstrap.key);
      bootstrap.key.reset();
    }
  }
  ~FileWorkerLoop() {
    if (key_) secureZero(*key_);
  }
  FileWorkerLoop(const FileWorkerLoop&) = delete;
  FileWorkerLoop& operator=(const FileWorkerLoop&) = delete;

  void run() {
    context_.send(Message{{"type", "ready"}});
    while (std::optional<Message> message = next()) {
      const std::string type = textField(*message, "type").value_or("");
      if (type == "shutdown") return;
      if (type == "cancel") {
        cancelled_ = true;
      } else if (type == "process") {
        if (!process(*message)) return;
      }
    }
  }

 private:
  std::optional<Message> next() {
    if (!deferred_.empty()) {
      Message m = std::move(deferred_.front());
      deferred_.pop_front();
      return m;
    }
    return receiveSoon(context_.inbox());
  }

  // False when the worker must end (shut down while waiting for a decision).
  bool process(const Message& request) {
    const std::optional<std::int64_t> id = integerField(request, "id");
    if (!id) return true;
    if (cancelled_) {
      context_.send(Message{{"type", "cancelled"}, {"id", *id}});
      return true;
    }
    const std::string path = textField(request, "path").value_or("");
    const std::int64_t size = integerField(request, "size").value_or(0);
    const auto hashFirst = request.find("hashFirst");
    const bool askFirst = hashFirst != request.end() && hashFirst->is_boolean() && hashFirst->get<bool>();
    try {
      if (encryptorError_) throw std::runtime_error(*encryptorError_);
      FileContent content;
      if (askFirst) {
        // A large file is only hashed at first: when the runner already holds
        // its chunk, it never sits whole in memory. When the body is wanted
        // it is read again, and the id is the hash of that second reading,
        // so a file that changed in between is stored as it is then.
        const bool large = size > kWholeReadLimit;
        std::string hash;
        std::int64_t length = 0;
        if (large) {
          hash = hashFileInPieces(path, {}, &length);
        } else {
          content = readAndHashFile(path, size);
          hash = content.hashHex;
          length = static_cast<std::int64_t>(content.bytes.size());
        }
        context_.send(
            Message{{"type", "hashed"}, {"id", *id}, {"hash", hash}, {"size", size}, {"length", length}});
        std::optional<Decision> decision = awaitDecision(*id);
        if (!decision) return false;
        if (!decision->store) {
          context_.send(Message{{"type", "skipped"}, {"id", *id}, {"hash", std::move(hash)}, {"size", size}});
          return true;
        }
        if (decision->target) {
          // Straight into the pack file: a large file is read again a piece
          // at a time and must still be what was hashed.
          const std::optional<ByteSpan> key = key_ ? std::optional<ByteSpan>(ByteSpan(*key_)) : std::nullopt;
          if (large) {
            writeBodyFromFile(path, length, hash, key, *decision->target);
          } else {
            writeBodyFromMemory(content.bytes, key, *decision->target);
          }
          context_.send(Message{{"type", "placed"},
                                {"id", *id},
                                {"hash", std::move(hash)},
                                {"size", size},
                                {"length", storedBodyLength(length, key.has_value())}});
          return true;
        }
        if (large) content = readAndHashFile(path, size);
      } else {
        content = readAndHashFile(path, size);
      }
      const auto plaintextLength = static_cast<std::int64_t>(content.bytes.size());
      Bytes payload;
      if (encryptor_) {
        payload = encryptor_->encrypt(content.bytes);
        // Release the plaintext before the payload leaves: a large file is
        // then held once, not twice, while it waits in the channel.
        const std::size_t plaintextSize = content.bytes.size();
        Bytes().swap(content.bytes);
        if (plaintextSize > kEncryptorRenewBytes) renewEncryptor();
      } else {
        payload = std::move(content.bytes);
      }
      context_.send(Message{{"type", "reply"},
                            {"id", *id},
                            {"hash", std::move(content.hashHex)},
                            {"size", size},
                            {"length", plaintextLength},
                            {"payload", binaryValue(std::move(payload))}});
    } catch (const std::exception& e) {
      // No stack trace crosses: C++ keeps none.
      context_.send(Message{{"type", "error"}, {"id", *id}, {"message", e.what()}});
    }
    return true;
  }

  // An encryptor may keep working buffers as large as the largest message it
  // has seen; after a large file the worker starts a fresh one from the same
  // key, so one large file does not pin that memory for the rest of the run.
  void renewEncryptor() {
    Bytes key = encryptor_->keyBytes();
    encryptor_->dispose();
    encryptor_.reset();
    try {
      encryptor_ = createAesGcmEncryptor(key);
    } catch (const std::exception& e) {
      encryptorError_ = std::string("BackupFileWorker: failed to construct encryptor: ") + e.what();
      std::cerr << oneLineText(*encryptorError_) << "\n";
    }
    secureZero(key);
  }

  struct Decision {
    bool store = false;
    std::optional<PackFileTarget> target;  // where to write the body, if not back
  };

  // The runner's answer to "hashed": store (back, or into the pack file) or
  // skip; nothing when the worker was shut down meanwhile. Other requests
  // wait their turn.
  std::optional<Decision> awaitDecision(std::int64_t id) {
    for (;;) {
      std::optional<Message> message = receiveSoon(context_.inbox());
      if (!message) return std::nullopt;
      const std::string type = textField(*message, "type").value_or("");
      if (type == "shutdown") return std::nullopt;
      if (type == "cancel") {
        cancelled_ = true;  // the file in hand is finished normally
        continue;
      }
      if ((type == "store" || type == "skip") && integerField(*message, "id") == id) {
        Decision decision{type == "store", std::nullopt};
        const std::optional<std::string> target = textField(*message, "path");
        const std::optional<std::int64_t> offset = integerField(*message, "offset");
        if (decision.store && target && offset && *offset >= 0) {
          decision.target = PackFileTarget{*target, static_cast<std::uint64_t>(*offset)};
        }
        return decision;
      }
      if (type == "process") deferred_.push_back(std::move(*message));
    }
  }

  WorkerContext& context_;
  std::unique_ptr<AesGcmEncryptor> encryptor_;
  std::optional<Bytes> key_;
  std::optional<std::string> encryptorError_;
  bool cancelled_ = false;
  std::deque<Message> deferred_;
};

}  // namespace

void backupFileWorkerEntry(WorkerContext& context, BackupFileWorkerBootstrap& bootstrap) {
  FileWorkerLoop(context, bootstrap).run();
}

std::unique_ptr<BackupFileWorker> BackupFileWorker::spawn(std::optional<ByteSpan> key) {
  return spawnWithBody(key, backupFileWorkerEntry);
}

std::unique_ptr<BackupFileWorker> BackupFileWorker::spawnWithBody(std::optional<ByteSpan> key, Body body) {
  auto replies = std::make_shared<MessagePort>();
  // The bootstrap is moved into the worker's closure: the worker owns its key copy.
  BackupFileWorkerBootstrap bootstrap;
  if (key) bootstrap.key = Bytes(key->begin(), key->end());
  const bool hasKey = key.has_value();
  std::unique_ptr<Worker> worker = Worker::spawn(
      [body = std::move(body), bootstrap = std::move(bootstrap)](WorkerContext& c) mutable { body(c, bootstrap); },
      replies, WorkerOptions{"backup-file-worker", replies, replies});

  std::deque<Message> heldBack;
  for (;;) {
    std::optional<Message> message = replies->receive();
    if (!message || isWorkerExitNotice(*message) || isWorkerErrorNotice(*message)) {
      const std::string why = message ? workerErrorText(*message) : std::string();
      worker->kill();
      replies->close();
      throw StateError("BackupFileWorker failed to start" + (why.empty() ? std::string() : ": " + why));
    }
    if (textField(*message, "type") == "ready") break;
    heldBack.push_back(std::move(*message));
  }
  return std::unique_ptr<BackupFileWorker>(
      new BackupFileWorker(std::move(worker), std::move(replies), hasKey, std::move(heldBack)));
}

BackupFileWorker::BackupFileWorker(std::unique_ptr<Worker> worker, std::shared_ptr<MessagePort> replies,
                                   bool hasKey, std::deque<Message> heldBack)
    : worker_(std::move(worker)), replies_(std::move(replies)), hasKey_(hasKey), heldBack_(std::move(heldBack)) {}

BackupFileWorker::~BackupFileWorker() { shutdown(); }

std::optional<Message> BackupFileWorker::nextReply() {
  if (!heldBack_.empty()) {
    Message m = std::move(heldBack_.front());
    heldBack_.pop_front();
    return m;
  }
  return receiveSoon(*replies_);
}

BackupFileWorkResult BackupFileWorker::processFile(const std::string& path, std::int64_t size,
                                                   const WantBody& wantBody, const PlaceBody& placeBody) {
  if (shutDown_.load()) throw StateError("BackupFileWorker is already shut down");
  if (cancelled_.load()) throw BackupFileWorkerCancelled();
  std::lock_guard lock(requestMu_);
  if (exited_.load()) throw StateError("BackupFileWorker has exited");
  const std::int64_t id = counter_.fetch_add(1);
  const bool hashFirst = static_cast<bool>(wantBody);
  Message request{{"type", "process"}, {"id", id}, {"path", path}, {"size", size}};
  if (hashFirst) request["hashFirst"] = true;
  if (!worker_->send(std::move(request))) throw BackupFileWorkerCancelled();

  std::optional<std::int64_t> hashedLength;
  for (;;) {
    std::optional<Message> message = nextReply();
    // The reply channel closes only at shutdown: the request is abandoned.
    if (!message) throw BackupFileWorkerCancelled();
    if (isWorkerExitNotice(*message) || isWorkerErrorNotice(*message)) {
      // The worker ending because it was shut down abandons the request.
      if (shutDown_.load()) throw BackupFileWorkerCancelled();
      exited_ = true;
      throw StateError("BackupFileWorker has exited");
    }
    if (!message->is_object() || integerField(*message, "id") != id) continue;
    const std::string type = textField(*message, "type").value_or("");
    if (type == "reply") {
      BackupFileWorkResult result;
      result.hash = textField(*message, "hash").value_or("");
      result.size = size;
      result.length = integerField(*message, "length");
      auto payload = message->find("payload");
      if (payload != message->end() && payload->is_binary()) {
        // Moved out of the message, not copied.
        result.payload = std::move(static_cast<Bytes&>(payload->get_binary()));
      } else {
        result.payload = Bytes();
      }
      return result;
    }
    if (type == "hashed") {
      hashedLength = integerField(*message, "length");
      const std::string hash = textField(*message, "hash").value_or("");
      bool store = true;
      std::optional<PackFileTarget> target;
      std::exception_ptr decisionError;
      try {
        store = wantBody(hash);
        if (store && placeBody) {
          const std::int64_t length = integerField(*message, "length").value_or(size);
          target = placeBody(hash, storedBodyLength(length, hasKey_));
        }
      } catch (...) {
        decisionError = std::current_exception();
        store = false;
      }
      Message answer{{"type", store ? "store" : "skip"}, {"id", id}};
      if (target) {
        answer["path"] = target->path;
        answer["offset"] = static_cast<std::int64_t>(target->offset);
      }
      worker_->send(std::move(answer));
      if (decisionError) std::rethrow_exception(decisionError);
      continue;
    }
    if (type == "placed") {
      BackupFileWorkResult result{textField(*message, "hash").value_or(""), std::nullopt, size, std::nullopt,
                                  hashedLength};
      result.placedLength = integerField(*message, "length").value_or(0);
      return result;
    }
    if (type == "skipped") {
      return BackupFileWorkResult{textField(*message, "hash").value_or(""), std::nullopt, size, std::nullopt,
                                  hashedLength};
    }
    if (type == "cancelled") throw BackupFileWorkerCancelled();
    if (type == "error") throw std::runtime_error(textField(*message, "message").value_or("worker error"));
  }
}

void BackupFileWorker::cancel() {
  if (cancelled_.exchange(true)) return;
  worker_->send(Message{{"type", "cancel"}});
}

void BackupFileWorker::shutdown() {
  std::lock_guard lock(shutdownMu_);
  if (shutDown_.exchange(true)) return;
  try {
    worker_->shutdown(Message{{"type", "shutdown"}}, kShutdownGrace);
  } catch (const std::exception& e) {
    std::cerr << "BackupFileWorker: shutdown failed: " << oneLineText(e.what()) << "\n";
  }
  replies_->close();
}

}  // namespace corvane
