#pragma once
// Opens a run log for the user to read. An empty path, or one where no file
// exists, gives false without starting anything (with a debug line); else
// the launcher opens it: on Windows Notepad, waited for until the user
// closes it (true for exit code 0); on this platform the desktop's handler
// for the file's address. A launcher that raises gives false with a debug
// line. Any thread; as blocking as the launcher.
#include <functional>
#include <string>

#include "services/host_actions/debug_line.h"
#include "winhost/process_runner.h"

namespace corvane {

inline constexpr const char* kNotepad = "C:\\Windows\\System32\\notepad.exe";

class DiagnosticLogOpener {
 public:
  // Opens an existing file; true when it was opened. May raise.
  using Launcher = std::function<bool(const std::string& path)>;

  static bool openInSystemEditor(const std::string& path, const Launcher& launch, const DebugLine& debug = stderrDebugLine);

  // Notepad with the path as its only argument, waited for.
  static Launcher notepad(ProcessRunner& processes);
};

}  // namespace corvane
