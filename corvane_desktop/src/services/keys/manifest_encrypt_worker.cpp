/*
 * Encodes a manifest on a thread that lives for one call and hands back either its bytes or a
 * StateError. encodeManifestWithWorker copies its arguments into a request, moves that into the
 * thread and blocks on an EventQueue. The request's reply callback and the thread's own crash and
 * exit paths all push into that queue, and the first event popped settles the outcome. The thread
 * is joined before that event is turned into a return or a throw.
 */
#include "services/keys/manifest_encrypt_worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "common/errors.h"
#include "encryption/aes_gcm_encryptor.h"
#include "services/keys/encryption_manifest_fields.h"

namespace corvane {

namespace {

struct OkReply {
  Bytes bytes;
};
struct ErrorReply {
  std::string message;
};
struct WorkerCrashed {
  std::string error;
};
// Pushed at the end of each run, even after a reply, so it decides the outcome only when nothing
// was queued before it.
struct WorkerExited {};
using WorkerEvent = std::variant<OkReply, ErrorReply, WorkerCrashed, WorkerExited>;

// The three receive channels of the starter, merged into one queue: the
// starter only needs the first event, whichever channel it arrives on.
class EventQueue {
 public:
  void push(WorkerEvent event) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      events_.push_back(std::move(event));
    }
    ready_.notify_one();
  }
  WorkerEvent popFirst() {
    std::unique_lock lock(mutex_);
    // The predicate covers a push that happened before the wait began, whose notification nobody
    // heard, as well as spurious wakeups.
    ready_.wait(lock, [&] { return !events_.empty(); });
    WorkerEvent first = std::move(events_.front());
    // Clearing and closing under the same lock as the pop leaves no gap: a later push finds
    // closed_ set and is dropped.
    events_.clear();
    closed_ = true;
    return first;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<WorkerEvent> events_;
  bool closed_ = false;
};

}  // namespace

void manifestEncodeWorkerEntry(ManifestEncodeRequest& request) {
  try {
    Bytes out;
    if (!request.dataKey) {
      out = toBytes(request.manifest.dump());
    } else {
      auto encryptor = createAesGcmEncryptor(request.dataKey->span());
      // The encryptor holds its own copy; the request's copy is not needed.
      request.dataKey->wipe();
      // Checked after the encryptor is built, so a key of the wrong length is reported ahead of
      // missing parameters.
      if (!request.kdfParams) {
        throw StateError(
            "manifest encrypt requested without kdf_params — worker cannot stamp v2 envelope without them");
      }
      KdfParams params = KdfParams::fromJson(*request.kdfParams);
      Json envelope = wrapManifestWithBodyEncryption(*encryptor, request.manifest, params, request.wrappedDataKey);
      encryptor->dispose();
      out = toBytes(envelope.dump());
    }
    request.reply(true, std::move(out), "");
  } catch (const std::exception& e) {
    request.reply(false, {}, e.what());
  }
}

Bytes encodeManifestWithWorker(const Json& manifest, const std::optional<KdfParams>& kdfParams,
                               const std::optional<Bytes>& dataKey, const std::optional<Bytes>& wrappedDataKey,
                               const std::function<void(ManifestEncodeRequest&)>& workerEntry) {
  auto events = std::make_shared<EventQueue>();
  ManifestEncodeRequest request;
  request.manifest = manifest;
  if (dataKey) request.dataKey = SecretBytes(ByteSpan(*dataKey));
  if (kdfParams) request.kdfParams = kdfParams->toJson();
  request.wrappedDataKey = wrappedDataKey;
  request.reply = [events](bool ok, Bytes bytes, std::string message) {
    if (ok) {
      events->push(OkReply{std::move(bytes)});
    } else {
      events->push(ErrorReply{std::move(message)});
    }
  };

  // The lambda is mutable because the entry and the final wipe both change the request it owns.
  std::thread worker([events, entry = workerEntry, req = std::move(request)]() mutable {
    try {
      entry(req);
    } catch (const std::exception& e) {
      events->push(WorkerCrashed{e.what()});
    } catch (...) {
      events->push(WorkerCrashed{"unknown error"});
    }
    // Whatever the worker did, its copy of the key goes with it.
    if (req.dataKey) req.dataKey->wipe();
    events->push(WorkerExited{});
  });

  WorkerEvent first = events->popFirst();
  // Must precede every return and throw below, since destroying a joinable std::thread terminates
  // the process.
  worker.join();

  if (auto* ok = std::get_if<OkReply>(&first)) return std::move(ok->bytes);
  if (auto* err = std::get_if<ErrorReply>(&first)) throw StateError("manifest encode failed: " + err->message);
  if (auto* crash = std::get_if<WorkerCrashed>(&first)) {
    throw StateError("manifest encode isolate crashed: " + crash->error);
  }
  throw StateError("manifest encode isolate exited before producing a result");
}

Bytes encodeManifestIsolated(const Json& manifest, const std::optional<KdfParams>& kdfParams,
                             const std::optional<Bytes>& dataKey, const std::optional<Bytes>& wrappedDataKey) {
  return encodeManifestWithWorker(manifest, kdfParams, dataKey, wrappedDataKey, manifestEncodeWorkerEntry);
}

}  // namespace corvane
