#pragma once
// BackgroundMode on Linux: the whole process, thread by thread. Linux keeps
// the nice value and the I/O class per thread (setpriority on process 0
// lowers only the calling thread), so entering walks /proc/self/task and
// gives every thread nice 10 and the idle I/O class, keeping what each had;
// a thread started meanwhile inherits the lowered values from the thread
// that starts it. Leaving gives every thread back what it had, and a thread
// started inside the scope what the entering thread had.
//
// Raising a thread's priority again needs the right to (root, or a nice
// limit that allows it), which Windows' own mode never does: without it
// set(true) changes nothing and answers false, so the process stays at
// normal priority rather than low for good. set() also answers false when
// any thread could not be changed.
// Called under ProcessPriorityService's lock.
#include <map>
#include <string>

#include "services/host_actions/process_priority.h"

namespace corvane {

class ThreadBackgroundMode : public BackgroundMode {
 public:
  static constexpr int kBackgroundNice = 10;

  std::string mechanism() const override { return "linux-thread-nice-and-idle-io"; }
  bool set(bool on) override;

 private:
  struct Saved {
    int nice = 0;
    int ioprio = 0;
  };
  std::map<long, Saved> saved_;
  Saved base_;
};

// Whether this process may set its nice value back to `nice` once lowered.
bool mayRestoreNice(int nice);
// The nice value and the raw I/O priority of one thread of this process.
int threadNice(long tid);
int threadIoPriority(long tid);
// The I/O priority value of the idle class.
int idleIoPriority();

}  // namespace corvane
