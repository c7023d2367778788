#include "services/runtime/thread_executor.h"

#include <exception>
#include <iostream>

#include "common/visible_text.h"

namespace corvane::runtime {

ThreadExecutor::ThreadExecutor(std::size_t maxWorkers) : maxWorkers_(maxWorkers == 0 ? 1 : maxWorkers) {
  databaseThread_ = std::thread([this] { serve(database_); });
}

ThreadExecutor::~ThreadExecutor() {
  for (Lane* lane : {&blocking_, &database_}) {
    {
      std::lock_guard<std::mutex> lock(lane->mu);
      lane->stopping = true;
    }
    lane->wake.notify_all();
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(blocking_.mu);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  databaseThread_.join();
}

void ThreadExecutor::runBlocking(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(blocking_.mu);
  blocking_.queue.push_back(std::move(work));
  // An idle worker takes one queued task. One that was woken for an earlier
  // task still counts as idle until it has taken it, so the queue, not the
  // idle count alone, says whether this task would be left waiting (behind a
  // backup run that holds its worker for hours).
  if (blocking_.queue.size() > blocking_.idle && workers_.size() < maxWorkers_) {
    workers_.emplace_back([this] { serve(blocking_); });
  } else {
    blocking_.wake.notify_one();
  }
}

void ThreadExecutor::runOnDatabase(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(database_.mu);
    database_.queue.push_back(std::move(work));
  }
  database_.wake.notify_one();
}

void ThreadExecutor::serve(Lane& lane) {
  std::unique_lock<std::mutex> lock(lane.mu);
  for (;;) {
    if (!lane.queue.empty()) {
      std::function<void()> work = std::move(lane.queue.front());
      lane.queue.pop_front();
      lock.unlock();
      try {
        work();
      } catch (const std::exception& e) {
        std::cerr << "ThreadExecutor: work raised: " << oneLineText(e.what()) << std::endl;
      } catch (...) {
        std::cerr << "ThreadExecutor: work raised an unknown error" << std::endl;
      }
      lock.lock();
      continue;
    }
    if (lane.stopping) return;
    ++lane.idle;
    lane.wake.wait(lock);
    --lane.idle;
  }
}

}  // namespace corvane::runtime
