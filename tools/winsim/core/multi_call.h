#pragma once
// The multi-call frame every stand-in program runs in.
//
// A family program (hvsim, srvsim, tasksim) is one executable linked at the
// tools' mapped paths; it plays the tool named by the last component of
// argv[0] (case and ".exe" ignored) and takes control verbs under its own
// name. A family is a table of handlers:
//  - `tools`: tool name ("sc", "diskshadow") -> handler. A handler returns
//    nullopt for a call it does not know.
//  - `scripts`: PowerShell templates with their evaluators (see ps_script.h).
//  - `control`: the verbs under the program's own name.
// The core's answers (sc.exe query, reg.exe query, where.exe, the
// administrator test, Get-Volume; core_tools.h) are tried first, so every
// program answers them alike. A call nobody knows is handed on by execv
// (same argv and environment) to the next program in host.json's
// "programs"; the last one journals it as unrecognised and answers with the
// tool's own syntax error (PowerShell: "unrecognised script", exit 1).

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/ps_script.h"
#include "core/sim_root.h"

namespace winsim {

struct Reply {
  int exitCode = 0;
  std::string out;
  std::string err;
};

// One call being answered. Handlers fill in what the journal should hold.
struct Call {
  const SimRoot& root;
  std::string program;             // the family program's name
  std::string tool;                // "powershell", "sc", ... (lower case, no ".exe")
  std::vector<std::string> argv;   // argv[0] included
  std::string script;              // the PowerShell script, for PowerShell calls
  std::string templateName;        // journal: the template or verb recognised
  Json literals = Json::array();   // journal: decoded literals
  Json extras = Json::object();    // journal: digests, modes, flags
  // An evaluator that finds its slots out of shape (say, a pattern that must
  // have a fixed prefix) sets this and answers unrecognisedScript().
  bool unrecognised = false;

  std::vector<std::string> args() const { return {argv.begin() + 1, argv.end()}; }
};

using ToolHandler = std::function<std::optional<Reply>(Call&)>;
using ScriptEvaluator = std::function<Reply(Call&, const std::vector<std::string>& slots)>;

struct ScriptHandler {
  PsTemplate templ;
  ScriptEvaluator evaluate;
};

struct Family {
  std::string name;
  std::map<std::string, ToolHandler> tools;
  std::vector<ScriptHandler> scripts;
  std::function<int(const SimRoot&, const std::vector<std::string>& args)> control;
};

// The tool a program path plays: last component, lower case, ".exe" removed.
std::string toolName(const std::string& argv0);

// Runs one call; the return value is the process's exit code.
int runMultiCall(int argc, char** argv, const Family& family);

// The PowerShell syntax error of a call no template knows.
Reply unrecognisedScript();

}  // namespace winsim
