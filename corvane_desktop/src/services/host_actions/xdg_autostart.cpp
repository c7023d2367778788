/*
 * Turns an executable path into a desktop entry and keeps that entry on disk or removes it. The
 * path goes through two layers in a fixed order, argument quoting and then string escapes over the
 * joined line, so a reader has to undo them in reverse. The service holds only the two paths, and
 * the file itself is the on/off state.
 */
#include "services/host_actions/xdg_autostart.h"

#include <cerrno>
#include <cstdlib>

#include "common/errors.h"
#include "platform/atomic_file.h"

namespace corvane {

namespace {

// The characters a desktop entry's Exec line reserves in its arguments.
bool reserved(char c) {
  static const std::string kReserved = " \t\n\"'\\><~|&;$*?#()`";
  return kReserved.find(c) != std::string::npos;
}

}  // namespace

std::string desktopExecArgument(const std::string& argument) {
  std::string percent;
  for (char c : argument) {
    percent += c;
    if (c == '%') percent += '%';  // a literal "%" is never a field code
  }
  // An empty argument becomes a pair of quotes; unquoted it would vanish from the line.
  bool quote = argument.empty();
  for (char c : argument) quote = quote || reserved(c);
  if (!quote) return percent;
  std::string out = "\"";
  for (char c : percent) {
    // Only these four need a backslash inside quotes; a space or "&" stands as it is.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string desktopExecValue(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + desktopExecArgument(a);
  // The string escapes apply to the whole value, after the quoting above.
  std::string out;
  // Backslashes added by the quoting are doubled here: "/a $b" is quoted with \$ and stored with
  // \\$.
  for (char c : line) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string autostartDesktopEntry(const std::string& executablePath) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Corvane\n"
         "Comment=Corvane backup agent in the notification area\n"
         "Exec=" + desktopExecValue({executablePath, "--tray-only"}) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::filesystem::path defaultAutostartEntryPath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // An empty variable counts as unset, otherwise the entry's path would be relative to the working
  // directory.
  if (config && *config) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/") / ".config";
  }
  return base / "autostart" / "corvane.desktop";
}

XdgAutostartService::XdgAutostartService(std::filesystem::path entry, std::string executablePath)
    : entry_(std::move(entry)), executablePath_(std::move(executablePath)) {}

void XdgAutostartService::setEnabled(bool enabled) {
  if (enabled) {
    std::error_code ec;
    // Folders that already exist are no error, so enabling again just rewrites the entry.
    std::filesystem::create_directories(entry_.parent_path(), ec);
    if (ec) throw FileSystemError("create folder failed", entry_.parent_path().string(), ec.value());
    const std::string text = autostartDesktopEntry(executablePath_);
    writeFileAtomic(entry_, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return;
  }
  std::error_code ec;
  std::filesystem::remove(entry_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw FileSystemError("remove failed", entry_.string(), ec.value());
}

}  // namespace corvane
