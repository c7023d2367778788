/*
 * Keeps the record of calls as one JSON object per line. appendJournal joins what the caller knows
 * about a call with what it reads from its own process, and readJournal parses the lines back in
 * file order.
 */
#include "core/journal.h"

#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/sim_clock.h"

extern char** environ;

namespace winsim {

namespace {

// Tells /dev/null from other character devices by device number, since the descriptor itself
// carries no path. A failed fstat counts as closed, and a kind with no case here, such as a
// socket, gives "other".
std::string stdinState() {
  struct stat st {};
  if (::fstat(0, &st) != 0) return "closed";
  struct stat null {};
  if (S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev) return "null";
  if (S_ISFIFO(st.st_mode)) return "pipe";
  if (S_ISREG(st.st_mode)) return "file";
  if (::isatty(0)) return "tty";
  return "other";
}

}  // namespace

void appendJournal(const SimRoot& root, const JournalEntry& entry) {
  Json host = root.host();
  // A list in host.json replaces this default, so it must name SQLCMDPASSWORD again to keep it
  // recorded.
  std::vector<std::string> secrets = {"SQLCMDPASSWORD"};
  if (host.contains("secret_env") && host["secret_env"].is_array()) {
    secrets = host["secret_env"].get<std::vector<std::string>>();
  }
  std::vector<std::string> keys;
  Json secretEnv = Json::object();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string item(*e);
    auto eq = item.find('=');
    std::string key = item.substr(0, eq);
    keys.push_back(key);
    if (std::find(secrets.begin(), secrets.end(), key) != secrets.end()) {
      secretEnv[key] = "sha256:" + sha256Hex(eq == std::string::npos ? "" : item.substr(eq + 1));
    }
  }
  std::sort(keys.begin(), keys.end());
  std::error_code ec;
  Json line = {
      {"time", isoTime(simNow(host))},
      {"program", entry.program},
      {"tool", entry.tool},
      {"argv", entry.argv},
      {"cwd", fs::current_path(ec).string()},
      {"env_keys", keys},
      {"secret_env", secretEnv},
      {"stdin", stdinState()},
      {"template", entry.templateName},
      {"literals", entry.literals},
      {"exit", entry.exitCode},
      {"unrecognised", entry.unrecognised},
      {"extras", entry.extras},
  };
  // Indent -1 keeps the object on one line, as readJournal needs, and the replace handler turns
  // invalid UTF-8 into U+FFFD where dump would otherwise throw.
  root.appendLine("journal.jsonl", line.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::vector<Json> readJournal(const fs::path& rootDir) {
  SimRoot root(rootDir);
  auto l = root.lock("journal.jsonl", LockMode::kShared);
  std::vector<Json> out;
  std::ifstream in(rootDir / "journal.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // A line that is not valid JSON makes parse throw, so the caller gets no partial list.
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

}  // namespace winsim
