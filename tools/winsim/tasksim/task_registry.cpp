/*
 * Answers schtasks, tasklist, sc stop and delete, and the stop script from JSON state, while
 * running a task's command as a real Linux process. /run and the adopt verb record a pid with its
 * start time in tasks.json. The paths that query, list, end or stop processes go through
 * liveProcesses, which checks that pair against /proc and drops stale records. This happens inside
 * root.update callbacks, which fill a reply captured by reference. A tool handler returns nullopt
 * for an argument form it does not know. family() joins the handlers, the script and the control
 * verbs.
 */
#include "tasksim/task_registry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/control_verbs.h"
#include "core/knobs.h"
#include "tasksim/host_actions.h"

namespace tasksim {

using winsim::Call;
using winsim::Json;
using winsim::Reply;
using winsim::SimRoot;
namespace fs = std::filesystem;

// The text serves as a template to match and is not interpreted; stopServiceProcesses does the
// work in its place. The extern declaration in the header gives this const external linkage.
const char* const kStopScript =
    "Get-WmiObject Win32_Process -Filter \"name = 'corvane_desktop.exe'\" | Where-Object { $_.CommandLine -like "
    "'*--service*' } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force }";

namespace {

const char* const kTasksFile = "tasks.json";
const char* const kNotFound = "ERROR: The system cannot find the file specified.\r\n";

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Field 22 of /proc/<pid>/stat (start time in clock ticks), or "" when the
// process is gone or a zombie: with the pid it names one process for good.
std::string startTimeOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) return "";
  // The command name stands in parentheses and may itself hold spaces or a ")", so splitting
  // starts after the last one.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return "";
  std::stringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  std::string field;
  while (rest >> field) fields.push_back(field);
  // The first entry here is field 3, the state, so field 22 has index 22 - 3 = 19, and at least 20
  // entries are needed.
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return "";
  return fields[19];
}

// The kernel separates the arguments with NUL bytes. Turned into spaces, "/opt/x", "--service"
// reads "/opt/x --service ", which a plain text search can handle. A process that is gone gives an
// empty string.
std::string cmdlineOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(raw.begin(), raw.end(), '\0', ' ');
  return raw;
}

// The file name of the running executable, or "" when the link cannot be read. Linux appends "
// (deleted)" once the file on disk is removed or replaced; cutting it off keeps such a process
// recognisable by name.
std::string imageOf(long pid) {
  std::error_code ec;
  std::string name = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
  if (ec) return "";
  const std::string deleted = " (deleted)";
  if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0) {
    name.resize(name.size() - deleted.size());
  }
  return name;
}

// A pid alone is not enough, since the kernel reuses them: a newer process under the recorded pid
// has another start time and counts as dead. A record without a pid reads as 0, which has no /proc
// entry, and is dead too.
bool alive(const Json& p) {
  const std::string start = startTimeOf(p.value("pid", 0L));
  return !start.empty() && start == p.value("start", "");
}

// Gives a new or misshapen state the two containers the handlers index into, leaving well-formed
// ones untouched. It has to run before state["tasks"] or state["processes"] is used.
void ensureShape(Json& state) {
  if (!state.contains("tasks") || !state["tasks"].is_object()) state["tasks"] = Json::object();
  if (!state.contains("processes") || !state["processes"].is_array()) state["processes"] = Json::array();
}

// The recorded processes still alive; dead ones leave the state.
std::vector<Json> liveProcesses(Json& state) {
  ensureShape(state);
  // These are copies, so a caller can go on iterating after state["processes"] has been replaced
  // below.
  std::vector<Json> live;
  Json kept = Json::array();
  for (const Json& p : state["processes"]) {
    if (alive(p)) {
      live.push_back(p);
      kept.push_back(p);
    }
  }
  state["processes"] = kept;
  return live;
}

// `"<exe>" --service` as an argument list.
std::vector<std::string> splitCommandLine(const std::string& line) {
  // Quotes count only at the start of an argument and have no escapes. For example, "/opt/a b/x"
  // --service with the path quoted gives two arguments, /opt/a b/x and --service. An unclosed
  // quote takes the rest of the line.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    std::string arg;
    if (line[i] == '"') {
      const auto end = line.find('"', i + 1);
      // The length leaves out both quotes: with them at 0 and 3 it is 3 - 0 - 1 = 2.
      arg = line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      i = end == std::string::npos ? line.size() : end + 1;
    } else {
      const auto end = line.find(' ', i);
      arg = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? line.size() : end;
    }
    out.push_back(arg);
  }
  return out;
}

