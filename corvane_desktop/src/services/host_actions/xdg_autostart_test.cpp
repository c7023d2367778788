// The autostart entry of a Linux desktop: the Exec line of odd paths read
// back by a reader that follows the desktop-entry quoting rules, and the
// entry's file switched on and off.
#include "services/host_actions/xdg_autostart.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "winhost/host_test_fixture.h"

namespace corvane {
namespace {

// The reader: the value's string escapes first (\s \n \t \r \\), then the
// arguments (unquoted, or double-quoted with \" \` \$ \\ inside), then "%%"
// as "%" (any other field code is an error here). nullopt for a value the
// Exec quoting rules do not allow.
std::optional<std::vector<std::string>> parseExec(const std::string& value) {
  std::string line;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      line += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's': line += ' '; break;
      case 'n': line += '\n'; break;
      case 't': line += '\t'; break;
      case 'r': line += '\r'; break;
      case '\\': line += '\\'; break;
      default: return std::nullopt;
    }
  }
  const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string arg;
    if (line[i] == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) return std::nullopt;
        if (line[i] == '"') break;
        if (line[i] == '\\') {
          if (++i >= line.size()) return std::nullopt;
          if (std::string("\"`$\\").find(line[i]) == std::string::npos) return std::nullopt;
        } else if (line[i] == '`' || line[i] == '$') {
          return std::nullopt;  // must be escaped inside quotes
        }
        arg += line[i];
      }
      ++i;
      if (i < line.size() && line[i] != ' ') return std::nullopt;
    } else {
      for (; i < line.size() && line[i] != ' '; ++i) {
        if (reserved.find(line[i]) != std::string::npos) return std::nullopt;  // needs quoting
        arg += line[i];
      }
    }
    std::string plain;
    for (std::size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] != '%') {
        plain += arg[k];
        continue;
      }
      if (k + 1 < arg.size() && arg[k + 1] == '%') {
        plain += '%';
        ++k;
      } else {
        return std::nullopt;  // a field code
      }
    }
    args.push_back(plain);
  }
  return args;
}

std::string execLineOf(const std::string& entry) {
  std::istringstream in(entry);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Exec=", 0) == 0) return line.substr(5);
  return "";
}

TEST(XdgAutostartTest, ExecLineReadsBackAsTheSameArguments) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"plain", "/opt/corvane/corvane_desktop"},
      {"space", "/home/ann/My Apps/corvane_desktop"},
      {"double quote", "/opt/\"quoted\"/corvane_desktop"},
      {"backtick", "/opt/`id`/corvane_desktop"},
      {"dollar", "/opt/$HOME/corvane_desktop"},
      {"backslash", "/opt/back\\slash/corvane_desktop"},
      {"percent", "/opt/100%u/corvane_desktop"},
      {"single quote", "/home/o'brien/corvane_desktop"},
      {"everything", "/a b/\"c\"/`d`/$e/f\\g/%h/i'j/corvane_desktop"},
  };
  for (const auto& [name, exe] : cases) {
    const std::string value = execLineOf(autostartDesktopEntry(exe));
    const auto args = parseExec(value);
    ASSERT_TRUE(args.has_value()) << name << ": " << value;
    EXPECT_EQ(*args, (std::vector<std::string>{exe, "--tray-only"})) << name << ": " << value;
  }
  // A backslash inside a quoted argument takes four: one escape for the
  // quoting, one for the string.
  EXPECT_EQ(desktopExecValue({"/a b\\c"}), "\"/a b\\\\\\\\c\"");
  EXPECT_EQ(desktopExecValue({"/opt/corvane", "--tray-only"}), "/opt/corvane --tray-only");
}

TEST(XdgAutostartTest, EnableWritesTheEntryDisableRemovesIt) {
  host_test::ScratchDir dir;
  const auto entry = dir.path() / "config" / "autostart" / "corvane.desktop";
  XdgAutostartService service(entry, "/opt/My Corvane/corvane_desktop");
  service.setEnabled(true);
  std::ifstream in(entry);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "[Desktop Entry]\nType=Application\nName=Corvane\nComment=Corvane backup agent in the notification area\n"
            "Exec=\"/opt/My Corvane/corvane_desktop\" --tray-only\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  service.setEnabled(false);
  EXPECT_FALSE(std::filesystem::exists(entry));
  service.setEnabled(false);  // nothing there: still done
}

TEST(XdgAutostartTest, EntryPathFollowsXdgConfigHome) {
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(defaultAutostartEntryPath(), std::filesystem::path("/tmp/cfg/autostart/corvane.desktop"));
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/ann", 1);
  EXPECT_EQ(defaultAutostartEntryPath(), std::filesystem::path("/home/ann/.config/autostart/corvane.desktop"));
  if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace
}  // namespace corvane
