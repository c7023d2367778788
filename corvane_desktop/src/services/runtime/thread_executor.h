#pragma once
// ThreadExecutor: the real Executor. Blocking work runs on worker threads
// that are started as needed (a backup run holds one for its whole length)
// up to `maxWorkers`: below that, no task waits behind another, however
// closely tasks follow each other; at it, work waits for a free worker. The
// database lane is one thread of its own.
//
// The destructor stops taking work, lets queued and running work finish and
// joins every thread. Work that raises is logged ("ThreadExecutor: ...").

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "services/runtime/executor.h"

namespace corvane::runtime {

class ThreadExecutor : public Executor {
 public:
  explicit ThreadExecutor(std::size_t maxWorkers = 16);
  ~ThreadExecutor() override;
  ThreadExecutor(const ThreadExecutor&) = delete;
  ThreadExecutor& operator=(const ThreadExecutor&) = delete;

  void runBlocking(std::function<void()> work) override;
  void runOnDatabase(std::function<void()> work) override;

 private:
  struct Lane {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::size_t idle = 0;
    bool stopping = false;
  };
  static void serve(Lane& lane);

  const std::size_t maxWorkers_;
  Lane blocking_;
  std::vector<std::thread> workers_;  // guarded by blocking_.mu
  Lane database_;
  std::thread databaseThread_;
};

}  // namespace corvane::runtime
