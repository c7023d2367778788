#pragma once
// Background processing mode while backups run outside performance mode.
//
// ProcessPriorityService counts the open scopes: the first enter lowers the
// process (BackgroundMode::set(true)) and remembers whether that worked; the
// last exit raises it again, only when it was lowered. Two overlapping
// backups so enter the mode once and leave it once. Every step writes its
// "[priority] " line; an exit with no open scope is written and ignored.
// ProcessPriorityScope::run wraps a body in enter/exit (exit also when the
// body raises) and hands back its result.
//
// Scopes open and close on the workers that run backups, so the count is
// guarded by a mutex; set() runs under it (a few system calls).
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "services/host_actions/debug_line.h"

namespace corvane {

// The system's priority switch for the whole process.
class BackgroundMode {
 public:
  virtual ~BackgroundMode() = default;
  // The mechanism's name in the diagnostic lines.
  virtual std::string mechanism() const = 0;
  // Enters (true) or leaves (false) background mode; false or an exception when that failed.
  virtual bool set(bool on) = 0;
};

class ProcessPriorityService {
 public:
  explicit ProcessPriorityService(BackgroundMode& mode, DebugLine debug = stderrDebugLine);

  // The process's service over the platform's mechanism.
  static ProcessPriorityService& instance();

  void enterBackgroundMode();
  void exitBackgroundMode();

  int openScopes() const;
  bool lowered() const;

 private:
  bool setBackground(bool on);

  BackgroundMode& mode_;
  DebugLine debug_;
  mutable std::mutex mu_;
  int count_ = 0;
  bool entered_ = false;
};

class ProcessPriorityScope {
 public:
  template <class Body>
  static auto run(ProcessPriorityService& service, Body&& body) -> decltype(body()) {
    service.enterBackgroundMode();
    struct Exit {
      ProcessPriorityService& s;
      ~Exit() { s.exitBackgroundMode(); }
    } exit{service};
    return std::forward<Body>(body)();
  }
  template <class Body>
  static auto run(Body&& body) -> decltype(body()) {
    return run(ProcessPriorityService::instance(), std::forward<Body>(body));
  }
};

}  // namespace corvane
