#pragma once
// Shared by the backup and restore benchmarks: the copied test tree, running
// one measured step (or a command to compare with) in a child process of its
// own, so its peak resident memory (wait4's ru_maxrss) is its own, and
// printing its figures.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::bench {

struct RunFigures {
  bool ok = false;
  double seconds = 0;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::int64_t uploaded = 0;
  long peakKib = 0;
  // Processor time of the step's process (all its threads), beside the wall
  // time in `seconds`: what the step cost the machine.
  double userSeconds = 0;
  double systemSeconds = 0;
  std::string note;
};

inline double secondsOf(const struct timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

// The processor time a finished child used, from wait4's usage.
inline void noteProcessorTime(RunFigures& f, const struct rusage& usage) {
  f.userSeconds = secondsOf(usage.ru_utime);
  f.systemSeconds = secondsOf(usage.ru_stime);
}

// Copies regular files (no links) from the system folders into `tree` until
// `fileCount` is reached, skipping files that would pass the byte budget.
// `marker` records the sizes of a complete copy, which is then reused.
inline void copyBenchTree(std::int64_t fileCount, std::int64_t megabytes, const std::filesystem::path& tree,
                          const std::filesystem::path& marker) {
  namespace fs = std::filesystem;
  const std::string wanted = std::to_string(fileCount) + " " + std::to_string(megabytes);
  {
    std::ifstream in(marker);
    std::string have;
    std::getline(in, have);
    if (have == wanted) return;
  }
  fs::remove_all(tree);
  fs::create_directories(tree);
  const std::int64_t budget = megabytes * 1000 * 1000;
  std::int64_t files = 0, bytes = 0;
  std::printf("copying a tree of %lld files / %lld MB into %s ...\n", static_cast<long long>(fileCount),
              static_cast<long long>(megabytes), tree.c_str());
  for (const char* source : {"/usr/include", "/usr/share", "/usr/lib"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(source, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator() && files < fileCount; it.increment(ec)) {
      if (ec) break;
      if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
      const auto size = static_cast<std::int64_t>(it->file_size(ec));
      if (ec || bytes + size > budget) continue;
      const fs::path target = tree / fs::path(it->path()).relative_path();
      fs::create_directories(target.parent_path(), ec);
      if (!fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec)) continue;
      ++files;
      bytes += size;
    }
  }
  std::ofstream(marker) << wanted << "\n";
  std::printf("tree: %lld files, %.1f MB\n", static_cast<long long>(files), bytes / 1e6);
}

// Runs `body` in a child process; its figures come back through a pipe and
// its peak memory from wait4.
inline RunFigures inChild(const std::function<RunFigures()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stdout);
  // The child's resident pages start as the parent's: what the parent freed
  // but its allocator kept (the limits' walk of the tree, earlier steps)
  // would count in the child's peak. Given back first, the peak is the step's.
  ::malloc_trim(0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    RunFigures f;
    try {
      f = body();
    } catch (const std::exception& e) {
      f.ok = false;
      f.note = e.what();
    }
    char line[512];
    std::snprintf(line, sizeof line, "%d %.6f %lld %lld %lld %s", f.ok ? 1 : 0, f.seconds,
                  static_cast<long long>(f.files), static_cast<long long>(f.bytes),
                  static_cast<long long>(f.uploaded), f.note.substr(0, 300).c_str());
    (void)!::write(fds[1], line, std::strlen(line));
    ::close(fds[1]);
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  RunFigures f;
  int ok = 0;
  long long files = 0, bytes = 0, uploaded = 0;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%d %lf %lld %lld %lld %n", &ok, &f.seconds, &files, &bytes, &uploaded, &consumed) >=
      5) {
    f.ok = ok == 1;
    f.files = files;
    f.bytes = bytes;
    f.uploaded = uploaded;
    f.note = text.substr(static_cast<std::size_t>(consumed));
  } else {
    f.note = "child failed (status " + std::to_string(status) + ")";
  }
  f.peakKib = usage.ru_maxrss;
  noteProcessorTime(f, usage);
  return f;
}

// Runs a command (restic, for comparison) in a child process and times it;
// `files` and `bytes` are what it worked on, for the figures.
inline RunFigures timeCommand(const std::vector<std::string>& argv, std::int64_t files = 0, std::int64_t bytes = 0) {
  const auto t0 = std::chrono::steady_clock::now();
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::_Exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  RunFigures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  f.files = files;
  f.bytes = bytes;
  f.peakKib = usage.ru_maxrss;
  noteProcessorTime(f, usage);
  if (!f.ok) f.note = "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return f;
}

// One line of figures: wall seconds, the processor's user and system
// seconds, MB/s, files/s, peak memory, ok or FAILED.
inline void print(const char* label, const RunFigures& f) {
  std::printf("%-28s %8.2f s  user %7.2f s  sys %7.2f s %9.1f MB/s %9.0f files/s %8.1f MB peak  %s%s\n", label,
              f.seconds, f.userSeconds, f.systemSeconds, f.bytes / 1e6 / f.seconds, f.files / f.seconds,
              f.peakKib / 1024.0, f.ok ? "ok" : "FAILED ", f.note.empty() ? "" : (" (" + f.note + ")").c_str());
  std::fflush(stdout);
}

inline bool haveRestic() { return std::system("restic version >/dev/null 2>&1") == 0; }

}  // namespace corvane::bench
