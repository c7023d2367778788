#include "ai_adapters/vector_db_adapter.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <set>

#include "common/visible_text.h"
#include "platform/temporary_owner.h"

namespace corvane {

namespace fs = std::filesystem;

std::string safeSnapshotName(const std::string& indexName) {
  std::string out;
  bool onlyDots = true;
  for (char c : indexName) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    out.push_back(keep ? c : '_');
    onlyDots = onlyDots && c == '.';
  }
  if (out.empty() || onlyDots) return "index";
  return out;
}

namespace {

// The folders this process made and has not removed yet.
std::mutex liveMu;
// Held for the whole of a removal, so a process that must exit at once
// (removeEveryPrivateTempFolder) first waits for a removal another thread
// has begun: that folder has already left the live set, and ending the
// process midway would leave part of it, data in clear, behind.
std::recursive_mutex removalMu;
std::set<std::string>& liveFolders() {
  static std::set<std::string> folders;
  return folders;
}

}  // namespace

std::string makePrivateTempFolder(const std::string& prefix) {
  const fs::path temp = fs::temp_directory_path();
  std::random_device rd;
  for (int attempt = 0;; ++attempt) {
    const std::uint64_t unique = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    const std::string path = (temp / (prefix + temporaryOwnerTag(unique))).string();
    // Mode 0700: the folder holds data in clear. EEXIST: another name is drawn.
    if (::mkdir(path.c_str(), 0700) == 0) {
      std::lock_guard<std::mutex> lock(liveMu);
      liveFolders().insert(path);
      return path;
    }
    if (errno != EEXIST || attempt >= 16) throw FileSystemError("mkdir failed", path, errno);
  }
}

void removeEveryPrivateTempFolder() noexcept {
  std::lock_guard<std::recursive_mutex> removal(removalMu);
  std::set<std::string> folders;
  {
    std::lock_guard<std::mutex> lock(liveMu);
    folders.swap(liveFolders());
  }
  for (const std::string& f : folders) removePrivateTempFolder(f);
}

int removeDeadPrivateTempFolders() noexcept {
  int removed = 0;
  try {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return 0;
    for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind("cv_", 0) != 0) continue;
      const std::size_t cut = name.rfind('_');
      if (!temporaryOwnerGone(std::string_view(name).substr(cut + 1))) continue;
      // Only a real folder of this user: never a link someone else planted.
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
      std::error_code rc;
      fs::remove_all(it->path(), rc);
      if (rc) {
        std::cerr << "VectorDbAdapter: could not remove " << oneLineText(it->path().string())
                  << " left by a process that is gone: " << oneLineText(rc.message()) << std::endl;
      } else {
        ++removed;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "VectorDbAdapter: could not look for folders of processes that are gone: " << oneLineText(e.what())
              << std::endl;
  }
  return removed;
}

void removePrivateTempFolder(const std::string& folder) noexcept {
  try {
    if (folder.empty()) return;
    std::lock_guard<std::recursive_mutex> removal(removalMu);
    {
      std::lock_guard<std::mutex> lock(liveMu);
      liveFolders().erase(folder);
    }
    const fs::path path(folder);
    std::error_code ec;
    const fs::path temp = fs::weakly_canonical(fs::temp_directory_path(), ec);
    const fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
    if (parent != temp || path.filename().string().rfind("cv_", 0) != 0) {
      std::cerr << "VectorDbAdapter: not removing " << oneLineText(folder) << ": not a private temporary folder"
                << std::endl;
      return;
    }
    // A step still writing into the folder (it is being cancelled) can add
    // a file between the listing and the folder's own removal: try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      ec.clear();
      fs::remove_all(path, ec);
      if (!ec || !fs::exists(path)) {
        ec.clear();
        break;
      }
    }
    if (ec)
      std::cerr << "VectorDbAdapter: could not remove " << oneLineText(folder) << ": " << oneLineText(ec.message())
                << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "VectorDbAdapter: could not remove " << oneLineText(folder) << ": " << oneLineText(e.what())
              << std::endl;
  }
}

}  // namespace corvane