// Starts the command line detached (a session of its own, reparented) with
// the system account's environment; returns its pid, or 0 when nothing started.
long startDetached(const fs::path& root, const std::vector<std::string>& argv, const fs::path& profile) {
  // Neither access nor execv searches PATH, so the command must name its executable by path.
  // Checking before the fork lets a missing program be reported as 0.
  if (argv.empty() || ::access(argv[0].c_str(), X_OK) != 0) return 0;
  fs::create_directories(profile);
  fs::create_directories(root / "task-output");
  int pipeFd[2];
  // Close-on-exec keeps the pipe from being inherited by the started program.
  if (::pipe2(pipeFd, O_CLOEXEC) != 0) return 0;
  const pid_t child = ::fork();
  if (child < 0) return 0;
  if (child == 0) {
    ::setsid();
    // The second fork lets the middle process exit at once, so the program is reparented and never
    // becomes a zombie child of this one. The middle process sends the pid back through the pipe,
    // or 0 when this fork failed.
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      long pid = grandchild > 0 ? grandchild : 0;
      (void)!::write(pipeFd[1], &pid, sizeof pid);
      ::_exit(0);
    }
    ::setenv("XDG_DATA_HOME", profile.c_str(), 1);
    ::setenv("HOME", profile.c_str(), 1);
    // This is the pid the program keeps after exec and the one recorded in tasks.json, so its
    // output files can be found from the record.
    const std::string base = (root / "task-output" / std::to_string(::getpid())).string();
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(pipeFd[1]);
  long pid = 0;
  if (::read(pipeFd[0], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) pid = 0;
  ::close(pipeFd[0]);
  // Reaps the middle process, which exits right after writing the pid.
  int status = 0;
  ::waitpid(child, &status, 0);
  // Until the program has replaced the fork, its image and start time are not yet the runner's.
  const std::string image = fs::path(argv[0]).filename().string();
  // Waits at most 400 times 5 ms, about two seconds, and stops early if the process ends. The
  // image is compared with the file name in argv[0].
  for (int i = 0; pid > 0 && i < 400 && imageOf(pid) != image && !startTimeOf(pid).empty(); ++i) ::usleep(5000);
  return pid;
}

// Works on the state already in hand, as its caller is inside an update of the same file.
fs::path systemProfile(const SimRoot& root, const Json& state) {
  if (state.contains("system_profile") && state["system_profile"].is_string()) {
    return state["system_profile"].get<std::string>();
  }
  return root.dir() / "system-profile";
}

// An empty result means the knob is not set and the caller goes on as normal. Without parameters
// the failure is exit code 1 with "ERROR" on standard error.
std::optional<Reply> knobFailure(const SimRoot& root, const char* name) {
  if (auto k = winsim::takeKnob(root, name)) return Reply{k->value("exit", 1), "", k->value("text", "ERROR") + "\r\n"};
  return std::nullopt;
}

std::optional<Reply> schtasks(Call& call) {
  const std::vector<std::string> args = call.args();
  // The forms known here all begin with verb, /tn and name. Verb and switch are matched in any
  // case, but the name is kept as written because it is the exact key in tasks.json.
  if (args.size() < 3 || lowered(args[1]) != "/tn") return std::nullopt;
  const std::string verb = lowered(args[0]);
  const std::string name = args[2];
  call.literals = Json::array({name});
  if (verb == "/create") {
    const std::vector<std::string> tail(args.begin() + 3, args.end());
    // After the name come four switch and value pairs and a closing /f, nine arguments in this
    // fixed order. The values are therefore at 1, 3, 5 and 7.
    if (tail.size() != 9 || tail[0] != "/tr" || tail[2] != "/sc" || tail[4] != "/ru" || tail[6] != "/rl" ||
        tail[8] != "/f") {
      return std::nullopt;
    }
    call.templateName = "schtasks /create";
    call.literals.push_back(tail[1]);
    // Taken before the update, so a simulated failure leaves the registry as it was.
    if (auto fail = knobFailure(call.root, "schtasks_create_fail")) return fail;
    call.root.update(kTasksFile, [&](Json& state) {
      ensureShape(state);
      // Assignment replaces an existing task of the same name, in keeping with the required /f.
      // Processes already recorded for it stay.
      state["tasks"][name] = {{"tr", tail[1]}, {"sc", tail[3]}, {"ru", tail[5]}, {"rl", tail[7]}};
    });
    return Reply{0, "SUCCESS: The scheduled task \"" + name + "\" has successfully been created.\r\n", ""};
  }
  if (args.size() == 3 && verb == "/query") {
    call.templateName = "schtasks /query";
    if (winsim::takeKnob(call.root, "schtasks_query_denied")) return Reply{1, "", "ERROR: Access is denied.\r\n"};
    std::optional<Reply> reply;
    call.root.update(kTasksFile, [&](Json& state) {
      ensureShape(state);
      if (!state["tasks"].contains(name)) {
        reply = Reply{1, "", kNotFound};
        return;
      }
      // Any live process of this state folder makes the answer "Running", whichever task it was
      // started for; adopted ones count as well.
      const bool running = !liveProcesses(state).empty();
      std::string padded = name;
      // Keeps a space before the next column: a short name is filled to 41 characters, while one
      // of 50 becomes 51.
      padded.resize(std::max<std::size_t>(name.size() + 1, 41), ' ');
      reply = Reply{0,
                    "\r\nFolder: \\\r\nTaskName                                 Next Run Time          Status\r\n"
                    "======================================== ====================== ===============\r\n" +
                        padded + "N/A                    " + (running ? "Running" : "Ready") + "\r\n",
                    ""};
    });
    return reply;
  }
  if (args.size() == 3 && verb == "/run") {
    call.templateName = "schtasks /run";
    std::optional<Reply> reply;
    call.root.update(kTasksFile, [&](Json& state) {
      ensureShape(state);
      if (!state["tasks"].contains(name)) {
        reply = Reply{1, "", kNotFound};
        return;
      }
      // Asked only once the task is known to exist, so a missing task gives the not-found answer
      // even while this knob is set.
      if ((reply = knobFailure(call.root, "schtasks_run_fail"))) return;
      // The start happens inside the update, so the process and its record belong to the same
      // change of the state. The update stays open while startDetached waits for the image to
      // appear.
      const long pid = startDetached(call.root.dir(), splitCommandLine(state["tasks"][name].value("tr", "")),
                                     systemProfile(call.root, state));
      if (pid > 0) {
        state["processes"].push_back({{"pid", pid}, {"start", startTimeOf(pid)}, {"task", name}});
        call.extras["pid"] = pid;
      }
      reply = Reply{0, "SUCCESS: Attempted to run the scheduled task \"" + name + "\".\r\n", ""};
    });
    return reply;
  }
  if (args.size() == 3 && verb == "/end") {
    call.templateName = "schtasks /end";
    std::optional<Reply> reply;
    call.root.update(kTasksFile, [&](Json& state) {
      ensureShape(state);
      if (!state["tasks"].contains(name)) {
        reply = Reply{1, "", kNotFound};
        return;
      }
      for (const Json& p : liveProcesses(state)) {
        // Adopted processes carry an empty task name and so are passed over for a named task. The
        // record of a killed process stays until a later liveProcesses call finds it dead.
        if (p.value("task", "") == name) ::kill(static_cast<pid_t>(p.value("pid", 0L)), SIGKILL);
      }
      reply = Reply{0, "SUCCESS: The scheduled task \"" + name + "\" has been terminated successfully.\r\n", ""};
    });
    return reply;
  }
  if (args.size() == 4 && verb == "/delete" && lowered(args[3]) == "/f") {
    call.templateName = "schtasks /delete";
    std::optional<Reply> reply;
    call.root.update(kTasksFile, [&](Json& state) {
      ensureShape(state);
      if (!state["tasks"].contains(name)) {
        reply = Reply{1, "", kNotFound};
        return;
      }
      // Only the definition goes. A process started from it keeps running and remains in the list.
      state["tasks"].erase(name);
      reply = Reply{0, "SUCCESS: The scheduled task \"" + name + "\" was successfully deleted.\r\n", ""};
    });
    return reply;
  }
  return std::nullopt;
}

std::optional<Reply> tasklist(Call& call) {
  const std::vector<std::string> args = call.args();
  const std::string prefix = "IMAGENAME eq ";
  // Switches are matched in any case, but the filter prefix must be spelled exactly, including its
  // spaces.
  if (args.size() != 5 || lowered(args[0]) != "/fi" || args[1].rfind(prefix, 0) != 0 || lowered(args[2]) != "/fo" ||
      lowered(args[3]) != "csv" || lowered(args[4]) != "/nh") {
    return std::nullopt;
  }
  call.templateName = "tasklist image csv";
  const std::string image = args[1].substr(prefix.size());
  call.literals = Json::array({image});
  // Windows image names map to Linux file names without ".exe".
  std::string linuxName = lowered(image);
  // "Corvane_Desktop.EXE" thus becomes "corvane_desktop". The length test leaves a bare ".exe"
  // alone, so the name never becomes empty here.
  if (linuxName.size() > 4 && linuxName.compare(linuxName.size() - 4, 4, ".exe") == 0) {
    linuxName.resize(linuxName.size() - 4);
  }
  std::string out;
  // An update is used although nothing is added, because liveProcesses prunes the state.
  call.root.update(kTasksFile, [&](Json& state) {
    for (const Json& p : liveProcesses(state)) {
      const long pid = p.value("pid", 0L);
      if (lowered(imageOf(pid)) != linuxName) continue;
      // Stays 0 when the process has no VmRSS line or ends before it is read. strtol skips the
      // blanks after the colon and stops at the unit.
      long kb = 0;
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      std::string line;
      while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) kb = std::strtol(line.c_str() + 6, nullptr, 10);
      out += "\"" + image + "\",\"" + std::to_string(pid) + "\",\"Services\",\"0\",\"" + std::to_string(kb) + " K\"\r\n";
    }
  });
  // No match is still exit code 0 with the notice on standard output, so a caller has to read the
  // text to tell the cases apart.
  if (out.empty()) out = "INFO: No tasks are running which match the specified criteria.\r\n";
  return Reply{0, out, ""};
}

