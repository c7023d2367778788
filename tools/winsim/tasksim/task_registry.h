#pragma once
// The task-registry family of the simulated Windows host: `schtasks`,
// `sc.exe` stop and delete, `tasklist` and the background runner's stop
// script for `powershell`, as the background-task control drives them. The
// task lives in tasks.json ({"tasks": {name: {"tr", "sc", "ru", "rl"}},
// "processes": [...], "system_profile": path}).
//
// `schtasks /run` starts the task's command line for real, detached in a
// session of its own, with the system account's environment: the same
// PROGRAMDATA and search path, its own XDG_DATA_HOME and HOME (tasks.json's
// "system_profile", else <root>/system-profile), output to files under
// <root>/task-output. Only processes started (or adopted) through this state
// folder are listed, ended or killed, so tests in parallel never touch each
// other's runners. A missing executable starts nothing, yet /run reports
// success, as Task Scheduler does.
//
// Knobs: "schtasks_query_denied" (the query answers "Access is denied."),
// "schtasks_create_fail" and "schtasks_run_fail" ({"exit", "text"}). A
// legacy service of the task's name is one listed in host.json "services".
// The power commands and the elevated relaunch: host_actions.h.

#include "core/multi_call.h"

namespace tasksim {

// The family table: tools, the stop script's template and the control verbs
// ("adopt --pid <n>", "processes").
winsim::Family family();

// The one PowerShell script this family knows.
extern const char* const kStopScript;

}  // namespace tasksim
