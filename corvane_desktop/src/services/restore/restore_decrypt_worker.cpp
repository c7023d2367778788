/*
 * Runs AES-GCM decryption of restore blobs on a thread of its own and gives each result back
 * through a future. RestoreDecryptWorker::spawn() starts the body, waits for "ready" and then
 * starts a listener thread. decrypt() files a promise in pending_ under a new id and sends the
 * blob; the body answers with the same id, and handleReply() on the listener settles the promise.
 * pending_ and nextId_ are guarded by mu_, and whoever removes an entry from pending_ settles it,
 * so each promise is settled once.
 */
#include "services/restore/restore_decrypt_worker.h"

#include <iostream>
#include <vector>

#include "common/visible_text.h"
#include "encryption/aes_gcm_encryptor.h"

namespace corvane {

namespace {

Message decryptAnswer(const char* type, std::int64_t id) { return Message{{"type", type}, {"id", id}}; }

// An encryptor may keep working buffers as large as the longest message it
// has handled (the native binding grows them and never shrinks them). After
// a blob above this size the worker starts a fresh encryptor, so one large
// file does not hold that memory for the rest of the restore.
constexpr std::size_t kFreshEncryptorAbove = 16 * 1024 * 1024;

void replaceEncryptor(std::unique_ptr<AesGcmEncryptor>& encryptor) {
  try {
    Bytes key = encryptor->keyBytes();
    // Built before the old one is let go: a throw here skips the assignment, and the caller keeps
    // an encryptor it can use.
    std::unique_ptr<AesGcmEncryptor> fresh = createAesGcmEncryptor(key);
    secureZero(key);
    encryptor = std::move(fresh);
  } catch (const std::exception& e) {
    // The old encryptor still works; only its buffers stay.
    std::cerr << "RestoreDecryptWorker: could not start a fresh encryptor: " << oneLineText(e.what()) << "\n";
  }
}

}  // namespace

void restoreDecryptWorkerEntry(WorkerContext& context, Bytes key) {
  std::unique_ptr<AesGcmEncryptor> encryptor;
  try {
    encryptor = createAesGcmEncryptor(key);
  } catch (const std::exception& e) {
    std::cerr << "RestoreDecryptWorker: failed to construct encryptor: " << oneLineText(e.what()) << "\n";
  }
  secureZero(key);
  // Sent even when no encryptor could be made. spawn() then succeeds, and the failure reaches the
  // callers as an "error" answer to each decrypt request.
  context.send(Message{{"type", "ready"}});
  bool cancelled = false;
  while (auto message = context.inbox().receive()) {
    if (!message->is_object()) continue;
    const std::string type = messageKind(*message);
    if (type == "cancel") {
      cancelled = true;
    } else if (type == "shutdown") {
      // Requests still queued behind "shutdown" get no answer from here; failAllPending() on the
      // handle's side settles them.
      context.inbox().close();
      return;
    } else if (type == "decrypt") {
      auto id = integerField(*message, "id");
      // Without an id there is no pending promise an answer could be matched to.
      if (!id) continue;
      // Tested before the encryptor, so a cancelled worker that has none still answers "cancelled"
      // rather than "error".
      if (cancelled) {
        context.send(decryptAnswer("cancelled", *id));
        continue;
      }
      if (!encryptor) {
        Message error = decryptAnswer("error", *id);
        error["message"] = "encryptor failed to initialise in worker";
        context.send(std::move(error));
        continue;
      }
      try {
        auto payload = message->find("payload");
        if (payload == message->end() || !payload->is_binary()) throw StateError("decrypt request without payload");
        Bytes plain = encryptor->decrypt(payload->get_binary());
        // The size is that of the encrypted blob, and the limit itself does not count: 16777216
        // bytes keep the encryptor, 16777217 replace it. A std::exception while replacing is
        // caught inside, so the plaintext already decrypted is still sent.
        if (payload->get_binary().size() > kFreshEncryptorAbove) replaceEncryptor(encryptor);
        Message reply = decryptAnswer("reply", *id);
        reply["payload"] = binaryValue(std::move(plain));
        context.send(std::move(reply));
      } catch (const std::exception& e) {
        Message error = decryptAnswer("error", *id);
        // This text becomes the message of the StateError that the caller's future raises. The
        // loop goes on, so one bad blob does not end the worker.
        error["message"] = e.what();
        context.send(std::move(error));
      }
    }
  }
}

std::unique_ptr<RestoreDecryptWorker> RestoreDecryptWorker::spawn(ByteSpan key, const RestoreDecryptWorkerBody& body,
                                                                  std::chrono::milliseconds readyTimeout) {
  auto replies = std::make_shared<MessagePort>();
  // The thread needs bytes of its own, because the span only borrows the caller's key and the body
  // runs on beyond this call.
  Bytes keyCopy(key.begin(), key.end());
  auto worker = Worker::spawn(
      [body, keyCopy = std::move(keyCopy)](WorkerContext& context) mutable {
        body(context, std::move(keyCopy));
        secureZero(keyCopy);
      },
      replies, WorkerOptions{"restore-decrypt-worker", nullptr, nullptr});

  // Whatever arrives before "ready" is kept and handled after it, in order.
  std::vector<Message> early;
  const auto deadline = std::chrono::steady_clock::now() + readyTimeout;
  for (;;) {
    // Worked out anew on each pass, so messages other than "ready" do not extend the wait. Once no
    // time is left, tryReceive() still accepts a "ready" that is already queued.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto message = left.count() > 0 ? replies->receiveFor(left) : replies->tryReceive();
    if (!message) {
      worker->kill();
      replies->close();
      throw StateError("RestoreDecryptWorker did not report ready");
    }
    if (message->is_object() && messageKind(*message) == "ready") break;
    early.push_back(std::move(*message));
  }
  std::unique_ptr<RestoreDecryptWorker> handle(new RestoreDecryptWorker(std::move(worker), replies));
  // No caller has the handle yet, so pending_ is empty and handleReply() drops whatever these
  // messages carry. Doing this before the listener starts keeps them ahead of later replies.
  for (auto& message : early) handle->handleReply(std::move(message));
  // The raw pointer stays valid because the destructor goes through shutdown(), which joins this
  // thread before the members go away.
  handle->listener_ = std::thread([raw = handle.get()] { raw->listen(); });
  return handle;
}

RestoreDecryptWorker::RestoreDecryptWorker(std::unique_ptr<Worker> worker, std::shared_ptr<MessagePort> replies)
    : worker_(std::move(worker)), replies_(std::move(replies)) {}

RestoreDecryptWorker::~RestoreDecryptWorker() { shutdown(); }

std::future<Bytes> RestoreDecryptWorker::decrypt(Bytes blob) {
  if (shutDown_.load()) throw StateError("RestoreDecryptWorker is already shut down");
  if (cancelled_.load()) throw RestoreDecryptWorkerCancelled();
  std::future<Bytes> result;
  std::int64_t id;
  {
    // The promise is filed before the request is sent; otherwise a quick reply could find no entry
    // and be dropped, leaving the future waiting.
    std::lock_guard lock(mu_);
    id = nextId_++;
    result = pending_[id].get_future();
  }
  Message request{{"type", "decrypt"}, {"id", id}};
  request["payload"] = binaryValue(std::move(blob));
  if (!worker_->send(std::move(request))) {
    std::lock_guard lock(mu_);
    // Looked up again because shutdown() on another thread may have taken the entry through
    // failAllPending() in the meantime, and setting a promise twice throws.
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      it->second.set_exception(std::make_exception_ptr(RestoreDecryptWorkerCancelled()));
      pending_.erase(it);
    }
  }
  return result;
}

