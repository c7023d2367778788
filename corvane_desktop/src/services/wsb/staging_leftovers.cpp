#include "services/wsb/staging_leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <regex>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/time_format.h"
#include "platform/temporary_owner.h"
#include "runtime/run_log.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMarkerStem = "writer.tmp-";
constexpr const char* kRootTreeMark = "root-tree.wbadmin";
constexpr const char* kRestoreTreeMark = "root-tree.restore";
constexpr const char* kRestoreEndedMark = "ended.restore";

// How far from the time a run marked the root tree the start of the backup
// wbadmin wrote there may lie (its version folder is named by that start):
// wbadmin starts right after the mark, its shadow copies may take a while.
constexpr auto kStartedBefore = std::chrono::minutes(2);
constexpr auto kStartedAfter = std::chrono::minutes(30);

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

// Creates `file` (it must not exist) holding `body`.
void writeNewFile(const fs::path& file, const std::string& body) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw FileSystemError("create", file.string(), errno);
  std::size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      throw FileSystemError("write", file.string(), error);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::optional<nlohmann::json> readMark(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 4096;) text.append(buffer, n);
  ::close(fd);
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return doc.is_object() ? std::optional<nlohmann::json>(doc) : nlohmann::json::object();
}

// When a run marked the root tree: the mark's "time", or (a mark of an
// older version, empty) when the file was written.
std::optional<SystemTime> markedAt(const fs::path& mark) {
  const std::optional<nlohmann::json> doc = readMark(mark);
  if (!doc) return std::nullopt;
  if (auto it = doc->find("time"); it != doc->end() && it->is_number_integer()) {
    return fromEpochMillis(it->get<std::int64_t>());
  }
  struct stat st {};
  if (::lstat(mark.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::from_time_t(st.st_mtime);
}

// The start of the backup a version folder "Backup YYYY-MM-DD HHMMSS" holds
// (wbadmin names it in UTC).
std::optional<SystemTime> versionFolderTime(const std::string& name) {
  static const std::regex pattern(R"(^Backup\s+(\d{4})-(\d{2})-(\d{2})\s+(\d{2})(\d{2})(\d{2})$)");
  std::smatch m;
  if (!std::regex_match(name, m, pattern)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// What a root tree holds, as the run that marked it at `marked` sees it:
// the version folders that run started, and every other version folder.
struct TreeReading {
  std::vector<fs::path> runs;
  std::vector<fs::path> others;
  SystemTime newest{};  // the latest change of any entry in the tree
};

TreeReading readTree(const fs::path& tree, SystemTime marked) {
  TreeReading reading;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) {
      reading.newest = std::max(reading.newest, std::chrono::system_clock::from_time_t(st.st_mtime));
    }
    // WindowsImageBackup\<computer>\Backup ...: version folders lie two deep.
    if (it.depth() != 1 || it->is_symlink()) continue;
    if (const std::optional<SystemTime> started = versionFolderTime(it->path().filename().string())) {
      const bool theRuns = *started >= marked - kStartedBefore && *started <= marked + kStartedAfter;
      (theRuns ? reading.runs : reading.others).push_back(it->path());
    }
  }
  if (ec) reading.others.push_back(tree);  // not read whole: nothing is proven
  return reading;
}

// The identity of a folder entry: its device and inode (kept by a rename on
// one volume).
std::optional<std::pair<std::uint64_t, std::uint64_t>> identityOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

bool isRunLeaf(const std::string& name) {
  const std::size_t dash = name.rfind('-');
  return dash != std::string::npos && dash > 0 && dash + 1 < name.size() &&
         name.find_first_not_of("0123456789", dash + 1) == std::string::npos;
}

bool hasEntry(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

void markStagingWriter(const fs::path& stagingFolder) {
  const fs::path marker = stagingFolder / (std::string(kMarkerStem) + temporaryOwnerTag(nextUnique()));
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw FileSystemError("create", marker.string(), errno);
  ::close(fd);
}

void markRootTree(const fs::path& stagingFolder) {
  writeNewFile(stagingFolder / kRootTreeMark,
               nlohmann::json{{"time", epochMillis(std::chrono::system_clock::now())}}.dump());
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
    const std::string display = displayRoot + "WindowsImageBackup";
    std::error_code ec;
    const std::optional<SystemTime> marked = markedAt(leaf / kRootTreeMark);
    if (marked && isOwnFolder(tree)) {
      // Only what the dead run made goes: the backup its wbadmin started (a
      // version folder named by a start right after the mark), or a tree
      // holding nothing newer than that. A tree written later (the
      // administrator's own Windows Server Backup) is another's, and stays
      // refused as any unmarked tree is.
      const TreeReading reading = readTree(tree, *marked);
      const bool wholeTree = reading.others.empty() &&
                             (!reading.runs.empty() || reading.newest <= *marked + kStartedAfter);
      if (wholeTree) {
        const std::uintmax_t entries = fs::remove_all(tree, ec);
        if (ec) {
          log.error("staging_leftover could not be removed: " + display + ": " + ec.message());
          continue;
        }
        log.info("staging_leftover removed=" + display + " entries=" + std::to_string(entries) +
                 " reason=the run that started wbadmin there (" + leaf.filename().string() +
                 ") ended before moving it into its staging folder");
        removed = true;
      } else {
        for (const fs::path& version : reading.runs) {
          std::error_code versionEc;
          const std::uintmax_t entries = fs::remove_all(version, versionEc);
          if (versionEc) {
            log.error("staging_leftover could not be removed: " + display + "\\" +
                      version.parent_path().filename().string() + "\\" + version.filename().string() + ": " +
                      versionEc.message());
            continue;
          }
          log.info("staging_leftover removed=" + display + "\\" + version.parent_path().filename().string() + "\\" +
                   version.filename().string() + " entries=" + std::to_string(entries) +
                   " reason=the backup the run " + leaf.filename().string() + " started there before it ended");
        }
        log.info("staging_leftover kept=" + display + " reason=it holds what the run " + leaf.filename().string() +
                 " that marked it did not make (written after it ended)");
      }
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

void markRestoreTreeMove(const fs::path& stagingFolder, const fs::path& tree) {
  const std::optional<std::pair<std::uint64_t, std::uint64_t>> identity = identityOf(tree);
  if (!identity) throw FileSystemError("stat", tree.string(), errno);
  writeNewFile(stagingFolder / kRestoreTreeMark,
               nlohmann::json{{"device", identity->first},
                              {"inode", identity->second},
                              {"time", epochMillis(std::chrono::system_clock::now())}}
                   .dump());
}

void unmarkRestoreTreeMove(const fs::path& stagingFolder, RunLogger& log) {
  std::error_code ec;
  fs::remove(stagingFolder / kRestoreTreeMark, ec);
  if (ec) log.error("staging root-tree mark could not be removed: " + ec.message());
}

void markRestoreEnded(const fs::path& stagingFolder) { writeNewFile(stagingFolder / kRestoreEndedMark, ""); }

int removeRestoreLeftovers(const fs::path& volumeRoot, const std::string& displayRoot, const std::string& kind,
                           RunLogger& log) {
  const fs::path corvane = volumeRoot / "Corvane";
  const fs::path kindFolder = corvane / kind;
  if (!isOwnFolder(corvane) || !isOwnFolder(kindFolder)) return 0;
  const fs::path tree = volumeRoot / "WindowsImageBackup";
  const std::string treeDisplay = displayRoot + "WindowsImageBackup";
  int removed = 0;
  std::error_code ec;
  std::vector<fs::path> leaves;
  for (auto it = fs::directory_iterator(kindFolder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    leaves.push_back(it->path());
  }
  if (ec) log.error("staging_leftover listing of " + displayRoot + "Corvane\\" + kind + " failed: " + ec.message());
  for (const fs::path& leaf : leaves) {
    const std::string name = leaf.filename().string();
    if (!isRunLeaf(name) || !isOwnFolder(leaf)) continue;
    // Its restore ended (failed; its folder kept for diagnosis) or its
    // process is gone (killed). A folder without either mark is no
    // restore's of this version, or one still under way: it stays.
    const bool ended = hasEntry(leaf / kRestoreEndedMark);
    if (!ended && !writerGone(leaf)) continue;
    const std::string display = displayRoot + "Corvane\\" + kind + "\\" + name;
    // The tree that restore moved to the volume's root is the very folder
    // it marked (a rename keeps it): it goes, and the way is clear again.
    if (const std::optional<nlohmann::json> mark = readMark(leaf / kRestoreTreeMark)) {
      const std::optional<std::pair<std::uint64_t, std::uint64_t>> atRoot = identityOf(tree);
      const bool same = atRoot && mark->value("device", std::uint64_t{0}) == atRoot->first &&
                        mark->value("inode", std::uint64_t{0}) == atRoot->second;
      if (same && isOwnFolder(tree)) {
        std::error_code treeEc;
        const std::uintmax_t entries = fs::remove_all(tree, treeEc);
        if (treeEc) {
          log.error("staging_leftover could not be removed: " + treeDisplay + ": " + treeEc.message());
          continue;  // the folder keeps the mark that names the tree
        }
        log.info("staging_leftover removed=" + treeDisplay + " entries=" + std::to_string(entries) +
                 " reason=the restore " + name + " moved it there and ended without taking it back");
      } else if (atRoot) {
        log.info("staging_leftover kept=" + treeDisplay + " reason=it is not the tree the restore " + name +
                 " moved there");
      }
    }
    std::error_code removeEc;
    const std::uintmax_t entries = fs::remove_all(leaf, removeEc);
    if (removeEc) {
      log.error("staging_leftover could not be removed: " + display + ": " + removeEc.message());
      continue;
    }
    log.info("staging_leftover removed=" + display + " entries=" + std::to_string(entries) + " reason=" +
             (ended ? "an earlier restore failed and kept it for diagnosis" : "its restore ended without cleaning up"));
    ++removed;
  }
  if (removed > 0) {
    // Made by those restores when they were missing: they go when nothing
    // else is left in them.
    std::error_code ignored;
    if (fs::remove(kindFolder, ignored)) fs::remove(corvane, ignored);
  }
  return removed;
}

}  // namespace corvane
