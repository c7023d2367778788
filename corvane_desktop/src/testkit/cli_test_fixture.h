#pragma once
// Test support (header only): runs the real executable, bin/corvane_desktop
// under CORVANE_BUILD_DIR, as a child process with the test's scratch
// PROGRAMDATA and XDG_DATA_HOME, optional standard input and extra
// environment variables, and captures its exit code, standard output and
// standard error. The fixture also opens the same database in-process, so a
// test can prepare rows the command line cannot make (two sets whose names
// differ only in case, a server set, job rows).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "models/json_reading.h"
#include "models/scratch_env_test_fixture.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"

namespace corvane::clitest {

namespace fs = std::filesystem;

struct CliRun {
  int exitCode = -1;
  std::string out;
  std::string err;
  long maxRssKb = 0;  // the child's peak resident memory
};

// True when `text` holds a byte a terminal acts on instead of showing: a C0
// control other than tab and line feed, DEL or a C1 control (U+0080..U+009F).
// With `progressLines` the carriage returns a progress line starts with pass.
inline bool hasRawTerminalControl(const std::string& text, bool progressLines = false) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' && progressLines) continue;
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;
  }
  return false;
}

inline fs::path executable() {
  const char* dir = std::getenv("CORVANE_BUILD_DIR");
  if (!dir || !*dir) throw std::runtime_error("CORVANE_BUILD_DIR is not set (run the tests through ctest)");
  return fs::path(dir) / "bin" / "corvane_desktop";
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Every regular file below `root`, by relative path, with its content: what
// a restore is compared with.
using FileMap = std::map<std::string, std::string>;
inline FileMap filesBelow(const fs::path& root) {
  FileMap files;
  if (!fs::exists(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = readFile(e.path());
  return files;
}

// `n` bytes that do not compress, the same for the same seed.
inline std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Runs `program` with `args`; stdin from `input`; `env` added to (or, with
// an empty value, removed from) the inherited environment.
// With `withoutFileOverride` the child runs without the capabilities that
// let root read any file, so a mode-000 file fails to open even for root.
inline CliRun runProgram(const fs::path& program, const std::vector<std::string>& args, const fs::path& scratch,
                         const std::string& input = "", const std::map<std::string, std::string>& env = {},
                         bool withoutFileOverride = false) {
  static int counter = 0;
  const fs::path base = scratch / ("run-" + std::to_string(++counter));
  writeFile(base.string() + ".in", input);
  const std::string inPath = base.string() + ".in", outPath = base.string() + ".out", errPath = base.string() + ".err";
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    for (const auto& [key, value] : env) {
      if (value.empty()) {
        ::unsetenv(key.c_str());
      } else {
        ::setenv(key.c_str(), value.c_str(), 1);
      }
    }
    if (withoutFileOverride) {
      // Not root: the capabilities are not there to drop, and EPERM is fine.
      ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
      ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    }
    int in = ::open(inPath.c_str(), O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  CliRun run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.maxRssKb = usage.ru_maxrss;
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

class CliTest : public corvane::testing::ScratchEnvTest {
 protected:
  void SetUp() override {
    ScratchEnvTest::SetUp();
    installDesktopDatabaseFactory();
    // Nothing of the developer's environment may leak into the child.
    ::unsetenv("CORVANE_S3_SECRET_KEY");
    ::unsetenv("CORVANE_AZURE_KEY");
    ::unsetenv("DEBUG");
  }
  void TearDown() override {
    installDatabaseFactory(nullptr);
    ScratchEnvTest::TearDown();
  }

  CliRun cli(const std::vector<std::string>& args, const std::string& input = "",
             const std::map<std::string, std::string>& env = {}, bool withoutFileOverride = false) {
    return runProgram(executable(), args, scratch(), input, env, withoutFileOverride);
  }

  // The JSON document at the start of the output (commands may print plain
  // lines after it).
  static Json parseJson(const std::string& out) {
    try {
      return Json::parse(out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not JSON: " << e.what() << "\n" << out;
      return Json();
    }
  }

  LocalDb& db() { return db_; }

  // A folder inside the scratch folder, created.
  fs::path folder(const std::string& name) {
    fs::path p = scratch() / name;
    fs::create_directories(p);
    return p;
  }

 private:
  LocalDb db_;
};

// Every line of `text`, without line ends.
// Damages a stored file as a failing disk does: one byte in its middle flipped.
inline void flipMiddleByte(const fs::path& path) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  const auto at = static_cast<std::streamoff>(fs::file_size(path) / 2);
  f.seekg(at);
  const char c = static_cast<char>(f.get());
  f.seekp(at);
  f.put(static_cast<char>(c ^ 0x5a));
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) out.push_back(line);
  return out;
}

}  // namespace corvane::clitest
