#pragma once
// SerialWork: blocking work that must happen in the order asked, one piece
// at a time, off the event loop (desktop notifications, which the user reads
// in order). Each piece runs on a worker of the executor; while one runs, the
// next ones queue and the same worker takes them in turn, so at most one
// worker is busy with this queue.
//
// post() may be called from any thread; the executor must outlive the
// queue's last piece (the queue itself is kept alive by the work it posted).
// A piece that raises is logged ("SerialWork: ...") and the next one runs.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "services/runtime/executor.h"

namespace corvane::runtime {

class SerialWork : public std::enable_shared_from_this<SerialWork> {
 public:
  static std::shared_ptr<SerialWork> create(Executor& executor);

  void post(std::function<void()> work);

 private:
  explicit SerialWork(Executor& executor) : executor_(executor) {}
  void drain();

  Executor& executor_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool draining_ = false;
};

}  // namespace corvane::runtime
