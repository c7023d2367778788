/*
 * Runs the caller's side of the conversation with the pack writer worker. Commands go out through
 * the worker's channel, while a dispatcher thread reads the control channel and routes what comes
 * back: answers wake the request waiting under their id, credit receipts free room in the append
 * window, and an exit notice fails whatever is pending. Appends wait only for window room, and
 * queries block for their answer. The two atomic flags for shutdown and worker end are set before
 * waiters are woken, so each waiter can tell why its wait ended.
 */
#include "services/catalog/pack_writer_isolate.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "services/catalog/catalog_log.h"
#include "services/catalog/pack_writer_worker.h"

namespace corvane {

namespace {

constexpr char kAlreadyShutDown[] = "PackWriterIsolate is already shut down";
constexpr char kShutDownMidRequest[] = "PackWriterIsolate shut down mid-request";
constexpr char kWorkerEnded[] = "PackWriterIsolate worker ended unexpectedly";
constexpr auto kShutdownGrace = std::chrono::milliseconds(50);

std::exception_ptr stateError(const char* message) { return std::make_exception_ptr(StateError(message)); }

}  // namespace

std::unique_ptr<PackWriterIsolate> PackWriterIsolate::spawn(PackWriterIsolateOptions options) {
  PackWriterOptions writerOptions = options.writer;
  // Appends travel beside the command channel: a run's bodies cost one
  // message per burst instead of one each.
  auto queue = std::make_shared<PackAppendQueue>();
  std::unique_ptr<PackWriterIsolate> isolate = start(
      [writerOptions, queue](WorkerContext& context) { runPackWriterWorker(context, writerOptions, queue); },
      std::move(options));
  // Set after start() but before the handle is returned, so no append can find the queue missing
  // and fall back to the channel.
  isolate->appendQueue_ = std::move(queue);
  return isolate;
}

std::unique_ptr<PackWriterIsolate> PackWriterIsolate::spawnWithBody(Worker::Body body,
                                                                    PackWriterIsolateOptions options) {
  return start(std::move(body), std::move(options));
}

std::unique_ptr<PackWriterIsolate> PackWriterIsolate::start(Worker::Body body, PackWriterIsolateOptions options) {
  auto control = std::make_shared<MessagePort>();
  // Errors and the end of the worker arrive on the control channel too, so a
  // worker that dies is noticed while starting and while serving.
  std::unique_ptr<Worker> worker =
      Worker::spawn(std::move(body), control, WorkerOptions{"pack-writer-isolate", control, control});

  std::vector<Message> heldBack;
  std::string failure;
  // Until the dispatcher exists, this loop is the control channel's only reader, so it has to sort
  // the startup messages itself.
  for (;;) {
    std::optional<Message> message = control->receive();
    if (message && textField(*message, "type") == "ready") break;
    // An error notice does not end the loop; its text is kept until the exit notice or a closed
    // channel arrives and then becomes part of the exception.
    if (message && isWorkerErrorNotice(*message)) {
      failure = workerErrorText(*message);
      continue;
    }
    if (!message || isWorkerExitNotice(*message)) {
      worker->kill();
      throw StateError(std::string("PackWriterIsolate failed to start") + (failure.empty() ? "" : ": " + failure));
    }
    // Anything before "ready" is handed to the reply handler afterwards, in order.
    heldBack.push_back(std::move(*message));
  }

  std::unique_ptr<PackWriterIsolate> isolate(new PackWriterIsolate(std::move(worker), control, std::move(options)));
  PackWriterIsolate* self = isolate.get();
  // The thread holds a bare pointer to the handle. That works because the destructor calls
  // shutdown(), which joins the thread before any member is destroyed.
  isolate->dispatcher_ = std::thread([self, held = std::move(heldBack)]() mutable { self->dispatchLoop(std::move(held)); });
  return isolate;
}

PackWriterIsolate::PackWriterIsolate(std::unique_ptr<Worker> worker, std::shared_ptr<MessagePort> control,
                                     PackWriterIsolateOptions options)
    : worker_(std::move(worker)), control_(std::move(control)), options_(std::move(options)) {}

PackWriterIsolate::~PackWriterIsolate() { shutdown(); }

void PackWriterIsolate::ensureRunning() const {
  if (shutDown_.load()) throw StateError(kAlreadyShutDown);
}

void PackWriterIsolate::appendFireAndForget(ByteSpan hash, Bytes body, std::optional<std::int64_t> plaintextSize) {
  const std::uint64_t size = body.size();
  // The wait happens before the worker check, so an end of the worker during the wait is noticed
  // and the reservation returned.
  reserveWindow(size);
  // A worker that ended loses the append; the next request reports the end.
  if (workerEnded_.load()) {
    releaseWindow(size);
    return;
  }
  sendAppend(hash, std::move(body), plaintextSize, size);
}

void PackWriterIsolate::reserveWindow(std::uint64_t bytes) {
  ensureRunning();
  const std::uint64_t window = options_.appendWindowBytes;
  if (window == 0) return;
  std::unique_lock lock(windowMu_);
  // With a 32 MiB window and 30 MiB in flight, a 4 MiB body waits until at most 28 MiB remain. A
  // 40 MiB body can never fit beside others, so it goes once the count is 0.
  windowCv_.wait(lock, [&] {
    return shutDown_.load() || workerEnded_.load() || inFlight_ == 0 || inFlight_ + bytes <= window;
  });
  // The wait also ends on shutdown; throwing here, before the bytes are counted, leaves the caller
  // nothing to release. When the worker has ended, the bytes are still counted and the caller must
  // give them back.
  ensureRunning();
  inFlight_ += bytes;
}

void PackWriterIsolate::releaseWindow(std::uint64_t bytes) {
  // An unbounded window never counted the bytes, so there is nothing to give back.
  if (options_.appendWindowBytes == 0) return;
  releaseCredit(static_cast<std::int64_t>(bytes));
}

void PackWriterIsolate::appendReserved(ByteSpan hash, Bytes body, std::optional<std::int64_t> plaintextSize,
                                       std::uint64_t reserved) {
  if (shutDown_.load()) {
    // The reservation is returned before ensureRunning() throws, so a caller that catches the
    // error must not release it again.
    releaseWindow(reserved);
    ensureRunning();
  }
  if (workerEnded_.load()) {
    releaseWindow(reserved);
    return;
  }
  // The credit is the reserved amount, not the body's length: a body reserved as 5 MB that turns
  // out to be 3 MB must still free 5 MB, or the window would shrink for good.
  sendAppend(hash, std::move(body), plaintextSize, options_.appendWindowBytes == 0 ? 0 : reserved);
}

Bytes PackWriterIsolate::bodyFor(std::size_t bytes) {
  if (appendQueue_) return appendQueue_->bodyFor(bytes);
  Bytes body;
  body.reserve(bytes);
  return body;
}

void PackWriterIsolate::sendAppend(ByteSpan hash, Bytes body, std::optional<std::int64_t> plaintextSize,
                                   std::uint64_t credit) {
  if (appendQueue_) {
    const bool wake = appendQueue_->push(PackAppendQueue::Append{Bytes(hash.begin(), hash.end()), std::move(body),
                                                                 plaintextSize, static_cast<std::int64_t>(credit)});
    // The append is already queued here. A message goes out only when push() asks for a wake-up,
    // which keeps a burst down to one message.
    if (wake && !worker_->send(Message{{"cmd", "appends_queued"}})) {
      // The worker is gone: what waits in the queue never earns its receipt.
      std::uint64_t unreceipted = 0;
      // The queue may also hold appends from other threads, so the credits of all drained entries
      // are summed and released together.
      for (const PackAppendQueue::Append& append : appendQueue_->takeAll()) {
        unreceipted += static_cast<std::uint64_t>(append.credit);
      }
      if (unreceipted > 0) releaseWindow(unreceipted);
    }
    return;
  }
  Message message{{"cmd", "append"},
                  {"hash", binaryValue(hash)},
                  {"body", binaryValue(std::move(body))},
                  {"plaintextSize", plaintextSize ? Message(*plaintextSize) : Message(nullptr)},
                  {"credit", static_cast<std::int64_t>(credit)}};
  // A message the closed channel drops never earns its receipt.
  if (!worker_->send(std::move(message)) && credit > 0) releaseWindow(credit);
}

PackSlot PackWriterIsolate::reserveSlot(ByteSpan hash, std::int64_t length,
                                        std::optional<std::int64_t> plaintextSize) {
  Message reply = request(Message{{"cmd", "reserve"},
                                  {"hash", binaryValue(hash)},
                                  {"length", length},
                                  {"plaintextSize", plaintextSize ? Message(*plaintextSize) : Message(nullptr)}});
  if (auto error = textField(reply, "error")) throw StateError(*error);
  PackSlot slot;
  // Defaults of -1 and an empty path make missing fields recognisable, since 0 is a valid entry;
  // the check below rejects them before a caller writes to a wrong place.
  slot.entry = integerField(reply, "entry").value_or(-1);
  slot.offset = static_cast<std::uint64_t>(std::max<std::int64_t>(0, integerField(reply, "offset").value_or(0)));
  slot.path = textField(reply, "path").value_or("");
  if (slot.entry < 0 || slot.path.empty()) throw StateError("PackWriterIsolate: answer to reserve is incomplete");
  return slot;
}

void PackWriterIsolate::commitSlot(std::int64_t entry, ByteSpan hash) {
  ensureRunning();
  Message commit{{"cmd", "commit"}, {"entry", entry}};
  // The id is left out when none is passed, as for a slot whose id was already given to
  // reserveSlot().
  if (!hash.empty()) commit["hash"] = binaryValue(hash);
  worker_->send(std::move(commit));
}

void PackWriterIsolate::abortSlot(std::int64_t entry) {
  ensureRunning();
  worker_->send(Message{{"cmd", "abort"}, {"entry", entry}});
}

PackFileInfo PackWriterIsolate::finishPackFile() {
  Message reply = request(Message{{"cmd", "pack_file"}});
  if (auto error = textField(reply, "error")) throw StateError(*error);
  PackFileInfo info{textField(reply, "path").value_or(""), integerField(reply, "totalPackSize").value_or(0)};
  if (info.path.empty()) throw StateError("PackWriterIsolate: answer to pack_file carries no path");
  return info;
}

PackWriterIsolateStats PackWriterIsolate::getStats() {
  Message reply = request(Message{{"cmd", "get_stats"}});
  if (auto error = textField(reply, "error")) throw StateError(*error);
  PackWriterIsolateStats stats;
  stats.chunkCount = integerField(reply, "chunkCount").value_or(0);
  stats.totalPackSize = integerField(reply, "totalPackSize").value_or(0);
  stats.appendErrors = integerField(reply, "appendErrors").value_or(0);
  stats.failedBodyBytes = integerField(reply, "failedBodyBytes").value_or(0);
  if (auto full = reply.find("outOfSpace"); full != reply.end() && full->is_boolean()) stats.outOfSpace = full->get<bool>();
  stats.firstAppendError = textField(reply, "firstAppendError").value_or("");
  return stats;
}

Bytes PackWriterIsolate::getIdxBytes() {
  Message reply = request(Message{{"cmd", "get_idx"}});
  if (auto error = textField(reply, "error")) throw StateError(*error);
  auto idx = reply.find("idxBytes");
  if (idx == reply.end() || !idx->is_binary()) throw StateError("PackWriterIsolate: answer to get_idx carries no bytes");
  return Bytes(std::move(static_cast<Bytes&>(idx->get_binary())));
}

std::unique_ptr<PackStreamSource> PackWriterIsolate::streamPack() {
  ensureRunning();
  // The source's constructor is private and open to this class as a friend, which std::make_unique
  // could not use. If open() throws, the source is destroyed without sending close_pack, because
  // it never counted as open.
  std::unique_ptr<PackStreamSource> source(new PackStreamSource(*this));
  source->open();
  return source;
}

Message PackWriterIsolate::request(Message command) {
  ensureRunning();
  // Registering comes before sending, so that even an immediate answer finds its request. Must not
  // be called on the dispatcher thread, which would then wait for an answer only it can deliver.
  PendingRequests::Request request = pending_.add();
  // Checked after registering: a shutdown or an end of the worker that
  // raced with this call has either failed the request already or is seen here.
  if (shutDown_.load()) {
    pending_.fail(request.id, stateError(kShutDownMidRequest));
  } else if (workerEnded_.load()) {
    pending_.fail(request.id, stateError(kWorkerEnded));
  } else {
    command["requestId"] = request.id;
    if (!worker_->send(std::move(command))) pending_.fail(request.id, stateError(kShutDownMidRequest));
  }
  // Blocks until the dispatcher completes the request or it is failed; a failure is rethrown here
  // as the stored StateError.
  return request.reply.get();
}

void PackWriterIsolate::sendToWorker(Message message) { worker_->send(std::move(message)); }

void PackWriterIsolate::releaseCredit(std::int64_t bytes) {
  if (bytes <= 0) return;
  {
    std::lock_guard lock(windowMu_);
    // Capped at the current count, because the unsigned value would otherwise wrap: a receipt for
    // 150 bytes with 100 in flight leaves 0.
    inFlight_ -= std::min<std::uint64_t>(inFlight_, static_cast<std::uint64_t>(bytes));
  }
  // All waiters are woken because they need different amounts; a single one might still not fit
  // while another would.
  windowCv_.notify_all();
}

void PackWriterIsolate::dispatchLoop(std::vector<Message> heldBack) {
  for (Message& message : heldBack) dispatch(std::move(message));
  while (std::optional<Message> message = control_->receive()) dispatch(std::move(*message));
}

void PackWriterIsolate::dispatch(Message message) {
  if (isWorkerExitNotice(message)) {
    // After shutdown() has begun the exit is expected, and shutdown() itself fails the pending
    // requests.
    if (shutDown_.load()) return;
    logCatalog("PackWriterIsolate: worker ended unexpectedly; failing its pending requests");
    // Set before failAll(), so a request registered too late to be failed there sees the flag in
    // request() instead of waiting forever.
    workerEnded_.store(true);
    {
      // The flag changes outside the mutex. Taking the lock once ensures that a waiter has either
      // seen the flag or is already asleep when the notification comes; without it, the wake-up
      // could fall between its check and its sleep.
      std::lock_guard lock(windowMu_);
    }
    windowCv_.notify_all();
    pending_.failAll(stateError(kWorkerEnded));
    return;
  }
  if (isWorkerErrorNotice(message)) {
    logCatalog("PackWriterIsolate: worker failed: " + workerErrorText(message));
    return;
  }
  if (!message.is_object()) return;
  if (textField(message, "type") == "credit") {
    releaseCredit(integerField(message, "bytes").value_or(0));
    return;
  }
  // Answers whose id is not an integer or not pending are ignored.
  if (std::optional<std::int64_t> id = integerField(message, "requestId")) pending_.complete(*id, std::move(message));
}

void PackWriterIsolate::shutdown() {
  // Held to the end, so a second caller returns only after the first has finished stopping
  // everything.
  std::lock_guard guard(shutdownMu_);
  if (shutDown_.exchange(true)) return;
  {
    // Closes the same gap between check and sleep as in dispatch(), here for appenders waiting on
    // the window.
    std::lock_guard lock(windowMu_);
  }
  windowCv_.notify_all();
  // A failure to stop the worker is only logged, so that the channel is still closed and the
  // dispatcher joined; destroying a joinable thread would terminate the process.
  try {
    worker_->shutdown(Message{{"cmd", "shutdown"}}, kShutdownGrace);
  } catch (const std::exception& e) {
    logCatalog(std::string("PackWriterIsolate: stopping the worker failed: ") + e.what());
  }
  // Closing the channel ends the dispatcher's receive loop, which the join below depends on.
  control_->close();
  if (dispatcher_.joinable()) dispatcher_.join();
  // Comes last: with the dispatcher gone, nobody is left to answer what is still pending, and its
  // callers would block forever.
  pending_.failAll(stateError(kShutDownMidRequest));
}

}  // namespace corvane
