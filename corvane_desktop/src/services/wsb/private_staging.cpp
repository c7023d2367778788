/*
 * Builds a private staging path one folder at a time and later takes it down again. create() makes
 * or checks each parent, then makes the leaf, remembering which parents were new; a failure on the
 * way removes just those. remove() uses the same list after deleting the leaf. No destructor
 * cleans up, so the owner has to call remove().
 */
#include "services/wsb/private_staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/errors.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Makes `dir` (private) or checks the one there; true when this call made it.
bool ensurePrivateFolder(const fs::path& dir, const std::string& display) {
  // Creating first and examining only on EEXIST leaves no gap between a check and the creation.
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  const int err = errno;
  if (err != EEXIST) throw FileSystemError("mkdir", dir.string(), err);
  struct stat st {};
  // lstat describes the entry itself, so a link is seen as a link and not as the folder it points
  // to.
  if (::lstat(dir.c_str(), &st) != 0) throw FileSystemError("lstat", dir.string(), errno);
  if (S_ISLNK(st.st_mode)) throw StateError("Refusing to stage in " + display + ": it is a link");
  if (!S_ISDIR(st.st_mode)) throw StateError("Refusing to stage in " + display + ": it is not a folder");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    throw StateError("Refusing to stage in " + display + ": it is owned by another user");
  }
  // 077 covers the group and other bits: 0755 leaves 055 and is tightened to 0700, while 0700
  // leaves 0 and is not touched.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    throw FileSystemError("chmod", dir.string(), errno);
  }
  return false;
}

}  // namespace

bool entryExists(const fs::path& path) {
  std::error_code ec;
  // The link itself is examined, so one whose target is missing still counts as existing. A path
  // that cannot be examined gives false.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

PrivateStaging PrivateStaging::create(const fs::path& volumeRoot, const std::string& displayRoot,
                                      const std::vector<std::string>& parents, const std::string& leaf) {
  PrivateStaging staging;
  fs::path dir = volumeRoot;
  std::string display = displayRoot;
  auto join = [&display](const std::string& part) {
    // A root such as "E:\" already ends in a backslash, so "Corvane" follows directly; later parts
    // get one added.
    if (!display.empty() && display.back() != '\\') display += '\\';
    display += part;
  };
  try {
    for (const std::string& part : parents) {
      dir /= part;
      join(part);
      if (ensurePrivateFolder(dir, display)) staging.createdParents_.push_back(dir);
    }
    dir /= leaf;
    join(leaf);
    // The same call tests and creates, so of two runs choosing one leaf only one can succeed.
    if (::mkdir(dir.c_str(), 0700) != 0) {
      const int err = errno;
      if (err == EEXIST) throw StateError("Refusing to stage in " + display + ": it exists already");
      throw FileSystemError("mkdir", dir.string(), err);
    }
  } catch (...) {
    staging.removed_ = true;
    std::error_code ignored;
    // Deepest first, because fs::remove takes a folder only when it is empty.
    for (auto it = staging.createdParents_.rbegin(); it != staging.createdParents_.rend(); ++it) {
      fs::remove(*it, ignored);
    }
    throw;
  }
  staging.path_ = dir;
  staging.displayPath_ = display;
  return staging;
}

std::optional<std::string> PrivateStaging::remove() {
  if (removed_ || path_.empty()) return std::nullopt;
  std::error_code ec;
  fs::remove_all(path_, ec);
  // removed_ is still false here, so a later call tries again.
  if (ec) return ec.message();
  removed_ = true;
  for (auto it = createdParents_.rbegin(); it != createdParents_.rend(); ++it) {
    std::error_code ignored;
    fs::remove(*it, ignored);  // fails, as wanted, while another run's folder is inside
  }
  return std::nullopt;
}

}  // namespace corvane
