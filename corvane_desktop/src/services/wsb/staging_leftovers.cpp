#include "services/wsb/staging_leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/time_format.h"
#include "platform/atomic_file.h"
#include "platform/installation_id.h"
#include "platform/process_liveness.h"
#include "platform/temporary_owner.h"
#include "runtime/run_log.h"
#include "services/wsb/wbadmin_output.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMarkerStem = "writer.tmp-";
constexpr const char* kRootTreeMark = "root-tree.wbadmin";
constexpr const char* kRestoreTreeMark = "root-tree.restore";
constexpr const char* kRestoreEndedMark = "ended.restore";

// Where a run has wbadmin write its standard output: in its staging folder,
// so that the version wbadmin announces outlives the run.
constexpr const char* kWbadminOutput = "wbadmin.out";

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

// What a dead run's mark proves of the tree at the root: the wbadmin it
// started (a holder) and the version that wbadmin announced, recorded in
// the mark or found in the output it wrote into the run's folder.
struct MarkRecord {
  std::optional<ProcessHolder> wbadmin;
  std::optional<std::string> version;
};

MarkRecord readMarkRecord(const fs::path& leaf) {
  MarkRecord record;
  const std::optional<nlohmann::json> doc = readMark(leaf / kRootTreeMark);
  if (!doc) return record;
  if (auto it = doc->find("wbadmin"); it != doc->end() && it->is_object()) {
    const ProcessHolder holder = readHolder(*it);
    if (holder.pid > 0) record.wbadmin = holder;
  }
  if (auto it = doc->find("version"); it != doc->end() && it->is_string() && isStrictVersionId(it->get<std::string>())) {
    record.version = it->get<std::string>();
  }
  if (!record.version && record.wbadmin) {
    // The run died before it read wbadmin's answer: wbadmin wrote it here.
    std::error_code ec;
    const fs::path output = leaf / kWbadminOutput;
    if (fs::is_regular_file(fs::symlink_status(output, ec))) {
      std::ifstream in(output, std::ios::binary);
      std::string text;
      char buffer[4096];
      while (in && text.size() < (1u << 20)) {
        in.read(buffer, sizeof buffer);
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
      }
      record.version = extractVersionId(text);
    }
  }
  return record;
}

// What a root tree holds: the version folders of `version` (the dead run's
// backup), and every other version folder.
struct TreeReading {
  std::vector<fs::path> runs;
  std::vector<fs::path> others;
};

