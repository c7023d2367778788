#include "services/restore/restore_target_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>

#include "common/errors.h"
#include "platform/atomic_file.h"

namespace corvane {

namespace {

[[noreturn]] void refuse(const std::string& reason) {
  throw StateError("refusing to restore outside the target folder (" + reason + ")");
}

bool isDriveComponent(const std::string& component) {
  return component.size() >= 2 && component[1] == ':' && std::isalpha(static_cast<unsigned char>(component[0]));
}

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

std::string temporaryName(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  return "." + name + ".corvane-restore-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

std::vector<std::string> storedPathComponents(const std::string& relativePath) {
  if (relativePath.empty()) refuse("empty path");
  if (relativePath.find('\0') != std::string::npos) refuse("NUL character in path");
  if (relativePath.front() == '/' || relativePath.front() == '\\') refuse("absolute path");
  if (relativePath.back() == '/' || relativePath.back() == '\\') refuse("no file name");
  std::vector<std::string> components;
  std::string current;
  auto take = [&] {
    if (current == "..") refuse("\"..\" in path");
    if (!current.empty() && current != ".") components.push_back(current);
    current.clear();
  };
  for (char c : relativePath) {
    if (c == '/' || c == '\\') {
      take();
    } else {
      current += c;
    }
  }
  take();
  if (components.empty()) refuse("no file name");
  if (isDriveComponent(components.front())) refuse("drive in path");
  return components;
}

RestoreTargetFolder::RestoreTargetFolder(const std::filesystem::path& root) : root_(root) {
  std::error_code ec;
  std::filesystem::create_directories(root_, ec);
  rootFd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd_ < 0) throw FileSystemError("open target folder failed", root_.string(), errno);
}

RestoreTargetFolder::~RestoreTargetFolder() {
  if (rootFd_ >= 0) ::close(rootFd_);
}

int RestoreTargetFolder::openFolder(const std::vector<std::string>& components, std::size_t count,
                                    bool create) const {
  int current = ::dup(rootFd_);
  if (current < 0) throw FileSystemError("dup failed", root_.string(), errno);
  for (std::size_t i = 0; i < count; ++i) {
    if (create && ::mkdirat(current, components[i].c_str(), 0777) != 0 && errno != EEXIST) {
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

void RestoreTargetFolder::writeFile(const std::vector<std::string>& components, ByteSpan data) const {
  writeFileStreamed(components, [data](ByteSink& sink) {
    sink.write(data);
    return true;
  });
}

bool RestoreTargetFolder::writeFileStreamed(const std::vector<std::string>& components,
                                            const std::function<bool(ByteSink&)>& fill) const {
  Fd folder(openFolder(components, components.size() - 1, /*create=*/false));
  const std::string& name = components.back();
  const std::string temp = temporaryName(name);
  const std::string path = (root_ / joined(components, components.size())).string();
  Fd file(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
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
