/*
 * Switches the process's mode only when the count of open scopes leaves zero or comes back to it.
 * An exception from the mode is turned into false, so both directions treat it as an ordinary
 * failure and the count stays right.
 */
#include "services/host_actions/process_priority.h"

#include "services/host_actions/thread_background_mode.h"

namespace corvane {

ProcessPriorityService::ProcessPriorityService(BackgroundMode& mode, DebugLine debug)
    : mode_(mode), debug_(std::move(debug)) {}

ProcessPriorityService& ProcessPriorityService::instance() {
  // The mode comes first because the service keeps a reference to it; statics are destroyed in
  // reverse order, so it also outlives the service.
  static ThreadBackgroundMode mode;
  static ProcessPriorityService service(mode);
  return service;
}

// Takes no lock: enter and exit call it while they hold mu_, which is not recursive.
bool ProcessPriorityService::setBackground(bool on) {
  try {
    return mode_.set(on);
  } catch (const std::exception& e) {
    debug_(std::string("[priority] _setBackground threw: ") + e.what());
    return false;
  }
}

void ProcessPriorityService::enterBackgroundMode() {
  std::lock_guard lock(mu_);
  if (count_ == 0) {
    entered_ = setBackground(true);
    debug_(entered_ ? "[priority] entered background mode via " + mode_.mechanism()
                    : "[priority] entered background mode FAILED on " + mode_.mechanism() +
                          " — continuing at normal priority");
  }
  // Counted after a failed enter too, so that each exit finds its match and nested enters do not
  // try again.
  ++count_;
}

void ProcessPriorityService::exitBackgroundMode() {
  std::lock_guard lock(mu_);
  if (count_ == 0) {
    debug_("[priority] exitBackgroundMode called when count=0 — ignored");
    return;
  }
  --count_;
  if (count_ == 0 && entered_) {
    debug_(setBackground(false) ? "[priority] restored normal priority"
                                : "[priority] restore-normal FAILED — process stays low");
    entered_ = false;
  }
}

int ProcessPriorityService::openScopes() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool ProcessPriorityService::lowered() const {
  std::lock_guard lock(mu_);
  return entered_;
}

}  // namespace corvane
