#include "services/sql/sql_staging_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <mutex>
#include <random>
#include <set>

#include "common/errors.h"
#include "common/visible_text.h"
#include "platform/installation_id.h"
#include "platform/paths.h"
#include "platform/process_liveness.h"
#include "services/sql/sql_names.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The folders of this process not removed yet. The removal lock is held for
// the whole of a removal, so that a process ending at once first waits for
// one already begun (that folder has left the set, its files not yet gone).
std::mutex liveMu;
std::recursive_mutex removalMu;
// Set by removeEveryLive: the process is ending, no folder is made any more.
bool ending = false;
std::set<fs::path>& liveFolders() {
  static std::set<fs::path> folders;
  return folders;
}

// Removes `path` with everything in it; false (with `ec`) when it could not.
bool removeFolder(const fs::path& path, std::error_code& ec) {
  std::lock_guard<std::recursive_mutex> removal(removalMu);
  {
    std::lock_guard<std::mutex> lock(liveMu);
    liveFolders().erase(path);
  }
  fs::remove_all(path, ec);
  return !ec;
}

// Whether the run that made the folder "run-<pid>-<start>-<holder digits>-<random>"
// is still there: by this installation's processes when the digits name
// this installation (gone when they name another boot), held when they name
// another's (the folder's age decides). Older names, "run-<pid>-<start>-<random>"
// and "run-<pid>-<random>", are judged by their pid and start, or pid alone.
bool ownerRuns(const std::string& name) {
  char* end = nullptr;
  const long long pid = std::strtoll(name.c_str() + 4, &end, 10);
  std::uint64_t start = 0;
  const char* rest = nullptr;
  if (*end == '-') {
    char* startEnd = nullptr;
    const unsigned long long value = std::strtoull(end + 1, &startEnd, 10);
    if (startEnd != end + 1 && *startEnd == '-') {
      start = value;
      rest = startEnd + 1;
    }
  }
  if (rest) {
    const std::string_view tail(rest);
    const std::size_t dash = tail.find('-');
    if (dash == 18 && tail.substr(0, 18).find_first_not_of("0123456789") == std::string_view::npos) {
      return judgeHolderDigits(tail.substr(0, 18), pid, start) != HolderVerdict::gone;
    }
  }
  return processStillRuns(pid, start);
}

void sweep(const fs::path& root, RunLogger& log) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("run-", 0) != 0) continue;
    std::error_code timeEc;
    const auto age = fs::file_time_type::clock::now() - fs::last_write_time(entry.path(), timeEc);
    const bool stale = !ownerRuns(name) || (!timeEc && age > std::chrono::hours(24));
    if (!stale) continue;
    std::error_code removeEc;
    fs::remove_all(entry.path(), removeEc);
    if (removeEc) {
      log.error("failed to sweep staging folder " + entry.path().string() + ": " + removeEc.message());
    } else {
      log.info("staging_sweep removed=" + entry.path().string());
    }
  }
}

}  // namespace

fs::path SqlStagingFolder::defaultRoot() { return paths::machineDataDir() / "sql-staging"; }

SqlStagingFolder SqlStagingFolder::create(const fs::path& root, RunLogger& log) {
  std::error_code ec;
  fs::create_directories(root, ec);
  ::chmod(root.c_str(), 0700);
  sweep(root, log);
  std::random_device rd;
  for (int attempt = 0; attempt < 8; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", rd(), rd());
    // The process's start beside its pid: a folder of a run that died is
    // not kept because another process got its pid since.
    const fs::path path = root / ("run-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(processStartTime(::getpid()).value_or(0)) + "-" + holderDigits() +
                                  "-" + suffix);
    if (::mkdir(path.c_str(), 0700) == 0) {
      {
        std::lock_guard<std::mutex> lock(liveMu);
        if (ending) {
          ::rmdir(path.c_str());
          throw StateError("no staging folder is made: the process is ending");
        }
        liveFolders().insert(path);
      }
      log.info("staging_folder created=" + path.string());
      return SqlStagingFolder(path, &log);
    }
    if (errno != EEXIST) throw FileSystemError("mkdir failed", path.string(), errno);
  }
  throw StateError("could not make a private staging folder under " + root.string());
}

SqlStagingFolder::SqlStagingFolder(SqlStagingFolder&& other) noexcept
    : path_(std::move(other.path_)), log_(other.log_) {
  other.path_.clear();
}

SqlStagingFolder::~SqlStagingFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  if (!removeFolder(path_, ec) && log_) {
    log_->error("failed to remove staging folder " + path_.string() + ": " + ec.message());
  }
}

void SqlStagingFolder::removeEveryLive() noexcept {
  try {
    std::lock_guard<std::recursive_mutex> removal(removalMu);
    std::set<fs::path> folders;
    {
      std::lock_guard<std::mutex> lock(liveMu);
      ending = true;
      folders.swap(liveFolders());
    }
    for (const fs::path& folder : folders) {
      std::error_code ec;
      if (!removeFolder(folder, ec)) {
        std::cerr << "SqlStagingFolder: could not remove " << oneLineText(folder.string()) << ": "
                  << oneLineText(ec.message()) << std::endl;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "SqlStagingFolder: could not remove the staging folders: " << oneLineText(e.what()) << std::endl;
  }
}

fs::path SqlStagingFolder::newBakPath(const std::string& setId, const std::string& databaseName) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string stem = "cv-sql-" + safeFileName(setId) + "-" + safeFileName(databaseName) + "-" + std::to_string(ms);
  fs::path candidate = path_ / (stem + ".bak");
  for (int n = 2; fs::exists(candidate); ++n) candidate = path_ / (stem + "-" + std::to_string(n) + ".bak");
  return candidate;
}

}  // namespace corvane
