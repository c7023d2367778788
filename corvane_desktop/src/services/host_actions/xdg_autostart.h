#pragma once
// Starting the window at the user's sign-in on a Linux desktop: the entry
// $XDG_CONFIG_HOME/autostart/corvane.desktop (else ~/.config/autostart) whose
// Exec line runs the executable with "--tray-only". The executable's path is
// written by the Desktop Entry rules, so any path (spaces, quotes, "$", a
// backtick, a backslash, "%") reads back as the same one argument and never
// as shell syntax or a field code:
//  - an argument holding a reserved character is double-quoted, with ", `,
//    $ and \ inside preceded by a backslash; "%" is written "%%";
//  - the line is then escaped as a string value (\\, \n, \t, \r).
//
// setEnabled(true) writes the entry atomically; setEnabled(false) removes it
// (a missing entry counts as removed). Failures raise FileSystemError. Any
// thread; blocking (one small file).
#include <filesystem>
#include <string>
#include <vector>

#include "services/app_state/app_state_seams.h"

namespace corvane {

// One argument as an Exec line holds it, before the line's string escapes.
std::string desktopExecArgument(const std::string& argument);
// The value of the Exec key for an argument list, string escapes included.
std::string desktopExecValue(const std::vector<std::string>& argv);
// The whole entry that starts `executablePath` with "--tray-only".
std::string autostartDesktopEntry(const std::string& executablePath);
// $XDG_CONFIG_HOME/autostart/corvane.desktop, else $HOME/.config/autostart/corvane.desktop.
std::filesystem::path defaultAutostartEntryPath();

class XdgAutostartService : public AutostartService {
 public:
  XdgAutostartService(std::filesystem::path entry, std::string executablePath);
  void setEnabled(bool enabled) override;

 private:
  std::filesystem::path entry_;
  std::string executablePath_;
};

}  // namespace corvane
