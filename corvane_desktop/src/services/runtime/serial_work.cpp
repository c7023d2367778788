/*
 * Feeds queued callables to the executor one after another: post() submits a drain only when none
 * is active, and that drain takes pieces until the queue is empty.
 */
#include "services/runtime/serial_work.h"

#include <exception>
#include <iostream>

#include "common/visible_text.h"

namespace corvane::runtime {

std::shared_ptr<SerialWork> SerialWork::create(Executor& executor) {
  return std::shared_ptr<SerialWork>(new SerialWork(executor));
}

void SerialWork::post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(work));
    if (draining_) return;
    draining_ = true;
  }
  auto self = shared_from_this();
  executor_.runBlocking([self] { self->drain(); });
}

void SerialWork::drain() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Emptiness is tested and the flag cleared under one lock, so a concurrent post() either has
      // its piece taken here or sees no drain active and submits one.
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      work();
    } catch (const std::exception& e) {
      std::cerr << "SerialWork: work raised: " << oneLineText(e.what()) << std::endl;
    } catch (...) {
      std::cerr << "SerialWork: work raised an unknown error" << std::endl;
    }
  }
}

}  // namespace corvane::runtime
