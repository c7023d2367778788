/*
 * Reads the simulated host's JSON state and writes its two shared files, sql/knobs.json and
 * journal.jsonl, below the root folder. Reading takes no lock, while setSqlKnob and appendJournal
 * each hold a lock file of their own, so separate srvsim processes can write at the same time. A
 * caller gets the root from hostRoot() first and passes it to the other functions.
 */
#include "sim_env.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sql/bak_format.h"
#include "sql/sql_state.h"

extern char** environ;

namespace srvsim {

namespace fs = std::filesystem;

fs::path hostRoot() {
  const char* root = std::getenv("CORVANE_HOST_ROOT");
  if (!root || !*root) throw std::runtime_error("CORVANE_HOST_ROOT is not set");
  return root;
}

namespace {

// A file that does not parse reads like a missing one, so callers fall back to their defaults
// instead of failing.
Json readJsonFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    return Json::parse(ss.str());
  } catch (const std::exception&) {
    return Json::object();
  }
}

std::string stdinState() {
  struct stat st {};
  if (::fstat(0, &st) != 0) return "closed";
  if (S_ISCHR(st.st_mode)) {
    struct stat null {};
    // /dev/null is a character device as a terminal is, so only its device number tells them
    // apart.
    if (::stat("/dev/null", &null) == 0 && null.st_rdev == st.st_rdev) return "null";
    return "tty";
  }
  if (S_ISFIFO(st.st_mode)) return "pipe";
  return "file";
}

bool isSecretKey(const std::string& key) { return key == "SQLCMDPASSWORD"; }

}  // namespace

Json hostJson(const fs::path& root) { return readJsonFile(root / "host.json"); }

Json sqlKnobs(const fs::path& root) { return readJsonFile(root / "sql" / "knobs.json"); }

void setSqlKnob(const fs::path& root, const std::string& name, const Json& value) {
  fs::create_directories(root / "sql");
  // The lock is taken before the read: two writers starting from the same copy would otherwise
  // lose one change.
  FileLock lock(root / "sql" / "knobs.lock", true);
  Json knobs = sqlKnobs(root);
  if (value.is_null()) {
    knobs.erase(name);
  } else {
    knobs[name] = value;
  }
  // sqlKnobs() reads without the lock, so it relies on this replacement being atomic.
  replaceFileAtomically(root / "sql" / "knobs.json", knobs.dump(2));
}

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    // Splits at the first '=', so "A=b=c" gives A the value "b=c".
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

void appendJournal(const fs::path& root, const std::string& tool, int argc, char** argv, const Json& extra) {
  Json line;
  line["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  line["program"] = "srvsim";
  line["tool"] = tool;
  Json args = Json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  line["argv"] = args;
  // With the error code, a deleted working folder is journaled as an empty string instead of
  // raising.
  std::error_code ec;
  line["cwd"] = fs::current_path(ec).string();
  Json env = Json::object();
  for (const auto& [k, v] : processEnvironment()) {
    if (isSecretKey(k)) env[k] = "sha256:" + sha256Hex(v);
  }
  Json keys = Json::array();
  for (const auto& [k, v] : processEnvironment()) keys.push_back(k);
  line["env_keys"] = keys;
  line["env_secrets"] = env;
  line["stdin"] = stdinState();
  // Copied last, so an entry in `extra` replaces a field above that has the same name.
  for (const auto& [k, v] : extra.items()) line[k] = v;
  fs::create_directories(root / "locks");
  FileLock lock(root / "locks" / "journal.lock", true);
  std::ofstream out(root / "journal.jsonl", std::ios::app | std::ios::binary);
  out << line.dump() << "\n";
}

}  // namespace srvsim
