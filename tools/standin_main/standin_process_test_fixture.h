#pragma once
// Test helper: a stand-in executable of the build run as a process of its
// own, the way end-to-end tests and demos start it: its port read from the
// first line of its standard output, SIGTERM to end it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::standin {

class StandinProcess {
 public:
  // Starts "$CORVANE_BUILD_DIR/bin/<executable>" with `args` and reads its
  // first line. Raises when it cannot be started or says anything else.
  StandinProcess(const std::string& executable, const std::vector<std::string>& args) {
    const char* buildDir = std::getenv("CORVANE_BUILD_DIR");
    if (!buildDir) throw std::runtime_error("CORVANE_BUILD_DIR is not set");
    const std::string exe = std::string(buildDir) + "/bin/" + executable;
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) {
      ::close(out[0]);
      ::close(out[1]);
      throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
    char line[128] = {0};
    const std::string first = out_ && std::fgets(line, sizeof line, out_) ? line : "";
    if (first.rfind("listening on 127.0.0.1:", 0) != 0) {
      stop();
      if (out_) std::fclose(out_);
      throw std::runtime_error(executable + " did not print its port; it said: " + first);
    }
    port_ = std::stoi(first.substr(23));
  }
  ~StandinProcess() {
    if (!stopped_) stop();
    if (out_) std::fclose(out_);
  }
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  int port() const { return port_; }

  // Sends SIGTERM and waits: the process's exit code, or -1 when it did not
  // exit on its own (killed by a signal).
  int stop() {
    stopped_ = true;
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
  bool stopped_ = false;
};

}  // namespace corvane::standin
