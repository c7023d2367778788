#pragma once
// FileVersion: what tells one state of a file's content from another without
// reading it: its device and inode, size, and modification and change times
// to the nanosecond. A reading that finds the same version before and after
// it, with the path still naming that file, read a state that existed; one
// that does not may hold part old and part new content (a file rewritten
// while it was read) and must be read again or not stored at all.
//
// Blocking (one or two stat calls); any thread; no shared state.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/errors.h"

namespace corvane {

struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileVersion&) const = default;
};

// The version of the open file `fd`; raises FileSystemError("stat failed").
FileVersion fileVersionOf(int fd, const std::string& path);

// True when the open file is still at `before` and `path` still names it
// (a file replaced under its name counts as changed).
bool unchangedSince(int fd, const std::string& path, const FileVersion& before);

// The wall clock in nanoseconds since the epoch, as file times count.
std::int64_t wallClockNs();

// True when the file's last change is so close to `readStartNs` (taken just
// before it was opened) that a write during the reading may have left its
// times as they were: file times advance by the system's clock tick, not
// by each write. Such a reading proves nothing by its times alone; it must
// be read again and found the same.
bool changedTooRecently(const FileVersion& version, std::int64_t readStartNs);

// How many times a file that changes while it is read is read in all before
// it is given up for this run (a file changed just before it is read takes
// two readings that agree).
inline constexpr int kStableReadAttempts = 4;

// A file that changed during every one of its readings: not stored this
// run, reported failed with this text after its path.
class FileChangedWhileRead : public StateError {
 public:
  FileChangedWhileRead() : StateError("changed while it was read") {}
};

}  // namespace corvane
