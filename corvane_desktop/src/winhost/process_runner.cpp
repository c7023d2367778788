/*
 * Starts a child process with posix_spawn, gathers its output and reports how it ended. A run
 * resolves the program to an executable file, opens the output file or pipes, spawns the child,
 * closes its own write ends, reads until both streams end or the deadline passes, and then reaps
 * the child. Failures to resolve the program, open its output or spawn it come back as startError.
 * The search for a bare name and the spawn both take their environment from childEnvironment, so
 * the PATH searched is the one the child receives.
 */
#include "winhost/process_runner.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Owns one descriptor and closes it on every return path; -1 means none. Copying is disabled
// because two owners would close the same number twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Storing through this pointer does not close a descriptor already held, so it is meant for an
  // empty Fd.
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

bool isExecutableFile(const fs::path& p) {
  struct stat st {};
  // The regular-file test matters because a directory can also pass access with X_OK.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string envName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::optional<std::string> lookupEnv(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env) {
    if (envName(e) == name) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

bool isBareName(const std::string& p) { return p.find('/') == std::string::npos && p.find('\\') == std::string::npos; }

std::vector<std::string> splitPath(const std::string& value) {
  char sep = value.find(';') != std::string::npos ? ';' : ':';
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is inclusive so that a trailing separator yields a last empty entry: "/bin:" gives
  // "/bin" and "". The caller skips empty entries.
  while (start <= value.size()) {
    std::size_t end = value.find(sep, start);
    if (end == std::string::npos) end = value.size();
    out.push_back(value.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Reads both pipes to their end, killing the child at the deadline.
void collect(pid_t pid, int outFd, int errFd, const ProcessRequest& request, ProcessResult& result) {
  using Clock = std::chrono::steady_clock;
  // A steady clock keeps the time-out unaffected by changes to the system time.
  std::optional<Clock::time_point> deadline;
  if (request.timeout) deadline = Clock::now() + *request.timeout;
  // After a kill, grandchildren may still hold the pipes: give them a moment,
  // then stop reading.
  std::optional<Clock::time_point> drainUntil;
  // poll ignores negative descriptors, so a stream that goes to a file (outFd is -1) or has
  // already ended needs no special case.
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = (outFd >= 0 ? 1 : 0) + (errFd >= 0 ? 1 : 0);
  char buf[65536];
  while (open > 0) {
    int waitMs = -1;
    auto now = Clock::now();
    if (deadline && !result.timedOut) {
      if (now >= *deadline) {
        ::kill(pid, SIGKILL);
        result.timedOut = true;
        drainUntil = now + std::chrono::seconds(2);
      } else {
        // The cast drops fractions of a millisecond; adding one keeps poll from waking just before
        // the deadline and spinning with a zero wait.
        waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count()) + 1;
      }
    }
    if (drainUntil) {
      if (now >= *drainUntil) break;
      waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*drainUntil - now).count()) + 1;
    }
    int n = ::poll(fds, 2, waitMs);
    if (n < 0) {
      // A signal only interrupted the wait, so the loop goes round and works out the remaining
      // time again.
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // One read per wake-up for each stream, so neither pipe can fill up and block the child
      // while the other is being drained.
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of stream or a real error retires this slot; the loop ends when both are retired.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::vector<std::string> childEnvironment(const ProcessRequest& request) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = envName(entry);
    // Names in envSet are left out here and appended below, so the child gets one entry for each,
    // and a name in both envSet and envUnset ends up set.
    if (request.envSet.count(name) != 0) continue;
    bool removed = false;
    for (const auto& u : request.envUnset) removed = removed || u == name;
    if (!removed) env.push_back(std::move(entry));
  }
  for (const auto& [k, v] : request.envSet) env.push_back(k + "=" + v);
  return env;
}

RealProcessRunner::RealProcessRunner(HostFs hostFs) : hostFs_(std::move(hostFs)) {}

std::optional<std::string> RealProcessRunner::resolve(const ProcessRequest& request) const {
  const std::string& p = request.program;
  if (p.empty()) return std::nullopt;
  if (HostFs::isWindowsPath(p) || p.front() == '/') {
    fs::path mapped = hostFs_.map(p);
    if (!isExecutableFile(mapped)) return std::nullopt;
    return mapped.string();
  }
  if (!isBareName(p)) return std::nullopt;  // relative paths would search the current folder
  auto path = lookupEnv(childEnvironment(request), "PATH");
  if (!path) return std::nullopt;
  for (const auto& entry : splitPath(*path)) {
    bool windows = HostFs::isWindowsPath(entry);
    // Relative and empty entries would be looked up in the current folder, so they are skipped.
    if (!windows && (entry.empty() || entry.front() != '/')) continue;
    for (const std::string& name : {p, p + ".exe"}) {
      std::string joined = entry + (windows ? "\\" : "/") + name;
      fs::path mapped = hostFs_.map(joined);
      if (isExecutableFile(mapped)) return mapped.string();
    }
  }
  return std::nullopt;
}

ProcessResult RealProcessRunner::run(const ProcessRequest& request) {
  ProcessResult result;
  std::optional<std::string> exe;
  // Mapping a path can throw, for instance when several names match it only by ignoring case; that
  // becomes a start error.
  try {
    exe = resolve(request);
  } catch (const std::exception& e) {
    result.startError = e.what();
    return result;
  }
  if (!exe) {
    result.startError = "cannot start '" + request.program + "': the file was not found";
    return result;
  }
  std::string cwd;
  if (!request.workingDir.empty()) cwd = hostFs_.map(request.workingDir).string();

  Fd outR, outW, errR, errW;
  int outPipe[2], errPipe[2];
  if (request.outputFile) {
    // The output file is new: a leftover or a link in its place is refused.
    *outW.out() = ::open(request.outputFile->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (outW.get() < 0) {
      result.startError = "cannot start '" + request.program + "': output file " + request.outputFile->string() +
                          ": " + std::strerror(errno);
      return result;
    }
  } else if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    result.startError = std::string("cannot start '") + request.program + "': pipe: " + std::strerror(errno);
    return result;
  } else {
    *outR.out() = outPipe[0];
    *outW.out() = outPipe[1];
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    result.startError = std::string("cannot start '") + request.program + "': pipe: " + std::strerror(errno);
    return result;
  }
  *errR.out() = errPipe[0];
  *errW.out() = errPipe[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 stay open across exec, while the originals are close-on-exec and do
  // not leak into the child.
  posix_spawn_file_actions_adddup2(&actions, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, errW.get(), 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<std::string> argvStore;
  argvStore.push_back(*exe);
  for (const auto& a : request.args) argvStore.push_back(a);
  // These pointers refer into argvStore, which must be complete before they are taken and must
  // outlive the spawn call.
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = childEnvironment(request);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe->c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error code directly, so the message uses rc and not errno.
  if (rc != 0) {
    result.startError = "cannot start '" + request.program + "': " + std::strerror(rc);
    return result;
  }
  // While the parent holds a write end, the pipe never reports end of stream and collect would
  // keep waiting.
  outW.reset();
  errW.reset();
  if (request.onStarted) request.onStarted(static_cast<std::int64_t>(pid));
  collect(pid, outR.get(), errR.get(), request, result);
  int status = 0;
  // Reaps the child so that it does not stay a zombie, retrying when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (request.outputFile) {
    std::ifstream in(*request.outputFile, std::ios::binary);
    result.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child killed at the deadline by SIGKILL, signal 9, reports 137.
    result.exitCode = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace corvane
