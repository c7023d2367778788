#pragma once
// Whether a process of this machine is still there, and this machine's name:
// how a lock or lease left by a process that was killed is recognised as
// stale at once instead of after its time-out.
//
// processIsAlive answers false for a pid of 0 or below, for a pid no process
// has, and for a process that has ended but not yet been reaped (a zombie);
// true for any other process, also one of another user. A pid reused by a
// new process reads as alive: a lock, lease or temporary name therefore
// keeps its holder's start beside its pid (processStartTime) and is judged
// with processStillRuns, which tells the holder from a later process that
// got its pid.
// Any thread; one system call and, on Linux, one read of /proc.

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {

bool processIsAlive(std::int64_t pid);
// When the process `pid` started, in the system's own ticks since boot
// (Linux: field 22 of /proc/<pid>/stat); nothing when there is no such
// process or it cannot be read. With the pid it names one process for good:
// a pid reused by a later process has another start.
std::optional<std::uint64_t> processStartTime(std::int64_t pid);
// processIsAlive, and when `startTime` is known (not 0) the process with that
// pid is the one that started then; a start that cannot be read counts as a match.
bool processStillRuns(std::int64_t pid, std::uint64_t startTime);
// The file name of the program the process `pid` runs ("corvane_desktop");
// nothing when it cannot be read (no such process, another user's).
std::optional<std::string> processProgramName(std::int64_t pid);
// gethostname(), or "unknown-host" when it fails.
std::string localHostName();
// The kernel's id of this boot of the machine (Linux: boot_id), "" where
// there is none. A holder that wrote another boot's id is gone, whatever
// process now has its pid.
std::string localBootId();

}  // namespace corvane
