// srvsim: one program for the SQL Server and Windows Server Backup family of
// stand-ins. It plays the tool its argv[0] names; under its own name it takes
// control verbs ("srvsim sql add-db ...").

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "srvsim_tools.h"

namespace {

std::string toolName(const char* argv0) {
  std::string name = argv0;
  if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

struct Tool {
  const char* name;
  int (*main)(int, char**);
};

// Tools this program plays, by name.
constexpr Tool kTools[] = {
    {"sqlcmd", srvsim::sqlcmdToolMain},
};

// Control verbs under the program's own name: "srvsim <family> ...".
constexpr Tool kControlFamilies[] = {
    {"sql", srvsim::sqlControlMain},
};

}  // namespace

int main(int argc, char** argv) {
  const std::string tool = toolName(argc > 0 ? argv[0] : "srvsim");
  for (const Tool& t : kTools) {
    if (tool == t.name) return t.main(argc, argv);
  }
  if (tool == "srvsim" && argc >= 2) {
    for (const Tool& f : kControlFamilies) {
      if (std::strcmp(argv[1], f.name) == 0) return f.main(argc - 1, argv + 1);
    }
  }
  std::fprintf(stderr, "srvsim: unrecognised call: %s\n", tool.c_str());
  return 1;
}
