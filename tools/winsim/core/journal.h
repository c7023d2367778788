#pragma once
// journal.jsonl: one JSON line per call a stand-in answered, appended under
// its lock, so tests can assert what the product sent:
//   {"time", "program", "tool", "argv", "cwd", "env_keys", "secret_env",
//    "stdin", "template", "literals", "exit", "unrecognised", "extras"}
// "secret_env" maps the secret variables present (host.json "secret_env",
// by default SQLCMDPASSWORD) to "sha256:<hex>" of their values; values of
// other variables are not kept. "stdin" is "null" for /dev/null, else
// "pipe", "file", "tty" or "closed".

#include <string>
#include <vector>

#include "core/sim_root.h"

namespace winsim {

struct JournalEntry {
  std::string program;  // the stand-in program (hvsim, srvsim, ...)
  std::string tool;     // the tool it played (powershell, sc, ...)
  std::vector<std::string> argv;
  std::string templateName;
  Json literals = Json::array();
  int exitCode = 0;
  bool unrecognised = false;
  Json extras = Json::object();
};

// Adds the time, working folder, environment and standard-input state of
// this process and appends the line.
void appendJournal(const SimRoot& root, const JournalEntry& entry);

// Every line of a root's journal, in order.
std::vector<Json> readJournal(const fs::path& rootDir);

}  // namespace winsim
