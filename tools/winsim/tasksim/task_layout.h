#pragma once
// What the task-registry family adds to a new simulated host, shared by the
// fixtures and `winsim init`: tasksim linked in bin/ under the bare names
// the product calls (schtasks, sc.exe, tasklist, powershell,
// powershell.exe), and at the System32 paths of shutdown.exe and
// rundll32.exe. Its state, tasks.json, is made by the first change.

#include <string>

#include "core/host_layout.h"

namespace tasksim {

winsim::HostProgram taskProgram(const std::string& binary);

}  // namespace tasksim
