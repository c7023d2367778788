#include "platform/interrupt_shield.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

namespace corvane {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::mutex gMutex;
int gDepth = 0;                       // shields up; guarded by gMutex
struct sigaction gPrevious[3];        // dispositions before the outermost shield
bool gInstalled[3] = {false, false, false};
std::atomic<int> gUp{0};              // the same count, readable without the lock
volatile sig_atomic_t gHeld = 0;      // the first signal that arrived under a shield
std::atomic<const char*> gWhat{nullptr};

void writeAll(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Async-signal-safe: remembers the signal and says once what is being finished.
void onSignal(int sig) {
  if (gHeld != 0) return;
  gHeld = sig;
  writeAll("\nInterrupted: finishing ");
  const char* what = gWhat.load();
  writeAll(what ? what : "the current step");
  writeAll(" first...\n");
}

}  // namespace

InterruptShield::InterruptShield(const char* what) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gDepth++ > 0) {
    gUp.fetch_add(1);
    return;
  }
  gWhat.store(what);
  gHeld = 0;
  for (int i = 0; i < 3; ++i) {
    struct sigaction current {};
    gInstalled[i] = false;
    if (::sigaction(kSignals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction hold {};
    hold.sa_handler = onSignal;
    sigemptyset(&hold.sa_mask);
    hold.sa_flags = SA_RESTART;
    if (::sigaction(kSignals[i], &hold, &gPrevious[i]) == 0) gInstalled[i] = true;
  }
  gUp.fetch_add(1);
}

InterruptShield::~InterruptShield() {
  int held = 0;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gUp.fetch_sub(1);
    if (--gDepth > 0) return;
    for (int i = 0; i < 3; ++i) {
      if (gInstalled[i]) ::sigaction(kSignals[i], &gPrevious[i], nullptr);
      gInstalled[i] = false;
    }
    held = gHeld;
    gHeld = 0;
  }
  // The work is done and stored: the interrupt now has its usual effect.
  if (held != 0) ::raise(held);
}

bool InterruptShield::raised() { return gUp.load() > 0; }

void InterruptShield::waitUntilLifted(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (raised() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace corvane
