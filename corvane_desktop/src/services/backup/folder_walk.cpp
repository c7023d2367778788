#include "services/backup/folder_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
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

std::string joinPath(const std::string& folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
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

}  // namespace

std::string trimTrailingSeparators(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

namespace {

// One folder's listing, made on a lister thread and read on the caller's.
// The items' texts sit one after another in one text of the folder's, so
// that a folder of many files takes one growing text for their names
// instead of a text of its own for every name too long to fit in place.
struct FolderJob {
  struct Item {
    enum class Kind { file, folder, stopped } kind;
    std::size_t textAt = 0;  // in `texts`: a file's name; why the listing stopped
    std::size_t textSize = 0;
    std::int64_t size = 0;
    std::int64_t modifiedAtMs = 0;
    std::shared_ptr<FolderJob> folder;
    std::uint32_t mode = 0;
  };
  explicit FolderJob(std::string p) : path(std::move(p)) {}
  std::string_view textOf(const Item& item) const { return std::string_view(texts).substr(item.textAt, item.textSize); }
  std::size_t addText(std::string_view text) {
    const std::size_t at = texts.size();
    texts += text;
    return at;
  }
  std::string path;
  bool ready = false;                 // guarded by the walk's mutex
  std::optional<std::string> failed;  // "cannot list folder: ..."
  std::vector<Item> items;            // in the order the folder was read
  std::string texts;                  // the items' texts, one after another
};

// Lists the folders of one walk on threads of its own, sub-folders as they
// are found, most recently found first (so the folders the caller needs next
// are the ones listed next). The caller reads the listings depth first in the
// order each folder was read, which is the order a walk on one thread takes.
class FolderListers {
 public:
  FolderListers(const FolderWalkCallbacks& callbacks, std::size_t threads) : callbacks_(callbacks) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~FolderListers() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  FolderListers(const FolderListers&) = delete;
  FolderListers& operator=(const FolderListers&) = delete;

  std::shared_ptr<FolderJob> add(std::string path) {
    auto job = std::make_shared<FolderJob>(std::move(path));
    {
      std::lock_guard lock(mu_);
      pending_.push_back(job);
    }
    wake_.notify_one();
    return job;
  }

  void waitFor(const FolderJob& job) {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return job.ready; });
  }

 private:
  void serve() {
    while (true) {
      std::shared_ptr<FolderJob> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        if (stopping_) return;
        job = std::move(pending_.back());
        pending_.pop_back();
      }
      list(*job);
      {
        std::lock_guard lock(mu_);
        job->ready = true;
      }
      done_.notify_all();
    }
  }

  void list(FolderJob& job) {
    try {
      int err = callbacks_.injectListFailure ? callbacks_.injectListFailure(job.path) : 0;
      DIR* dir = nullptr;
      if (err == 0) {
        dir = ::opendir(job.path.c_str());
        if (!dir) err = errno;
      }
      if (!dir) {
        job.failed = "cannot list folder: " + osErrorText(err);
        return;
      }
      FolderStack open;
      open.folders.push_back({dir, job.path});
      // Each entry's path is the folder's path and the entry's name, made in
      // one text kept for the whole folder.
      std::string path = job.path;
      if (path.empty() || path.back() != '/') path += '/';
      const std::size_t nameAt = path.size();
      while (true) {
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (!entry) {
          // A read error part-way through a folder loses the rest of that
          // folder only; it is reported like a folder that could not be listed.
          const int err = errno;
          if (err != 0) {
            const std::string why = "listing stopped: " + osErrorText(err);
            job.items.push_back({FolderJob::Item::Kind::stopped, job.addText(why), why.size(), 0, 0, nullptr, 0});
          }
          break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        path.resize(nameAt);
        path += name;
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
          job.items.push_back({FolderJob::Item::Kind::folder, 0, 0, 0, 0, add(path), 0});
          continue;
        }
        if (type != DT_REG || !haveStat) continue;
        const std::size_t nameSize = path.size() - nameAt;
        job.items.push_back({FolderJob::Item::Kind::file, job.addText(std::string_view(path).substr(nameAt)), nameSize,
                             static_cast<std::int64_t>(st.st_size), millisOf(st), nullptr,
                             static_cast<std::uint32_t>(st.st_mode & 07777)});
      }
    } catch (const std::exception& e) {
      // Out of memory or a failing test seam: the folder counts as unreadable.
      job.items.clear();
      job.texts.clear();
      job.failed = std::string("cannot list folder: ") + e.what();
    }
  }

  const FolderWalkCallbacks& callbacks_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::shared_ptr<FolderJob>> pending_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::size_t listerThreads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8); }

}  // namespace

bool walkFolderTree(const std::string& rootIn, const FolderWalkCallbacks& callbacks) {
  const std::string root = trimTrailingSeparators(rootIn);
  FolderListers listers(callbacks, listerThreads());
  // The folders being read, each with the index of its next item.
  std::vector<std::pair<std::shared_ptr<FolderJob>, std::size_t>> stack;
  stack.push_back({listers.add(root), 0});
  bool first = true;
  while (!stack.empty()) {
    auto& [job, next] = stack.back();
    if (next == 0) {
      listers.waitFor(*job);
      if (job->failed) {
        if (callbacks.onFolderError) callbacks.onFolderError(job->path, *job->failed);
        if (first) return false;
        stack.pop_back();
        continue;
      }
    }
    first = false;
    if (next == job->items.size()) {
      stack.pop_back();
      continue;
    }
    FolderJob::Item& item = job->items[next++];
    switch (item.kind) {
      case FolderJob::Item::Kind::file:
        if (callbacks.onFile) {
          const std::string_view name = job->textOf(item);
          const std::string path = joinPath(job->path, name);
          const std::string_view nameView(path.data() + path.size() - name.size(), name.size());
          callbacks.onFile(FolderWalkFile{path, nameView, item.size, item.modifiedAtMs, item.mode});
        }
        break;
      case FolderJob::Item::Kind::stopped:
        if (callbacks.onFolderError) callbacks.onFolderError(job->path, std::string(job->textOf(item)));
        break;
      case FolderJob::Item::Kind::folder: {
        std::shared_ptr<FolderJob> sub = std::move(item.folder);
        stack.push_back({std::move(sub), 0});  // `job` and `next` are not used past this point
        break;
      }
    }
  }
  return true;
}

}  // namespace corvane
