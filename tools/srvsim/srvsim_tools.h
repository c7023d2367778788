#pragma once
// The tools srvsim plays. main() picks one by the last component of argv[0]
// (case and ".exe" ignored); each lives in its own *_tool_main.cpp file.

namespace srvsim {

// sqlcmd.exe over the simulated SQL Server.
int sqlcmdToolMain(int argc, char** argv);
// "srvsim sql <verb> ...": the control verbs of the simulated SQL Server.
int sqlControlMain(int argc, char** argv);

}  // namespace srvsim
