// The task tools of this process. Interim: a plain fork and exec over the
// absolute entries of PATH until the shared child-process seam is in.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/errors.h"
#include "services/service_control/windows_service_manager.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::string resolve(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream s(path ? path : "");
  std::string dir;
  while (std::getline(s, dir, ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw StateError("The tool " + name + " was not found on the search path");
}

std::string slurp(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

ToolRun runTool(const std::string& program, const std::vector<std::string>& args) {
  const std::string path = resolve(program);
  char outName[] = "/tmp/cv-tool-out-XXXXXX";
  char errName[] = "/tmp/cv-tool-err-XXXXXX";
  int outFd = ::mkstemp(outName), errFd = ::mkstemp(errName);
  ::unlink(outName);
  ::unlink(errName);
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(path.c_str(), raw.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ToolRun r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::lseek(outFd, 0, SEEK_SET);
  ::lseek(errFd, 0, SEEK_SET);
  r.out = slurp(outFd);
  r.err = slurp(errFd);
  ::close(outFd);
  ::close(errFd);
  return r;
}

}  // namespace

WindowsServiceManager::Tools WindowsServiceManager::systemTools() {
  Tools tools;
  tools.run = runTool;
  tools.executablePath = [] { return fs::read_symlink("/proc/self/exe").string(); };
  tools.fileExists = [](const std::string& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
  };
  tools.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return tools;
}

}  // namespace corvane
