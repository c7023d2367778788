#include "services/backup/folder_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace corvane {

namespace {

struct OpenFolder {
  DIR* dir;
  std::string path;
};

// The open folders of a walk, closed on every way out (a callback may raise).
struct FolderStack {
  std::vector<OpenFolder> folders;
  FolderStack() = default;
  FolderStack(const FolderStack&) = delete;
  FolderStack& operator=(const FolderStack&) = delete;
  ~FolderStack() {
    for (OpenFolder& f : folders) ::closedir(f.dir);
  }
};

std::string osErrorText(int err) { return std::string(std::strerror(err)) + " (errno = " + std::to_string(err) + ")"; }

std::string joinPath(const std::string& folder, const char* name) {
  std::string out;
  out.reserve(folder.size() + 1 + std::strlen(name));
  out += folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::int64_t millisOf(const struct stat& st) {
  const std::int64_t seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  const std::int64_t nanos = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  return seconds * 1000 + nanos / 1000000;
}

// Opens a folder for listing, or reports why it cannot be listed.
DIR* openFolder(const std::string& path, const FolderWalkCallbacks& callbacks) {
  int err = callbacks.injectListFailure ? callbacks.injectListFailure(path) : 0;
  DIR* dir = nullptr;
  if (err == 0) {
    dir = ::opendir(path.c_str());
    if (!dir) err = errno;
  }
  if (!dir && callbacks.onFolderError) callbacks.onFolderError(path, "cannot list folder: " + osErrorText(err));
  return dir;
}

}  // namespace

std::string trimTrailingSeparators(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

bool walkFolderTree(const std::string& rootIn, const FolderWalkCallbacks& callbacks) {
  const std::string root = trimTrailingSeparators(rootIn);
  DIR* rootDir = openFolder(root, callbacks);
  if (!rootDir) return false;

  FolderStack open;
  std::vector<OpenFolder>& stack = open.folders;
  stack.push_back({rootDir, root});
  while (!stack.empty()) {
    OpenFolder& top = stack.back();
    errno = 0;
    struct dirent* entry = ::readdir(top.dir);
    if (!entry) {
      const int err = errno;
      // A read error part-way through a folder loses the rest of that folder
      // only; it is reported like a folder that could not be listed.
      if (err != 0 && callbacks.onFolderError) {
        callbacks.onFolderError(top.path, "listing stopped: " + osErrorText(err));
      }
      ::closedir(top.dir);
      stack.pop_back();
      continue;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;

    std::string path = joinPath(top.path, name);
    unsigned char type = entry->d_type;
    struct stat st {};
    bool haveStat = false;
    if (type == DT_UNKNOWN || type == DT_REG) {
      if (::lstat(path.c_str(), &st) != 0) continue;  // vanished or unreadable: pass over
      haveStat = true;
      if (S_ISREG(st.st_mode)) type = DT_REG;
      else if (S_ISDIR(st.st_mode)) type = DT_DIR;
      else type = DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      if (DIR* sub = openFolder(path, callbacks)) stack.push_back({sub, std::move(path)});
      continue;
    }
    if (type != DT_REG || !haveStat) continue;
    if (callbacks.onFile) {
      const std::string_view nameView(path.data() + path.size() - std::strlen(name), std::strlen(name));
      callbacks.onFile(FolderWalkFile{path, nameView, static_cast<std::int64_t>(st.st_size), millisOf(st)});
    }
  }
  return true;
}

}  // namespace corvane
