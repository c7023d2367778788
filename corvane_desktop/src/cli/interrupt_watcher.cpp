/*
 * Signals are blocked and then collected by a polling thread, so the reaction to them is ordinary
 * code, free of the limits of a signal handler. The first one cancels the token; a second leaves
 * through _exit, which runs no destructors.
 */
#include "cli/interrupt_watcher.h"

#include <pthread.h>
#include <unistd.h>

#include <ctime>
#include <iostream>

#include "common/visible_text.h"
#include "net/http_transport.h"
#include "platform/interrupt_shield.h"

namespace corvane {

InterruptWatcher::InterruptWatcher(CancellationToken token, std::string what, std::function<void()> beforeExitNow)
    : token_(std::move(token)), what_(std::move(what)), beforeExitNow_(std::move(beforeExitNow)) {
  sigemptyset(&watched_);
  sigaddset(&watched_, SIGINT);
  sigaddset(&watched_, SIGTERM);
  // Must come before the thread starts: the thread inherits this mask, and sigtimedwait needs the
  // signals blocked.
  pthread_sigmask(SIG_BLOCK, &watched_, &previous_);
  thread_ = std::thread([this] {
    const timespec tick{0, 100 * 1000 * 1000};
    while (!stop_.load()) {
      const int sig = sigtimedwait(&watched_, nullptr, &tick);
      // A timeout lands here about every 100 ms, which bounds how long an idle watcher takes to
      // notice stop_.
      if (sig <= 0) continue;
      if (interrupted_.exchange(true)) {
        std::cerr << "\nInterrupted again; exiting now." << std::endl;
        // A sign-in renewal under way is seen through first: the server
        // has spent the old refresh token, and its new pair must be stored.
        InterruptShield::waitUntilLifted(std::chrono::seconds(90));
        if (beforeExitNow_) beforeExitNow_();
        ::_exit(130);
      }
      std::cerr << "\nInterrupted: stopping " << oneLineText(what_) << " (press Ctrl+C again to exit now)..."
                << std::endl;
      token_.cancel();
      if (abortTransfers_.load()) abortHttpTransfers();
    }
  });
}

InterruptWatcher::~InterruptWatcher() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace corvane