TreeReading readTree(const fs::path& tree, const std::optional<std::string>& version) {
  TreeReading reading;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // WindowsImageBackup\<computer>\Backup ...: version folders lie two deep.
    if (it.depth() != 1 || it->is_symlink()) continue;
    const std::optional<std::string> named = versionIdFromBackupFolders({it->path().filename().string()});
    if (!named) continue;
    (version && *named == *version ? reading.runs : reading.others).push_back(it->path());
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

std::filesystem::path wbadminOutputFile(const fs::path& stagingFolder) { return stagingFolder / kWbadminOutput; }

namespace {

// Rewrites the mark whole (a stop between leaves the old one or the new).
void updateMark(const fs::path& stagingFolder, const std::function<void(nlohmann::json&)>& change) {
  nlohmann::json doc = readMark(stagingFolder / kRootTreeMark).value_or(nlohmann::json::object());
  change(doc);
  const std::string text = doc.dump();
  writeFileAtomic(stagingFolder / kRootTreeMark,
                  ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
}

}  // namespace

void recordRootTreeWriter(const fs::path& stagingFolder, std::int64_t wbadminPid) {
  ProcessHolder holder = thisProcessHolder();
  holder.pid = wbadminPid;
  holder.start = processStartTime(wbadminPid).value_or(0);
  updateMark(stagingFolder, [&](nlohmann::json& doc) {
    nlohmann::json writer = nlohmann::json::object();
    writeHolder(writer, holder);
    doc["wbadmin"] = writer;
  });
}

void recordRootTreeVersion(const fs::path& stagingFolder, const std::string& versionId) {
  updateMark(stagingFolder, [&](nlohmann::json& doc) { doc["version"] = versionId; });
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
    const MarkRecord record = readMarkRecord(leaf);
    if (record.wbadmin && judgeHolder(*record.wbadmin) == HolderVerdict::alive) return RootTreeOwner::deadRunsWbadmin;
    owner = RootTreeOwner::deadRun;
  }
  return owner;
}

DeadRunTree removeDeadRunRootTree(const fs::path& volumeRoot, const std::string& displayRoot, RunLogger& log) {
  DeadRunTree outcome;
  for (const auto& [leaf, gone] : rootTreeMarks(volumeRoot)) {
    if (!gone) continue;
    const fs::path tree = volumeRoot / "WindowsImageBackup";
    const std::string display = displayRoot + "WindowsImageBackup";
    const std::string run = leaf.filename().string();
    std::error_code ec;
    const MarkRecord record = readMarkRecord(leaf);
    if (record.wbadmin && judgeHolder(*record.wbadmin) == HolderVerdict::alive) {
      // The wbadmin the dead run started still writes there: its tree and
      // the mark that will prove it stay until it ends.
      log.info("staging_leftover kept=" + display + " reason=the wbadmin (" + record.wbadmin->text() +
               ") that the stopped run " + run + " started is still running");
      continue;
    }
    if (isOwnFolder(tree)) {
      // Only what the mark proves the dead run's goes: the version its
      // wbadmin announced. A tree it does not prove (the run died before
      // wbadmin started or announced its backup, or the mark is of an older
      // version) may be anyone's, the administrator's own backup written
      // since included: it stays, refused as an unmarked tree is.
      const TreeReading reading = readTree(tree, record.version);
      if (!record.wbadmin || !record.version || reading.runs.size() != 1) {
        log.info("staging_leftover kept=" + display + " reason=the mark of the stopped run " + run +
                 " does not prove it is that run's (" +
                 (!record.wbadmin ? std::string("wbadmin was never started")
                  : !record.version ? std::string("its wbadmin announced no backup")
                                    : "no single backup " + *record.version + " in it") +
                 ")");
        outcome.keptUnproven = true;
      } else if (reading.others.empty()) {
        const std::uintmax_t entries = fs::remove_all(tree, ec);
        if (ec) {
          log.error("staging_leftover could not be removed: " + display + ": " + ec.message());
          continue;
        }
        log.info("staging_leftover removed=" + display + " entries=" + std::to_string(entries) +
                 " reason=the backup " + *record.version + " that the run " + run +
                 " started there, which ended before moving it into its staging folder");
        outcome.removed = true;
      } else {
        const fs::path& version = reading.runs.front();
        const std::string versionDisplay =
            display + "\\" + version.parent_path().filename().string() + "\\" + version.filename().string();
        std::error_code versionEc;
        const std::uintmax_t entries = fs::remove_all(version, versionEc);
        if (versionEc) {
          log.error("staging_leftover could not be removed: " + versionDisplay + ": " + versionEc.message());
        } else {
          log.info("staging_leftover removed=" + versionDisplay + " entries=" + std::to_string(entries) +
                   " reason=the backup " + *record.version + " the run " + run + " started there before it ended");
        }
        log.info("staging_leftover kept=" + display + " reason=it holds what the run " + run +
                 " that marked it did not make");
        outcome.keptUnproven = true;
      }
    }
    fs::remove(leaf / kRootTreeMark, ec);
    if (ec) log.error("staging root-tree mark could not be removed: " + ec.message());
  }
  return outcome;
}

int removeDeadRunStaging(const fs::path& volumeRoot, const std::string& displayRoot, const std::string& kind,
                         const std::string& setLeafPrefix, RunLogger& log) {
  const fs::path corvane = volumeRoot / "Corvane";
  const fs::path kindFolder = corvane / kind;
  if (!isOwnFolder(corvane) || !isOwnFolder(kindFolder)) return 0;
  std::vector<fs::path> dead;
  std::error_code ec;
  for (auto it = fs::directory_iterator(kindFolder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!isSetLeaf(it->path().filename().string(), setLeafPrefix) || !isOwnFolder(it->path()) ||
        !writerGone(it->path())) {
      continue;
    }
    // A root-tree mark still here was kept by the root tree's step of this
    // pass (the wbadmin of the run still wrote when it looked): the folder
    // keeps the mark for the next run, so that the tree and the folder are
    // judged by that one look, never by two that a process ending between
    // them would make disagree.
    std::error_code markEc;
    if (fs::exists(fs::symlink_status(it->path() / kRootTreeMark, markEc))) continue;
    // The wbadmin a dead run started still writes its tree and will write
    // its version into this folder: the folder stays until it has ended.
    const MarkRecord record = readMarkRecord(it->path());
    if (record.wbadmin && judgeHolder(*record.wbadmin) == HolderVerdict::alive) continue;
    dead.push_back(it->path());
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
