/*
 * Turns a folder into a simulated host and prints the shell lines that point a shell at it. The
 * init path checks arguments, family programs and the target folder in that order, and only then
 * hands over to layOutFamilies; if that throws, the folder is emptied again. The env path checks
 * for host.json and prints the same lines. Standard output carries only text a shell can eval,
 * while errors go to the other stream. Exit code 2 means wrong usage, 1 a refusal or failure on
 * this machine.
 */
#include "init/init_command.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "core/host_layout.h"
#include "init/family_layouts.h"

namespace winsim {

namespace {

// Empty parts are dropped, so "hvsim,,srvsim," gives two names and "," gives none, which
// initCommand refuses. Spaces are kept as part of a name.
std::vector<std::string> splitCommas(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// A value for a POSIX shell: single-quoted unless it is plain.
std::string shellWord(const std::string& s) {
  // An empty value also needs quotes, or the shell would see no word at all.
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.,/:@+=") ==
                        std::string::npos) {
    return s;
  }
  std::string q = "'";
  // A single quote cannot stand inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: O'Brien becomes 'O'\''Brien'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The nearest folder at or above `p` that holds a CMake cache.
std::optional<fs::path> buildFolderAbove(fs::path p) {
  std::error_code ec;
  for (;;) {
    if (fs::exists(p / "CMakeCache.txt", ec)) return p;
    // The parent of "/" is "/" itself, which ends the climb.
    if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
    p = p.parent_path();
  }
}

bool isEmptyFolder(const fs::path& p) {
  std::error_code ec;
  // The iterator skips only the entries . and .., so a hidden file is enough to make the folder
  // count as not empty.
  return fs::directory_iterator(p, ec) == fs::directory_iterator();
}

void printHostLines(const fs::path& root, std::ostream& out) {
  const Json host = SimRoot(root).host();
  for (const auto& [name, value] : hostEnvironment(root, host)) {
    if (name == "HOME") continue;  // a shell's own home stays; the fixture alone moves it
    out << "export " << name << "=" << shellWord(value) << "\n";
  }
  // "$PATH" stays outside the quoted word so that the user's shell expands it when it runs the
  // line. The host's bin folder comes first, so its tools win over others of the same name.
  out << "export PATH=" << shellWord((root / "bin").string()) << ":\"$PATH\"\n";
}

}  // namespace

int initCommand(const std::vector<std::string>& args, const fs::path& binaryDir, std::ostream& out, std::ostream& err) {
  std::optional<std::string> dir;
  std::vector<std::string> families;
  for (const FamilyLayout& f : familyLayouts()) families.push_back(f.name);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--families") {
      if (i + 1 >= args.size()) {
        err << "winsim init: --families needs a value (hvsim,srvsim,tasksim)\n";
        return 2;
      }
      // The increment consumes the value, so the loop does not take it for DIR. A repeated option
      // replaces the earlier list.
      families = splitCommas(args[++i]);
      if (families.empty()) {
        err << "winsim init: --families names no family\n";
        return 2;
      }
    } else if (args[i].rfind("--", 0) == 0) {
      err << "winsim init: unknown option " << args[i] << "\n";
      return 2;
    } else if (dir) {
      err << "winsim init: one folder only (got \"" << *dir << "\" and \"" << args[i] << "\")\n";
      return 2;
    } else {
      dir = args[i];
    }
  }
  if (!dir || dir->empty()) {
    err << "winsim init: the folder DIR is missing\nusage: winsim init DIR [--families hvsim,srvsim,tasksim]\n";
    return 2;
  }
  // Both checks come before the folder is touched, so a misspelt or unbuilt family leaves no new
  // folder behind.
  for (const std::string& f : families) {
    bool known = false;
    for (const FamilyLayout& l : familyLayouts()) known = known || l.name == f;
    if (!known) {
      err << "winsim init: --families: unknown family \"" << f << "\" (expected hvsim, srvsim or tasksim)\n";
      return 2;
    }
    if (::access((binaryDir / f).c_str(), X_OK) != 0) {
      err << "winsim init: the " << f << " program is missing from " << binaryDir.string()
          << " (build the " << f << " target)\n";
      return 1;
    }
  }
  std::error_code ec;
  // weakly_canonical resolves links in the part of the path that exists and accepts a tail that
  // does not. The climb for a build folder then follows the real location, and the printed paths
  // hold from any working directory.
  const fs::path root = fs::weakly_canonical(fs::absolute(*dir, ec), ec);
  if (ec) {
    err << "winsim init: " << *dir << ": " << ec.message() << "\n";
    return 1;
  }
  if (auto build = buildFolderAbove(root)) {
    err << "winsim init: " << root.string() << " is inside the build folder " << build->string()
        << "; choose a folder outside it (a clean build would remove the host)\n";
    return 1;
  }
  bool made = false;
  if (fs::exists(root, ec)) {
    if (!fs::is_directory(root, ec)) {
      err << "winsim init: " << root.string() << " is not a folder\n";
      return 1;
    }
    // Tested before emptiness, since a laid-out host is not empty either and would get the less
    // helpful message.
    if (fs::exists(root / "host.json", ec)) {
      err << "winsim init: " << root.string() << " is already a simulated host (host.json); nothing changed\n";
      return 1;
    }
    if (!isEmptyFolder(root)) {
      err << "winsim init: " << root.string() << " holds other files; give an empty or new folder\n";
      return 1;
    }
  } else {
    fs::create_directories(root, ec);
    if (ec) {
      err << "winsim init: cannot create " << root.string() << ": " << ec.message() << "\n";
      return 1;
    }
    // Remembered for the cleanup below, which removes the folder itself only if this call created
    // it.
    made = true;
  }
  if (::access(root.c_str(), W_OK | X_OK) != 0) {
    err << "winsim init: cannot write to " << root.string() << "\n";
    return 1;
  }
  try {
    layOutFamilies(root, families, binaryDir);
  } catch (const std::exception& e) {
    // Leave the folder as it was found.
    for (const auto& entry : fs::directory_iterator(root, ec)) fs::remove_all(entry.path(), ec);
    if (made) fs::remove(root, ec);
    err << "winsim init: " << e.what() << "\n";
    return 1;
  }
  // The leading # makes this line a comment when the output goes through eval.
  out << "# A simulated Windows host (" ;
  for (std::size_t i = 0; i < families.size(); ++i) out << (i ? ", " : "") << families[i];
  out << ") in " << root.string() << ". To use it in this shell:\n";
  printHostLines(root, out);
  return 0;
}

int envCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  fs::path root;
  // A given DIR wins over CORVANE_HOST_ROOT, which counts only when there are no arguments; two or
  // more arguments are a usage error.
  if (args.size() == 1) {
    root = fs::absolute(args[0]);
  } else if (args.empty() && std::getenv("CORVANE_HOST_ROOT")) {
    root = std::getenv("CORVANE_HOST_ROOT");
  } else {
    err << "winsim env: give the host's folder DIR (or set CORVANE_HOST_ROOT)\n";
    return 2;
  }
  std::error_code ec;
  if (!fs::exists(root / "host.json", ec)) {
    err << "winsim env: " << root.string() << " is not a simulated host (no host.json)\n";
    return 1;
  }
  printHostLines(root, out);
  return 0;
}

// The text ends in an open heading because main prints sharedVerbsHelp() straight after it.
const char* winsimUsage() {
  return "usage: winsim <verb> [options]\n"
         "\n"
         "  init DIR [--families hvsim,srvsim,tasksim]\n"
         "                     lays out a simulated Windows host in an empty or new folder, as the tests'\n"
         "                     fixture does (every family by default), and prints the lines to use it:\n"
         "                     eval \"$(winsim init DIR)\"\n"
         "  env [DIR]          prints those lines again for a host already laid out\n"
         "\n"
         "On the host named by CORVANE_HOST_ROOT (also as hvsim, srvsim or tasksim <verb>):\n";
}

}  // namespace winsim
