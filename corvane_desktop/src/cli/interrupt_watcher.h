#pragma once
// InterruptWatcher turns Ctrl+C (SIGINT) and SIGTERM into a cancellation of
// the running backup or restore, so the runner stops at its next checkpoint
// and cleans up instead of dying half-way. A second signal ends the process
// at once (exit status 130), after `beforeExitNow` (when given) has removed
// what must not outlive the process (a snapshot file in clear); it runs on
// the watching thread and must not wait for the interrupted work.
//
// Construct it on the main thread before the runner starts its threads (they
// inherit the blocked signal mask); the destructor stops the watching thread
// and restores the mask. One instance at a time.

#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "runtime/cancellation.h"

namespace corvane {

class InterruptWatcher {
 public:
  // `what` names what the first signal stops, in the line it prints:
  // "Interrupted: stopping <what> (press Ctrl+C again to exit now)...".
  // `beforeExitNow` runs before a second signal ends the process at once.
  explicit InterruptWatcher(CancellationToken token, std::string what = "after the current step",
                            std::function<void()> beforeExitNow = nullptr);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  bool interrupted() const { return interrupted_.load(); }
  // The first signal also ends every network transfer under way
  // (abortHttpTransfers): for work that needs no network to stop cleanly,
  // such as a restore waiting on a server that trickles its answer.
  void abortTransfersOnInterrupt() { abortTransfers_.store(true); }

 private:
  CancellationToken token_;
  std::string what_;
  std::function<void()> beforeExitNow_;
  sigset_t watched_{};
  sigset_t previous_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> abortTransfers_{false};
  std::thread thread_;
};

}  // namespace corvane
