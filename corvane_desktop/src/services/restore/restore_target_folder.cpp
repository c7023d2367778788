#include "services/restore/restore_target_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <string_view>

#include "common/errors.h"
#include "common/visible_text.h"
#include "platform/atomic_file.h"
#include "platform/temporary_owner.h"

namespace corvane {

namespace {

// A restored folder is never wider than 0755, whatever the umask (under 000
// it would otherwise be writable by everyone); the umask may narrow it
// further. Files: restoredFileMode().
constexpr mode_t kRestoredFolderMode = 0755;

std::string joined(const std::vector<std::string>& components, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += (i ? "/" : "") + components[i];
  return text;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Writes every byte handed to it to an open file; raises FileSystemError
// "write failed" naming the restored file's path.
class FdSink : public ByteSink {
 public:
  FdSink(int fd, const std::string& path) : fd_(fd), path_(path) {}
  void write(ByteSpan data) override {
    writeAllToFd(fd_, data, path_);
  }

 private:
  int fd_;
  const std::string& path_;
};

constexpr std::string_view kPartialMarker = ".corvane-restore-";

// ".corvane-restore-<owner tag>": short whatever the file's own name, so a
// name as long as the file system allows still has a temporary beside it,
// and it tells whether its writer is gone (temporary_owner.h).
std::string temporaryName() {
  static std::atomic<unsigned> counter{0};
  return std::string(kPartialMarker) + temporaryOwnerTag(counter++);
}

// Set once the process is about to end at once: no new temporary is made.
std::atomic<bool> processEnding{false};

// Folder descriptors a restore keeps open: a quarter of the process's limit,
// so that the restore's reads and everything else of the process still
// find descriptors, and at most 4096.
std::size_t folderDescriptorBudget() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
  return std::min<std::size_t>(4096, static_cast<std::size_t>(limit.rlim_cur) / 4);
}

}  // namespace

std::uint32_t restoredFileMode(std::optional<std::uint32_t> recorded) {
  return recorded ? (*recorded & kRestoredFileModeCap) : kRestoredFileModeCap;
}

// The descriptor of a prepared folder: its kept one, or one opened for the
// call and closed after it.
class RestoreTargetFolder::FolderFd {
 public:
  FolderFd(const RestoreTargetFolder& target, std::size_t folder) {
    const PreparedFolder& prepared = target.prepared_.at(folder);
    fd_ = prepared.fd;
    if (fd_ < 0) {
      fd_ = target.openFolder(prepared.components, prepared.components.size(), /*create=*/false);
      owned_ = true;
    }
  }
  ~FolderFd() {
    if (owned_) ::close(fd_);
  }
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
};

RestoreTargetFolder::RestoreTargetFolder(const std::filesystem::path& root)
    : root_(root), fdBudget_(folderDescriptorBudget()) {
  std::error_code ec;
  std::filesystem::create_directories(root_, ec);
  rootFd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd_ < 0) throw FileSystemError("open target folder failed", root_.string(), errno);
}

RestoreTargetFolder::~RestoreTargetFolder() {
  for (const PreparedFolder& folder : prepared_) {
    if (folder.fd >= 0) ::close(folder.fd);
  }
  if (rootFd_ >= 0) ::close(rootFd_);
}

std::string RestoreTargetFolder::pathOf(const std::vector<std::string>& folder, const std::string& name) const {
  std::string relative = joined(folder, folder.size());
  return (root_ / (relative.empty() ? name : relative + "/" + name)).string();
}

std::size_t RestoreTargetFolder::addFolder(std::vector<std::string> components) {
  prepared_.push_back({std::move(components), -1});
  return prepared_.size() - 1;
}

int RestoreTargetFolder::prepareFolder(std::size_t folderIndex) {
  PreparedFolder& prepared = prepared_.at(folderIndex);
  Fd folder(openFolder(prepared.components, prepared.components.size(), /*create=*/true));
  int removed = 0;
  try {
    removed = removeLeftovers(prepared.components);
  } catch (const std::exception& e) {
    std::cerr << "RestoreTargetFolder: leftovers of earlier restores not removed from "
              << (root_ / joined(prepared.components, prepared.components.size())).string() << ": "
              << oneLineText(e.what()) << "\n";
  }
  if (prepared.fd < 0 && keptFds_ < fdBudget_) {
    prepared.fd = folder.release();
    ++keptFds_;
  }
  return removed;
}

void RestoreTargetFolder::writeFileIn(std::size_t folderIndex, const std::string& name, ByteSpan data,
                                      std::uint32_t mode) const {
  FolderFd folder(*this, folderIndex);
  // The whole path only names the file in an error: most restored files are
  // small, and putting it together for each of them costs more than their
  // write.
  auto path = [&] { return pathOf(prepared_[folderIndex].components, name); };
  Fd file(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   static_cast<mode_t>(mode & kRestoredFileModeCap)));
  if (file.get() < 0) {
    const int err = errno;
    // Taken (by an earlier file, or a planted link): replaced by a rename,
    // never written through.
    if (err == EEXIST) {
      writeThroughTemporary(
          folder.get(), name, path(),
          [data](ByteSink& sink) {
            sink.write(data);
            return true;
          },
          mode);
      return;
    }
    throw FileSystemError("create file failed", path(), err);
  }
  try {
    writeAllToFd(file.get(), data, std::string());
  } catch (const FileSystemError& e) {
    ::unlinkat(folder.get(), name.c_str(), 0);
    throw FileSystemError("write failed", path(), e.osError());
  } catch (...) {
    ::unlinkat(folder.get(), name.c_str(), 0);
    throw;
  }
  if (::close(file.release()) != 0) {
    const int err = errno;
    ::unlinkat(folder.get(), name.c_str(), 0);
    throw FileSystemError("close failed", path(), err);
  }
}