// `sc.exe stop|delete <name>`: a Windows service of that name exists only
// when host.json lists it (the core answers `sc query`).
std::optional<Reply> scStopDelete(Call& call) {
  const std::vector<std::string> args = call.args();
  if (args.size() != 2 || (lowered(args[0]) != "stop" && lowered(args[0]) != "delete")) return std::nullopt;
  const std::string verb = lowered(args[0]);
  const std::string& name = args[1];
  call.templateName = "sc " + verb;
  call.literals = Json::array({name});
  // Holds the key as host.json spells it, since the lookup ignores case but the changes below need
  // the exact key.
  std::optional<std::string> listed;
  const Json host = call.root.host();
  if (host.contains("services") && host["services"].is_object()) {
    for (auto it = host["services"].begin(); it != host["services"].end(); ++it)
      if (lowered(it.key()) == lowered(name)) listed = it.key();
  }
  if (!listed) {
    // A POSIX parent sees only the low 8 bits of this code, 1060 - 4 * 256 = 36; the full number
    // is in the text.
    return Reply{1060,
                 "[SC] OpenService FAILED 1060:\r\n\r\nThe specified service does not exist as an installed "
                 "service.\r\n\r\n",
                 ""};
  }
  if (verb == "stop") {
    // The state becomes "stopped" at once, while the reply reports STOP_PENDING.
    call.root.update("host.json", [&](Json& h) { h["services"][*listed]["state"] = "stopped"; });
    return Reply{0,
                 "\r\nSERVICE_NAME: " + name +
                     " \r\n        TYPE               : 10  WIN32_OWN_PROCESS  \r\n        STATE              : 3  "
                     "STOP_PENDING \r\n",
                 ""};
  }
  call.root.update("host.json", [&](Json& h) { h["services"].erase(*listed); });
  return Reply{0, "[SC] DeleteService SUCCESS\r\n", ""};
}

