#pragma once
// Test support for tests that run several processes of the real executable at
// once: start one without waiting (its output captured in files), wait for a
// condition or an exit with a deadline (polled every 50 ms, never a fixed
// sleep), kill one by its pid. Header only.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {

struct Spawned {
  pid_t pid = -1;
  fs::path out;
  fs::path err;
  std::string output() const { return readFile(out) + readFile(err); }
};

// Starts `program` with `args`; stdin is empty; `env` is set in (or, with an
// empty value, removed from) the child's environment. The stop signals have
// their default effect and none is blocked, as for a command a user starts in
// a terminal, whatever the test process inherited (a test run as a background
// job of a script ignores SIGINT). With `withoutFileOverride` the child runs
// without the capabilities that let root read any file (as runProgram's).
inline Spawned spawnProgram(const fs::path& programPath, const std::vector<std::string>& args, const fs::path& folder,
                            const std::string& name, const std::map<std::string, std::string>& env = {},
                            bool withoutFileOverride = false) {
  fs::create_directories(folder);
  Spawned s;
  s.out = folder / (name + ".out");
  s.err = folder / (name + ".err");
  const std::string program = programPath.string();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const auto& [key, value] : env) {
      if (value.empty()) {
        ::unsetenv(key.c_str());
      } else {
        ::setenv(key.c_str(), value.c_str(), 1);
      }
    }
    if (withoutFileOverride) {
      ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
      ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    }
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  s.pid = pid;
  return s;
}

// Starts the executable with `args`, as spawnProgram does.
inline Spawned spawnCli(const std::vector<std::string>& args, const fs::path& folder, const std::string& name,
                        const std::map<std::string, std::string>& env = {}, bool withoutFileOverride = false) {
  return spawnProgram(executable(), args, folder, name, env, withoutFileOverride);
}

// Polls `done` about every 50 ms until it holds or the deadline passes.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The exit code of a spawned process (128 + signal when killed); -1 when it
// did not end before the deadline (it is then killed and reaped).
inline int waitExit(const Spawned& s, std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  int status = 0;
  pid_t done = 0;
  waitFor([&] { return (done = ::waitpid(s.pid, &status, WNOHANG)) == s.pid; }, deadline);
  if (done != s.pid) {
    ::kill(s.pid, SIGKILL);
    ::waitpid(s.pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// True once the process holds SIGINT and SIGTERM blocked in its main thread
// (the background runner does so first thing, and takes them on its signal
// thread from then on). Before that a stop signal ends it by the default
// action, which is not what a test of its clean stop means to send.
inline bool holdsStopSignals(const Spawned& s) {
  std::ifstream status("/proc/" + std::to_string(s.pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    const unsigned long long wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
    return (mask & wanted) == wanted;
  }
  return false;
}

// Asks a background runner to stop as a user's Ctrl+C would, once it can
// take the signal (waits for that with a deadline).
inline void stopService(const Spawned& s, int sig = SIGINT) {
  waitFor([&] { return holdsStopSignals(s); }, std::chrono::seconds(30));
  ::kill(s.pid, sig);
}

inline void killNow(const Spawned& s) {
  ::kill(s.pid, SIGKILL);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
}

}  // namespace corvane::clitest