bool RestoreTargetFolder::writeFileStreamedIn(std::size_t folderIndex, const std::string& name, std::uint32_t mode,
                                              const std::function<bool(ByteSink&)>& fill) const {
  FolderFd folder(*this, folderIndex);
  return writeThroughTemporary(folder.get(), name, pathOf(prepared_[folderIndex].components, name), fill, mode);
}

int RestoreTargetFolder::openFolder(const std::vector<std::string>& components, std::size_t count,
                                    bool create) const {
  int current = ::dup(rootFd_);
  if (current < 0) throw FileSystemError("dup failed", root_.string(), errno);
  for (std::size_t i = 0; i < count; ++i) {
    if (create && ::mkdirat(current, components[i].c_str(), kRestoredFolderMode) != 0 && errno != EEXIST) {
      int err = errno;
      ::close(current);
      throw FileSystemError("create folder failed", (root_ / joined(components, i + 1)).string(), err);
    }
    int next = ::openat(current, components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    struct stat st {};
    const bool isLink = next < 0 && ::fstatat(current, components[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(st.st_mode);
    ::close(current);
    if (next < 0) {
      std::string path = (root_ / joined(components, i + 1)).string();
      // A link where a folder belongs is refused, never followed.
      if (isLink) throw StateError("refusing to follow a link planted in the target: " + path);
      throw FileSystemError("open folder failed", path, err);
    }
    current = next;
  }
  return current;
}

void RestoreTargetFolder::ensureFolder(const std::vector<std::string>& folders) const {
  ::close(openFolder(folders, folders.size(), /*create=*/true));
}

int RestoreTargetFolder::removeLeftovers(const std::vector<std::string>& folder) const {
  Fd dir(openFolder(folder, folder.size(), /*create=*/false));
  const int listed = ::dup(dir.get());
  if (listed < 0) return 0;
  DIR* stream = ::fdopendir(listed);
  if (!stream) {
    ::close(listed);
    return 0;
  }
  const auto dayAgo = std::chrono::system_clock::now() - std::chrono::hours(24);
  int removed = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    // ".corvane-restore-<tag>", or the older ".<file name>.corvane-restore-<pid>-<n>".
    const std::size_t at = name.rfind(kPartialMarker);
    if (name.empty() || name.front() != '.' || at == std::string_view::npos) continue;
    struct stat st {};
    if (::fstatat(dir.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // The older names carry no machine: only their age tells.
    const bool gone = temporaryOwnerGone(name.substr(at + kPartialMarker.size())) ||
                      std::chrono::system_clock::from_time_t(st.st_mtime) < dayAgo;
    if (gone && ::unlinkat(dir.get(), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(stream);
  return removed;
}

int RestoreTargetFolder::removeOwnPartials(const std::filesystem::path& root) {
  processEnding.store(true);
  // "<pid>-<machine digits>": how every tag of this process begins.
  const std::string own = std::string(kPartialMarker) + temporaryOwnerPrefix();
  int removed = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(own, 0) != 0 || !it->is_regular_file(ec)) continue;
    std::error_code removeError;
    if (std::filesystem::remove(it->path(), removeError)) ++removed;
  }
  return removed;
}

void RestoreTargetFolder::writeFile(const std::vector<std::string>& components, ByteSpan data) const {
  writeFileStreamed(components, [data](ByteSink& sink) {
    sink.write(data);
    return true;
  });
}

bool RestoreTargetFolder::writeFileStreamed(const std::vector<std::string>& components,
                                            const std::function<bool(ByteSink&)>& fill) const {
  Fd folder(openFolder(components, components.size() - 1, /*create=*/false));
  return writeThroughTemporary(folder.get(), components.back(),
                               (root_ / joined(components, components.size())).string(), fill,
                               kRestoredFileModeCap);
}

bool RestoreTargetFolder::writeThroughTemporary(int folderFd, const std::string& name, const std::string& path,
                                                const std::function<bool(ByteSink&)>& fill,
                                                std::uint32_t mode) const {
  struct Borrowed {
    int fd;
    int get() const { return fd; }
  } folder{folderFd};
  if (processEnding.load()) throw FileSystemError("create file failed: the restore is ending", path, ECANCELED);
  const std::string temp = temporaryName();
  // Created with its final rights: a private file is never readable by
  // others, not even while it is written.
  Fd file(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   static_cast<mode_t>(mode & kRestoredFileModeCap)));
  if (file.get() < 0) throw FileSystemError("create file failed", path, errno);
  bool keep = false;
  try {
    FdSink sink(file.get(), path);
    keep = fill(sink);
  } catch (...) {
    ::unlinkat(folder.get(), temp.c_str(), 0);
    throw;
  }
  if (!keep) {
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return false;
  }
  if (::close(file.release()) != 0) {
    int err = errno;
    ::unlinkat(folder.get(), temp.c_str(), 0);
    throw FileSystemError("close failed", path, err);
  }
  if (::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(folder.get(), temp.c_str(), 0);
    throw FileSystemError("rename failed", path, err);
  }
  return true;
}

}  // namespace corvane
