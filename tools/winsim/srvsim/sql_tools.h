#pragma once
// srvsim's SQL Server tool on the shared host core: sqlcmd.exe over the
// simulated SQL Server (sql/), with the host's computer name, user, code
// page, clock and knobs read from the state folder, and the control verbs
// "srvsim sql <verb>" (sql_control.cpp). Knobs are listed in sql_tools.cpp.

#include <vector>
#include <string>

#include <optional>

#include "core/multi_call.h"
#include "core/sim_root.h"
#include "sql/sql_engine.h"

namespace srvsim {

// The context of the simulated server on `root`; .bak files the engine
// writes are added to `journalExtras["files"]` when it is given.
SqlSimContext sqlContextFor(const winsim::SimRoot& root, winsim::Json* journalExtras);

std::optional<winsim::Reply> answerSqlcmd(winsim::Call& call);

// "srvsim sql <verb> ...".
int sqlControl(const winsim::SimRoot& root, const std::vector<std::string>& args);
// The lines of `srvsim sql --help`.
const char* sqlControlHelp();

}  // namespace srvsim
