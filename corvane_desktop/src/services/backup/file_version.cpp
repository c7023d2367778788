/*
 * Takes a file's version from its open descriptor, so it describes the file being read and not
 * what its name has come to mean. A reader takes wallClockNs before opening and fileVersionOf
 * before reading, then asks unchangedSince afterwards; changedTooRecently says when equal times
 * are not proof enough.
 */
#include "services/backup/file_version.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace corvane {

namespace {

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileVersion versionFrom(const struct stat& st) {
  return FileVersion{.device = st.st_dev,
                     .inode = st.st_ino,
                     .size = static_cast<std::int64_t>(st.st_size),
                     .modifiedNs = nanoseconds(st.st_mtim),
                     .changedNs = nanoseconds(st.st_ctim)};
}

// Twice the coarsest clock tick file times advance by (10 ms), with room.
constexpr std::int64_t kTimeSlackNs = 50'000'000;

}  // namespace

std::int64_t wallClockNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

bool changedTooRecently(const FileVersion& version, std::int64_t readStartNs) {
  // The later of the two times counts, since a program can set a modification time back but not a
  // change time that way. For a start at 1,000,000,000 ns, a change at 950,000,001 is too recent
  // and one at 950,000,000 is not.
  return std::max(version.modifiedNs, version.changedNs) > readStartNs - kTimeSlackNs;
}

FileVersion fileVersionOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FileSystemError("stat failed", path, errno);
  return versionFrom(st);
}

bool unchangedSince(int fd, const std::string& path, const FileVersion& before) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(versionFrom(st) == before)) return false;
  struct stat named {};
  // The name now leading elsewhere (or nowhere) means the file was replaced.
  return ::lstat(path.c_str(), &named) == 0 && named.st_dev == before.device && named.st_ino == before.inode;
}

}  // namespace corvane
