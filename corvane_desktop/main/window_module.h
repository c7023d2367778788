#pragma once
// The window (Qt Widgets, every page, the tray) is a module of its own beside
// the executable ("libcorvane_window.so"), loaded only when the process runs
// as the windowed application. Loading Qt and the libraries it pulls in (about
// 60 of them, over 100,000 relocations) costs a process a fifth of a second of
// processor time before main runs; with the module, every command of the
// command-line tool and the background runner skip it. The module takes the
// engine (services, database, storage) from the executable, which exports its
// symbols, so the process holds one copy of it. Call from main() only.
#include <string>

namespace corvane {

// The file name of the module, looked for beside the executable.
inline constexpr const char* kWindowModuleName = "libcorvane_window.so";
// The name of its entry point: int(int argc, char** argv, int trayOnly),
// which runs the windowed application and returns the exit code.
inline constexpr const char* kWindowModuleEntry = "corvane_run_window";

// `kWindowModuleName` in the folder of the running executable (links
// resolved, so `corvane` finds the module beside `corvane_desktop`).
std::string defaultWindowModulePath();

// Loads the module at `modulePath` and runs the window. A module that is
// missing or cannot be loaded is reported on the error output with the
// loader's reason and ends the process with 1; the command line still works
// without it.
int runWindowFromModule(int argc, char** argv, bool trayOnly,
                        const std::string& modulePath = defaultWindowModulePath());

}  // namespace corvane