void RestoreDecryptWorker::cancel() {
  // The flag is set before the message goes out. A decrypt() that passed its check just earlier
  // may still land behind "cancel", and the worker then answers it "cancelled".
  if (cancelled_.exchange(true)) return;
  worker_->send(Message{{"type", "cancel"}});
}

void RestoreDecryptWorker::shutdown() {
  // A second caller returns at once, even while the first is still stopping the worker.
  if (shutDown_.exchange(true)) return;
  try {
    worker_->shutdown(Message{{"type", "shutdown"}}, std::chrono::milliseconds(50));
  } catch (const std::exception& e) {
    std::cerr << "RestoreDecryptWorker: shutdown failed: " << oneLineText(e.what()) << "\n";
  }
  // The order matters: closing the port ends the loop in listen(), without which join() would wait
  // on. Only after the join is no reply being handled, so what is left in pending_ is truly
  // unanswered.
  replies_->close();
  if (listener_.joinable()) listener_.join();
  failAllPending();
}

std::int64_t RestoreDecryptWorker::nextId() const {
  std::lock_guard lock(mu_);
  return nextId_;
}

void RestoreDecryptWorker::listen() {
  while (auto message = replies_->receive()) handleReply(std::move(*message));
}

void RestoreDecryptWorker::handleReply(Message message) {
  auto id = integerField(message, "id");
  if (!id) return;
  std::promise<Bytes> promise;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) return;
    // Taken out under the lock but settled after it, so mu_ is not held while a waiting caller
    // wakes up.
    promise = std::move(it->second);
    pending_.erase(it);
  }
  const std::string type = messageKind(message);
  if (type == "reply") {
    auto payload = message.find("payload");
    if (payload != message.end() && payload->is_binary()) {
      // The message is ours alone: hand its buffer on instead of copying it.
      promise.set_value(std::move(static_cast<Bytes&>(payload->get_binary())));
    } else {
      promise.set_exception(std::make_exception_ptr(StateError("decrypt worker error")));
    }
  } else if (type == "cancelled") {
    promise.set_exception(std::make_exception_ptr(RestoreDecryptWorkerCancelled()));
  } else {
    // Reached by "error" and also by an unknown or absent type, so a malformed answer fails its
    // request instead of leaving it open.
    auto text = textField(message, "message");
    promise.set_exception(std::make_exception_ptr(StateError(text.value_or("decrypt worker error"))));
  }
}

void RestoreDecryptWorker::failAllPending() {
  std::map<std::int64_t, std::promise<Bytes>> open;
  {
    std::lock_guard lock(mu_);
    open.swap(pending_);
  }
  for (auto& [id, promise] : open) promise.set_exception(std::make_exception_ptr(RestoreDecryptWorkerCancelled()));
}

}  // namespace corvane
