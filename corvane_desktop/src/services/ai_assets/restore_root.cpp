/*
 * Turns names sent by the backend into places below one root folder. Every destination and file
 * path is first cut into cleaned segments, then the folders are made level by level so that each
 * existing level can be checked. createDirectiveFolder gives a request its own new folder, and
 * prepareRestoredFile then places single files below it.
 */
#include "services/ai_assets/restore_root.h"

#include <sys/stat.h>

#include "common/errors.h"
#include "platform/paths.h"
#include "services/database/local_db.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Makes `path` a folder unless it is one; a link or a file there refuses.
// Returns false when it already existed.
bool makePlainFolder(const fs::path& path) {
  // Trying to create first leaves no gap between a check and the creation.
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  if (errno != EEXIST) throw FileSystemError("mkdir failed", path.string(), errno);
  struct stat st {};
  // lstat looks at the link itself; stat would report a link to a folder as a folder.
  if (::lstat(path.c_str(), &st) != 0) throw FileSystemError("lstat failed", path.string(), errno);
  if (!S_ISDIR(st.st_mode)) throw StateError("Refusing to restore through " + path.string() + ": not a plain folder");
  return false;
}

}  // namespace

std::vector<std::string> cleanRelativePathSegments(const std::string& path) {
  std::string text = path;
  for (char& c : text)
    if (c == '\\') c = '/';
  // Any first character counts as a drive: "a:b" becomes "b".
  if (text.size() > 1 && text[1] == ':') text = text.substr(2);
  std::vector<std::string> segments;
  std::size_t pos = 0;
  // pos equals the size after a trailing slash; the empty segment found there is dropped.
  while (pos <= text.size()) {
    std::size_t slash = text.find('/', pos);
    std::string seg = text.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (!seg.empty() && seg != "." && seg != ".." && seg.find('\0') == std::string::npos) segments.push_back(seg);
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return segments;
}

std::string cleanRelativePath(const std::string& path) {
  std::string out;
  for (const auto& seg : cleanRelativePathSegments(path)) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  return out;
}

fs::path directiveRestoreRoot(LocalDb& db) {
  auto setting = db.getSetting(kDirectiveRestoreRootSetting);
  if (setting && setting->find_first_not_of(" \t") != std::string::npos) return fs::path(*setting);
  auto home = paths::userProfileDir();
  if (!home) throw StateError("No restore folder: set " + std::string(kDirectiveRestoreRootSetting) + " or the user profile");
  return *home / "Corvane Restores";
}

fs::path createDirectiveFolder(const fs::path& root, const std::string& destination) {
  const auto segments = cleanRelativePathSegments(destination);
  if (segments.empty()) throw StateError("The destination \"" + destination + "\" names no folder below the restore root");
  // The root comes from the local user, so links in it are followed, unlike the levels below.
  fs::create_directories(root);
  fs::path current = root;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    current /= segments[i];
    makePlainFolder(current);
  }
  for (int n = 1; n <= 1000; ++n) {
    const std::string name = n == 1 ? segments.back() : segments.back() + " (" + std::to_string(n) + ")";
    const fs::path candidate = current / name;
    // A file or link of that name also gives EEXIST, so the next number is tried.
    if (::mkdir(candidate.c_str(), 0755) == 0) return candidate;
    if (errno != EEXIST) throw FileSystemError("mkdir failed", candidate.string(), errno);
  }
  throw StateError("No free folder name for " + (current / segments.back()).string());
}

fs::path prepareRestoredFile(const fs::path& folder, const std::string& relativePath) {
  const auto segments = cleanRelativePathSegments(relativePath);
  if (segments.empty()) throw StateError("The file path \"" + relativePath + "\" names no file");
  fs::path current = folder;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    current /= segments[i];
    makePlainFolder(current);
  }
  // Only the path is returned; the file is neither created nor checked here.
  return current / segments.back();
}

}  // namespace corvane
