#pragma once
// Executor: where blocking work runs, off the event loop. runBlocking() takes
// any blocking work (a backup run, a network call) and runs it on a worker;
// runOnDatabase() queues work on the one database lane, which runs its tasks
// one at a time in the order given, so a row written after another is
// stored after it (a run's final job row after its last progress row).
//
// Both may be called from any thread, the loop included; neither waits for
// the work. Work must catch its own errors: one that escapes is logged and
// dropped.

#include <functional>

namespace corvane::runtime {

class Executor {
 public:
  virtual ~Executor() = default;
  virtual void runBlocking(std::function<void()> work) = 0;
  virtual void runOnDatabase(std::function<void()> work) = 0;
};

}  // namespace corvane::runtime
