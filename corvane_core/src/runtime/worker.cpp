/*
 * Runs a body on its own thread and ties its life to channels and one shared state block. The
 * starter's Worker, the body's context and the thread each hold that block by shared pointer, so
 * it outlives whichever goes first. Commands enter through the inbox, replies leave through the
 * outbox, and the end is signalled by an exit notice and then the exited flag.
 */
#include "runtime/worker.h"

#include <condition_variable>
#include <iostream>
#include <mutex>

#include "common/visible_text.h"

namespace corvane {

namespace detail {

// The outbox, errors and exit channels may be null. The mutex guards exited, while killed is
// atomic so that the body can poll it without locking.
struct WorkerShared {
  std::string name;
  std::shared_ptr<MessagePort> inbox = std::make_shared<MessagePort>();
  std::shared_ptr<MessagePort> outbox;
  std::shared_ptr<MessagePort> errors;
  std::shared_ptr<MessagePort> exit;
  std::atomic<bool> killed{false};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool exited = false;
};

}  // namespace detail

namespace {

void reportUncaught(detail::WorkerShared& shared, const std::string& text) {
  Message notice = Message::array({text, ""});
  if (!shared.errors || !shared.errors->send(std::move(notice))) {
    std::cerr << "Worker " << (shared.name.empty() ? "(unnamed)" : shared.name)
              << ": uncaught error: " << oneLineText(text) << "\n";
  }
}

// No exception may leave the thread function, since that would end the process. The notices bypass
// the killed check in WorkerContext::send, so a killed worker still tries to deliver them.
void runWorker(const std::shared_ptr<detail::WorkerShared>& shared, const Worker::Body& body) {
  WorkerContext context(shared);
  try {
    body(context);
  } catch (const std::exception& e) {
    reportUncaught(*shared, e.what());
  } catch (...) {
    reportUncaught(*shared, "unknown error");
  }
  if (shared->exit) shared->exit->send(Message());
  {
    // Set after the exit notice, so whoever sees exited as true knows the notices were already
    // attempted.
    std::lock_guard lock(shared->mu);
    shared->exited = true;
  }
  shared->cv.notify_all();
}

}  // namespace

MessagePort& WorkerContext::inbox() const { return *shared_->inbox; }

bool WorkerContext::send(Message message) const {
  if (shared_->killed.load(std::memory_order_acquire) || !shared_->outbox) return false;
  return shared_->outbox->send(std::move(message));
}

bool WorkerContext::killed() const { return shared_->killed.load(std::memory_order_acquire); }

const std::string& WorkerContext::name() const { return shared_->name; }

std::unique_ptr<Worker> Worker::spawn(Body body, std::shared_ptr<MessagePort> outbox, WorkerOptions options) {
  auto shared = std::make_shared<detail::WorkerShared>();
  shared->name = std::move(options.name);
  shared->outbox = std::move(outbox);
  shared->errors = std::move(options.errors);
  shared->exit = std::move(options.exit);
  std::unique_ptr<Worker> worker(new Worker(shared));
  // The thread captures the shared block and not the Worker, so it stays valid after a detach.
  worker->thread_ = std::thread([shared, body = std::move(body)] { runWorker(shared, body); });
  return worker;
}

Worker::~Worker() { kill(); }

bool Worker::send(Message message) const { return shared_->inbox->send(std::move(message)); }

std::shared_ptr<MessagePort> Worker::commandChannel() const { return shared_->inbox; }

void Worker::kill() {
  // Marked before the inbox closes, so a body woken by the close already finds killed() true.
  shared_->killed.store(true, std::memory_order_release);
  shared_->inbox->close();
  if (!thread_.joinable()) return;
  // Joining itself would never end; a body that kills its own worker just
  // lets the thread run out.
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

void Worker::shutdown(const Message& shutdownMessage, std::chrono::milliseconds grace) {
  if (!hasExited()) {
    send(shutdownMessage);
    // The result is not needed: kill follows either way. The grace period limits only this wait,
    // not the join.
    waitForExit(grace);
  }
  kill();
}

bool Worker::hasExited() const {
  std::lock_guard lock(shared_->mu);
  return shared_->exited;
}

bool Worker::waitForExit(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  // The condition covers an exit before the wait began as well as spurious wake-ups.
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->exited; });
}

bool isWorkerErrorNotice(const Message& message) {
  return message.is_array() && !message.empty() && message[0].is_string();
}

bool isWorkerExitNotice(const Message& message) { return message.is_null(); }

std::string workerErrorText(const Message& message) {
  return isWorkerErrorNotice(message) ? message[0].get<std::string>() : std::string();
}

}  // namespace corvane
