/*
 * Gives a test its own simulated Windows host in a temporary folder. SetUp lays out the folder and
 * then points the environment and PATH at it, so programs started afterwards find the simulated
 * tools. A test changes the host through updateHost, setKnob and the tool links, runs programs,
 * and reads what they did from the journal. TearDown checks that journal for unrecognised calls,
 * restores the environment and removes the folder. startProcess and stopProcess share started_,
 * the list of children still to be stopped.
 */
#include "testing/sim_host.h"

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/journal.h"
#include "core/knobs.h"
#include "winhost/windows_tools.h"

extern char** environ;

namespace winsim {

// Without the variable, the binary is looked for beside the running test program.
std::string SimHost::buildBinary(const std::string& name) {
  const char* dir = std::getenv("CORVANE_BUILD_DIR");
  if (dir != nullptr && *dir != '\0') return (fs::path(dir) / "bin" / name).string();
  std::error_code ec;
  return (fs::read_symlink("/proc/self/exe", ec).parent_path() / name).string();
}

void SimHost::setEnv(const std::string& name, const std::string& value) {
  // Only the first change of a variable saves its old value; a later one would save the test's
  // own. An empty optional records that it was unset, so TearDown unsets it again.
  if (savedEnv_.count(name) == 0) {
    const char* old = std::getenv(name.c_str());
    savedEnv_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

void SimHost::SetUp() {
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/cv-sim-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, hence the modifiable string.
  char* made = ::mkdtemp(tmpl.data());
  // On failure this leaves SetUp with root_ still empty, which TearDown tests for before it
  // touches the folder.
  ASSERT_NE(made, nullptr);
  root_ = made;
  Json host = initialHost();
  layOutHost(root_, host, programs());
  for (const auto& [name, value] : hostEnvironment(root_, host)) setEnv(name, value);
  // Read after the host's variables are set, so a PATH among them is extended, not lost. The
  // host's bin folder goes first to win over real tools of the same name.
  const char* path = std::getenv("PATH");
  setEnv("PATH", (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
}

void SimHost::TearDown() {
  for (pid_t pid : started_) {
    if (processAlive(pid)) stopProcess(pid);
  }
  started_.clear();
  if (!root_.empty() && !allowUnrecognised_) {
    for (const auto& line : journal()) {
      EXPECT_FALSE(line.value("unrecognised", false)) << "unrecognised call: " << line.dump();
    }
  }
  for (const auto& [name, value] : savedEnv_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  savedEnv_.clear();
  // Any value keeps the folder for inspection, even an empty one. The journal has to be read
  // before this point.
  if (!root_.empty() && std::getenv("WINSIM_KEEP_ROOT") == nullptr) {
    std::error_code ec;
    // Shadows are read-only copies: make them writable before removing.
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // Links are skipped because changing permissions follows them and would alter the target,
      // such as a built binary outside the folder.
      if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }
}

void SimHost::updateHost(const std::function<void(Json&)>& change) { sim().update("host.json", change); }

void SimHost::setKnob(const std::string& name, Json params, int times) { addKnob(sim(), name, std::move(params), times); }

std::vector<Json> SimHost::journal() const { return readJournal(root_); }

std::vector<Json> SimHost::journalOf(const std::string& templateName) const {
  std::vector<Json> out;
  for (auto& line : journal()) {
    if (line.value("template", "") == templateName) out.push_back(line);
  }
  return out;
}

std::string SimHost::sha256(const fs::path& file) const { return sha256File(file); }

void SimHost::linkTool(const std::string& binary, const std::string& windowsPath) {
  fs::path target = mapped(windowsPath);
  fs::create_directories(target.parent_path());
  std::error_code ec;
  // create_symlink throws when the name is taken, so an earlier link goes first; its absence is no
  // error.
  fs::remove(target, ec);
  fs::create_symlink(binary, target);
}

void SimHost::removeTool(const std::string& windowsPath) {
  std::error_code ec;
  fs::remove(mapped(windowsPath), ec);
}

pid_t SimHost::startProcess(const std::vector<std::string>& argv) {
  std::vector<std::string> store = argv;
  std::vector<char*> av;
  for (auto& a : store) av.push_back(a.data());
  av.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as input the child cannot wait on the test's terminal. Its output goes where
  // the test's own goes.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, store[0].c_str(), &actions, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "cannot start " << store[0];
  if (rc == 0) started_.push_back(pid);
  return rc == 0 ? pid : -1;
}

bool SimHost::processAlive(pid_t pid) const {
  int status = 0;
  // Works only for children of this process. Zero means still running; a child that has ended is
  // reaped by this very call, and its status is not kept.
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

int SimHost::stopProcess(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  // SIGTERM gets five seconds, polled every 20 ms, before SIGKILL. The result is the raw wait
  // status, to be read with WIFEXITED and its relatives, not an exit code.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::erase(started_, pid);
  return status;
}

corvane::ProcessResult SimHost::runChild(const std::string& program, const std::vector<std::string>& args,
                                         const std::map<std::string, std::string>& env,
                                         std::chrono::milliseconds timeout) {
  corvane::RealProcessRunner runner{hostFs()};
  corvane::ProcessRequest req;
  req.program = program;
  req.args = args;
  req.envSet = env;
  req.timeout = timeout;
  return runner.run(req);
}

corvane::ProcessResult SimHost::runPowerShell(const std::string& script) {
  return runChild(corvane::windows_tools::kPowerShell, {"-NoProfile", "-NonInteractive", "-Command", script});
}

bool SimHost::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Tested before the clock, so the condition runs at least once even with a zero deadline, and
    // a late success still counts.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace winsim
