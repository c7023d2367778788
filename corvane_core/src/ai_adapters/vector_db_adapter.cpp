#include "ai_adapters/vector_db_adapter.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>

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

std::string makePrivateTempFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp creates the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) throw FileSystemError("mkdtemp failed", pattern, errno);
  return pattern;
}

void removePrivateTempFolder(const std::string& folder) noexcept {
  try {
    if (folder.empty()) return;
    const fs::path path(folder);
    std::error_code ec;
    const fs::path temp = fs::weakly_canonical(fs::temp_directory_path(), ec);
    const fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
    if (parent != temp || path.filename().string().rfind("cv_", 0) != 0) {
      std::cerr << "VectorDbAdapter: not removing " << folder << ": not a private temporary folder" << std::endl;
      return;
    }
    fs::remove_all(path, ec);
    if (ec) std::cerr << "VectorDbAdapter: could not remove " << folder << ": " << ec.message() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "VectorDbAdapter: could not remove " << folder << ": " << e.what() << std::endl;
  }
}

}  // namespace corvane
