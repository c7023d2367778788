/*
 * Opens a URL by running xdg-open as a child process and waiting for it to end. The child's error
 * output comes back through a pipe, and a failed start or a non-zero exit becomes a StateError,
 * with that output in the latter case.
 */
#include "api/browser_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/errors.h"

extern char** environ;

namespace corvane {

void openWithXdgOpen(const std::string& url) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) throw StateError(std::string("xdg-open: pipe failed: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

  std::string program = "xdg-open";
  std::vector<char*> argv = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop below would never see end of file.
  close(err[1]);
  if (rc != 0) {
    close(err[0]);
    throw StateError(std::string("xdg-open could not be started: ") + std::strerror(rc));
  }
  std::string stderrText;
  char buf[512];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Text beyond the cap is read but dropped, so the child cannot block on a full pipe.
    if (stderrText.size() < 4096) stderrText.append(buf, static_cast<std::size_t>(n));
  }
  close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal maps to 128 plus its number, so signal 9 gives 137.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (code != 0) {
    while (!stderrText.empty() && (stderrText.back() == '\n' || stderrText.back() == '\r')) stderrText.pop_back();
    throw StateError("xdg-open exit " + std::to_string(code) + ": " + stderrText);
  }
}

}  // namespace corvane
