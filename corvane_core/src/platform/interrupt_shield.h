#pragma once
// InterruptShield: a short stretch of work that an interrupt must not cut in
// half, such as renewing the sign-in: once the refresh request is sent, the
// account service has spent the old refresh token, and a process that dies
// before it stores the new pair signs the machine out for good.
//
// While at least one shield is up, SIGINT, SIGTERM and SIGHUP are held: the
// first one prints "Interrupted: finishing <what> first..." on standard error
// and is raised again, with the disposition the process had before, when the
// last shield comes down. A process whose signals are taken by a watcher
// thread (the backup commands' InterruptWatcher) asks waitUntilLifted()
// before it exits at once. A signal the process ignores stays ignored.
//
// Shields nest and may be raised from any thread at once; the work under a
// shield must end by itself (its requests have time-outs). Cost: two
// sigaction calls per signal for the outermost shield, a counter otherwise.

#include <chrono>

namespace corvane {

class InterruptShield {
 public:
  // `what` must outlive the shield (a literal): it is printed from the
  // signal handler.
  explicit InterruptShield(const char* what);
  ~InterruptShield();
  InterruptShield(const InterruptShield&) = delete;
  InterruptShield& operator=(const InterruptShield&) = delete;

  // True while any shield is up.
  static bool raised();
  // Waits until no shield is up, or at most `limit`.
  static void waitUntilLifted(std::chrono::milliseconds limit);
};

}  // namespace corvane
