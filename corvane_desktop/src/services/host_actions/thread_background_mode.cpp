#include "services/host_actions/thread_background_mode.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace corvane {

namespace {

constexpr int kWhoProcess = 1;  // IOPRIO_WHO_PROCESS: one thread, by its id
constexpr int kClassShift = 13;
constexpr int kClassIdle = 3;

std::vector<long> threadIds() {
  std::vector<long> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    try {
      ids.push_back(std::stol(entry.path().filename().string()));
    } catch (const std::exception&) {
    }
  }
  return ids;
}

bool setNice(long tid, int nice) { return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0; }

bool setIoPriority(long tid, int value) {
  return ::syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(tid), value) == 0;
}

}  // namespace

bool mayRestoreNice(int nice) {
  if (::geteuid() == 0) return true;  // the right to raise priority again
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NICE, &limit) != 0) return false;
  // The lowest nice value this process may go back to is 20 - the soft limit.
  return limit.rlim_cur == RLIM_INFINITY || 20 - static_cast<long>(limit.rlim_cur) <= nice;
}

int threadNice(long tid) {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return errno == 0 ? nice : 0;
}

int threadIoPriority(long tid) {
  const long value = ::syscall(SYS_ioprio_get, kWhoProcess, static_cast<int>(tid));
  return value < 0 ? 0 : static_cast<int>(value);
}

int idleIoPriority() { return kClassIdle << kClassShift; }

bool ThreadBackgroundMode::set(bool on) {
  bool all = true;
  if (on) {
    saved_.clear();
    const long self = ::syscall(SYS_gettid);
    base_ = Saved{threadNice(self), threadIoPriority(self)};
    // Lowering what cannot be raised again would leave the window slow for good.
    if (!mayRestoreNice(base_.nice)) return false;
    for (long tid : threadIds()) {
      saved_[tid] = Saved{threadNice(tid), threadIoPriority(tid)};
      // A thread that ended meanwhile is no failure.
      if (!setNice(tid, kBackgroundNice) && errno != ESRCH) all = false;
      if (!setIoPriority(tid, idleIoPriority()) && errno != ESRCH) all = false;
    }
    return all;
  }
  for (long tid : threadIds()) {
    auto it = saved_.find(tid);
    const Saved back = it == saved_.end() ? base_ : it->second;
    if (!setNice(tid, back.nice) && errno != ESRCH) all = false;
    if (!setIoPriority(tid, back.ioprio) && errno != ESRCH) all = false;
  }
  saved_.clear();
  return all;
}

}  // namespace corvane
