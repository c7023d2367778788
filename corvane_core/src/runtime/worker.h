#pragma once
// Worker: a thread that shares no mutable state with its starter and talks to
// it only through message channels.
//
// The starter spawns a worker with a body and the channel the worker's
// messages go to (the outbox). The worker's own command channel (the inbox) is
// created by spawn() and known to the starter at once through
// commandChannel(), so the "here is my port" handshake of a worker protocol is
// not needed to reach the worker; a body may still send {"type": "ready"} when
// its protocol asks for one.
//
// Notices, each on a channel the starter may give (possibly the outbox itself):
//  - errors: an exception that escapes the body arrives as the array
//    [<error text>, <stack trace text>] (the trace is empty: C++ keeps none);
//    without an errors channel it is printed to stderr;
//  - exit: when the thread ends, for whatever reason, a null message.
//
// A thread cannot be killed. kill() marks the worker killed, closes its inbox
// (waking a body blocked in receive) and joins the thread; from then on the
// body's sends are dropped. A body must therefore return soon after its inbox
// receive gives nothing or killed() turns true, and must not block on anything
// only its starter could release without also watching the inbox.
//
// Thread safety: the Worker object belongs to its starter; send() and
// commandChannel() may be used from any thread, kill() and shutdown() from any
// thread but the worker's own. Cost: one thread per worker.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "runtime/message.h"
#include "runtime/message_channel.h"

namespace corvane {

using MessagePort = MessageChannel<Message>;

struct WorkerOptions {
  // Diagnostic name, used in the lines printed for the worker.
  std::string name = {};
  std::shared_ptr<MessagePort> errors = nullptr;
  std::shared_ptr<MessagePort> exit = nullptr;
};

namespace detail {
struct WorkerShared;
}

// What the body sees of its surroundings.
class WorkerContext {
 public:
  explicit WorkerContext(std::shared_ptr<detail::WorkerShared> shared) : shared_(std::move(shared)) {}

  // The worker's command channel (receive side).
  MessagePort& inbox() const;
  // Sends to the starter; false when the worker was killed or the starter
  // closed its channel.
  bool send(Message message) const;
  bool killed() const;
  const std::string& name() const;

 private:
  std::shared_ptr<detail::WorkerShared> shared_;
};

class Worker {
 public:
  using Body = std::function<void(WorkerContext&)>;

  // Starts the thread. Raises what std::thread raises when it cannot start.
  static std::unique_ptr<Worker> spawn(Body body, std::shared_ptr<MessagePort> outbox, WorkerOptions options = {});

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Kills the worker when it is still running.
  ~Worker();

  // Sends to the worker's command channel; false once it is closed.
  bool send(Message message) const;
  // The worker's command channel, for code that must reach the worker without
  // holding the Worker (a cancel callback, say).
  std::shared_ptr<MessagePort> commandChannel() const;

  // Ends the worker: closes its command channel and waits for the thread.
  // Idempotent.
  void kill();
  // Sends the protocol's shut-down message, gives the worker up to `grace` to
  // end by itself, then kills it. Returns early when it ends sooner.
  void shutdown(const Message& shutdownMessage, std::chrono::milliseconds grace = std::chrono::milliseconds(50));

  // True once the body has returned (or raised) and the notices are sent.
  bool hasExited() const;
  // Waits up to the timeout for the body to end; returns hasExited().
  bool waitForExit(std::chrono::milliseconds timeout) const;

 private:
  explicit Worker(std::shared_ptr<detail::WorkerShared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<detail::WorkerShared> shared_;
  std::thread thread_;
};

// The notices as they arrive on the errors and exit channels.
bool isWorkerErrorNotice(const Message& message);
bool isWorkerExitNotice(const Message& message);
// The error text of an error notice; empty for any other message.
std::string workerErrorText(const Message& message);

}  // namespace corvane
