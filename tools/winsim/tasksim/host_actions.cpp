/*
 * Plays the power commands and the elevated relaunch for the simulated host. A tool handler
 * compares the whole argument list and gives nullopt for anything else, so an unfamiliar form is
 * not answered here. The relaunch handler is shared by four script templates that differ only in
 * their number of verbs, and it uses the matched slots directly as the argv of a child process.
 * addHostActions enters all of this in the family table.
 */
#include "tasksim/host_actions.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/knobs.h"

namespace tasksim {

using winsim::Call;
using winsim::Json;
using winsim::Reply;

namespace {

std::optional<Reply> shutdownTool(Call& call) {
  const std::vector<std::string> args = call.args();
  const std::vector<std::vector<std::string>> known = {{"/l"}, {"/r", "/t", "5"}, {"/s", "/t", "5"}, {"/h"}};
  for (const auto& k : known) {
    if (args == k) {
      call.templateName = "shutdown " + k[0];
      return Reply{0, "", ""};
    }
  }
  return std::nullopt;
}

std::optional<Reply> rundll32Tool(Call& call) {
  if (call.args() != std::vector<std::string>{"powrprof.dll,SetSuspendState", "0,1,0"}) return std::nullopt;
  call.templateName = "rundll32 SetSuspendState";
  return Reply{0, "", ""};
}

// For two verbs the list reads '<verb1>','<verb2>'. Each count needs its own template because the
// number of slots is fixed in the text.
std::string relaunchTemplate(int verbs) {
  std::string list;
  for (int i = 1; i <= verbs; ++i) list += (i > 1 ? "," : "") + std::string("'<verb") + std::to_string(i) + ">'";
  return "$p = Start-Process -FilePath '<exe>' -ArgumentList @(" + list +
         ") -Verb RunAs -WindowStyle Hidden -PassThru -Wait\nexit $p.ExitCode\n";
}

// Runs argv to its end with no input and its output discarded; its exit code, or 1 when it could not start.
int runToEnd(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // execv takes writable char pointers, so they point into a copy of argv that lives until the
    // exec.
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A child ended by a signal follows the shell's convention: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Reply relaunch(Call& call, const std::vector<std::string>& slots) {
  // The declined knob is looked at first, and both knobs come before the child is started, so a
  // simulated refusal has no side effects.
  if (auto k = winsim::takeKnob(call.root, "elevation_declined")) {
    call.extras["declined"] = true;
    return Reply{1223, "",
                 "Start-Process : This command cannot be run due to the error: The operation was canceled by the "
                 "user. (1223)\r\n"};
  }
  if (auto k = winsim::takeKnob(call.root, "elevation_exit")) {
    return Reply{k->value("exit", 1), "", k->value("text", "") + "\r\n"};
  }
  const int code = runToEnd(slots);
  call.extras["exit"] = code;
  return Reply{code, "", ""};
}

}  // namespace

void addHostActions(winsim::Family& family) {
  family.tools["shutdown"] = shutdownTool;
  family.tools["rundll32"] = rundll32Tool;
  for (int verbs = 1; verbs <= 4; ++verbs) {
    family.scripts.push_back({winsim::PsTemplate("elevated relaunch", relaunchTemplate(verbs)), relaunch});
  }
}

}  // namespace tasksim
