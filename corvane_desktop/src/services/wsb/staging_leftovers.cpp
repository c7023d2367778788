#include "services/wsb/staging_leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "platform/temporary_owner.h"
#include "runtime/run_log.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMarkerStem = "writer.tmp-";
constexpr const char* kRootTreeMark = "root-tree.wbadmin";

// A real folder owned by this user or the administrator: the only kind a
// run stages in, so the only kind whose contents it may remove.
bool isOwnFolder(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0);
}

bool isSetLeaf(const std::string& name, const std::string& prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// True when the folder's marker names a writer of this machine that is gone;
// false for a live writer, another machine's, or no marker at all.
bool writerGone(const fs::path& leaf) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(leaf, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kMarkerStem)) continue;
    return temporaryOwnerGone(temporaryOwnerTagOf(name, ".tmp-"));
  }
  return false;
}

// Every staging folder on the volume whose run marked the root tree, with
// whether its writer is gone.
std::vector<std::pair<fs::path, bool>> rootTreeMarks(const fs::path& volumeRoot) {
  std::vector<std::pair<fs::path, bool>> marks;
  const fs::path corvane = volumeRoot / "Corvane";
  if (!isOwnFolder(corvane)) return marks;
  std::error_code ec;
  for (auto kind = fs::directory_iterator(corvane, ec); !ec && kind != fs::directory_iterator(); kind.increment(ec)) {
    if (!isOwnFolder(kind->path())) continue;
    std::error_code leafEc;
    for (auto leaf = fs::directory_iterator(kind->path(), leafEc); !leafEc && leaf != fs::directory_iterator();
         leaf.increment(leafEc)) {
      std::error_code markEc;
      if (isOwnFolder(leaf->path()) && fs::exists(fs::symlink_status(leaf->path() / kRootTreeMark, markEc))) {
        marks.emplace_back(leaf->path(), writerGone(leaf->path()));
      }
    }
  }
  return marks;
}

std::uint64_t nextUnique() {
  static std::atomic<std::uint64_t> serial{0};
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) + ++serial;
}

}  // namespace

void markStagingWriter(const fs::path& stagingFolder) {
  const fs::path marker = stagingFolder / (std::string(kMarkerStem) + temporaryOwnerTag(nextUnique()));
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw FileSystemError("create", marker.string(), errno);
  ::close(fd);
}

void markRootTree(const fs::path& stagingFolder) {
  const fs::path mark = stagingFolder / kRootTreeMark;
  const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw FileSystemError("create", mark.string(), errno);
  ::close(fd);
}

void unmarkRootTree(const fs::path& stagingFolder, RunLogger& log) {
  std::error_code ec;
  fs::remove(stagingFolder / kRootTreeMark, ec);
  if (ec) log.error("staging root-tree mark could not be removed: " + ec.message());
}

RootTreeOwner rootTreeOwner(const fs::path& volumeRoot) {
  RootTreeOwner owner = RootTreeOwner::none;
  for (const auto& [leaf, gone] : rootTreeMarks(volumeRoot)) {
    if (!gone) return RootTreeOwner::liveRun;
    owner = RootTreeOwner::deadRun;
  }
  return owner;
}

bool removeDeadRunRootTree(const fs::path& volumeRoot, const std::string& displayRoot, RunLogger& log) {
  bool removed = false;
  for (const auto& [leaf, gone] : rootTreeMarks(volumeRoot)) {
    if (!gone) continue;
    const fs::path tree = volumeRoot / "WindowsImageBackup";
    std::error_code ec;
    if (isOwnFolder(tree)) {
      const std::uintmax_t entries = fs::remove_all(tree, ec);
      if (ec) {
        log.error("staging_leftover could not be removed: " + displayRoot + "WindowsImageBackup: " + ec.message());
        continue;
      }
      log.info("staging_leftover removed=" + displayRoot + "WindowsImageBackup entries=" + std::to_string(entries) +
               " reason=the run that started wbadmin there (" + leaf.filename().string() +
               ") ended before moving it into its staging folder");
      removed = true;
    }
    fs::remove(leaf / kRootTreeMark, ec);
    if (ec) log.error("staging root-tree mark could not be removed: " + ec.message());
  }
  return removed;
}

int removeDeadRunStaging(const fs::path& volumeRoot, const std::string& displayRoot, const std::string& kind,
                         const std::string& setLeafPrefix, RunLogger& log) {
  const fs::path corvane = volumeRoot / "Corvane";
  const fs::path kindFolder = corvane / kind;
  if (!isOwnFolder(corvane) || !isOwnFolder(kindFolder)) return 0;
  std::vector<fs::path> dead;
  std::error_code ec;
  for (auto it = fs::directory_iterator(kindFolder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (isSetLeaf(it->path().filename().string(), setLeafPrefix) && isOwnFolder(it->path()) && writerGone(it->path())) {
      dead.push_back(it->path());
    }
  }
  if (ec) log.error("staging_leftover listing of " + displayRoot + "Corvane\\" + kind + " failed: " + ec.message());
  int removed = 0;
  for (const fs::path& leaf : dead) {
    const std::string display = displayRoot + "Corvane\\" + kind + "\\" + leaf.filename().string();
    std::error_code removeEc;
    const std::uintmax_t entries = fs::remove_all(leaf, removeEc);
    if (removeEc) {
      log.error("staging_leftover could not be removed: " + display + ": " + removeEc.message());
      continue;
    }
    log.info("staging_leftover removed=" + display + " entries=" + std::to_string(entries) +
             " reason=its run ended without cleaning up");
    ++removed;
  }
  if (removed > 0) {
    // The dead run made these folders when they were missing and would have
    // removed them; they go when nothing else is left in them.
    std::error_code ignored;
    if (fs::remove(kindFolder, ignored)) fs::remove(corvane, ignored);
  }
  return removed;
}

}  // namespace corvane