// The stop script: ends by force every `--service` process of this state folder.
Reply stopServiceProcesses(Call& call, const std::vector<std::string>&) {
  // Unlike schtasks /end this ignores the task name, so adopted processes are ended too.
  call.root.update(kTasksFile, [&](Json& state) {
    Json killed = Json::array();
    for (const Json& p : liveProcesses(state)) {
      const long pid = p.value("pid", 0L);
      // The leading space requires "--service" to begin an argument after the program name. It is
      // a prefix match, so "--service-x" would pass as well.
      if (cmdlineOf(pid).find(" --service") != std::string::npos) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        killed.push_back(pid);
      }
    }
    call.extras["killed"] = killed;
  });
  return Reply{0, "", ""};
}

// Returns 0 on success and 2 for a usage error. Help that was asked for goes to standard output,
// but a call without arguments prints it to standard error and counts as an error.
int control(const SimRoot& root, const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    (args.empty() ? std::cerr : std::cout)
        << "usage: tasksim <verb> [options]   (in a host laid out by `winsim init`; CORVANE_HOST_ROOT names it)\n\n"
           "Verbs:\n"
           "  adopt --pid <n>   counts a running process as started by the system account's task\n"
           "  processes         the live processes the task registry started or adopted (JSON)\n"
        << winsim::sharedVerbsHelp()
        << "\nIt plays schtasks, sc.exe (stop, delete), tasklist and powershell (the runner's stop script),\n"
           "linked under those names in the host's bin/ folder.\n"
           "Knobs (winsim knob NAME --params '{...}'): schtasks_query_denied, schtasks_create_fail {exit, text},\n"
           "  schtasks_run_fail {exit, text}, elevation_declined, elevation_exit {exit, text}; a legacy service of\n"
           "  the task's name is a \"services\" entry of host.json\n"
           "It also plays shutdown and rundll32.exe (journalled only) and the elevated relaunch script, which\n"
           "runs the executable with its verbs.\n";
    return args.empty() ? 2 : 0;
  }
  // Shared verbs are tried first, so the verbs below are reached only when this gives no result.
  if (auto shared = winsim::runSharedVerb(root, args, "tasksim", std::cout, std::cerr)) return *shared;
  if (args[0] == "adopt") {
    if (args.size() != 3 || args[1] != "--pid") {
      std::cerr << "tasksim adopt: --pid <n> is missing\n";
      return 2;
    }
    const auto parsed = winsim::parseCount(args[2]);
    // Text that is not a count, and values from 4194304 (1 << 22) up, become 0 and are refused
    // below; the bound also keeps the cast to long in range.
    const long pid = parsed && *parsed < 1u << 22 ? static_cast<long>(*parsed) : 0;
    if (pid <= 0 || startTimeOf(pid).empty()) {
      std::cerr << "tasksim adopt: --pid: no process " << args[2] << "\n";
      return 2;
    }
    root.update(kTasksFile, [&](Json& state) {
      ensureShape(state);
      // With an empty task name the process counts for /query, tasklist and the stop script, but a
      // named /end does not reach it.
      state["processes"].push_back({{"pid", pid}, {"start", startTimeOf(pid)}, {"task", ""}});
    });
    return 0;
  }
  if (args.size() == 1 && args[0] == "processes") {
    Json live = Json::array();
    root.update(kTasksFile, [&](Json& state) {
      for (const Json& p : liveProcesses(state)) live.push_back(p);
    });
    std::cout << live.dump() << "\n";
    return 0;
  }
  std::cerr << "tasksim: unknown verb \"" << args[0] << "\" (tasksim --help lists them)\n";
  return 2;
}

}  // namespace

// Tools are keyed without ".exe", even where the host links them with it, as for sc.exe.
// PowerShell has no tool entry here, as its calls are matched through the script templates.
winsim::Family family() {
  winsim::Family f;
  f.name = "tasksim";
  f.tools["schtasks"] = schtasks;
  f.tools["tasklist"] = tasklist;
  f.tools["sc"] = scStopDelete;
  f.scripts.push_back({winsim::PsTemplate("stop-service-processes", kStopScript), stopServiceProcesses});
  f.control = control;
  addHostActions(f);
  return f;
}

}  // namespace tasksim
