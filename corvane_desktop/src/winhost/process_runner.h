#pragma once
// The one seam through which the agent starts a child process (the Windows
// tools: PowerShell, sc, reg, diskshadow, sqlcmd, wbadmin, ...).
//
// A run starts one executable with an argument list, an explicit environment
// and a null standard input: never through a shell, never searching the
// current folder, with no time-out unless one is asked for. It returns the
// exit code and the whole standard output and error, or a start error (the
// file is missing or cannot be executed). A caller may have the output
// written to a file that outlives it, and hear the child's pid at start. Callers decide what a non-zero
// exit means.
//
// Thread-safe: concurrent runs are independent. Output is held in memory,
// so it is meant for tools whose output is small (kilobytes to a few MiB).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "winhost/host_fs.h"

namespace corvane {

// How a tool's output bytes are to be read. On Windows the system code page
// applies to some tools; on Linux both are UTF-8 and the bytes pass as is.
enum class OutputEncoding { kUtf8, kSystemCodePage };

struct ProcessRequest {
  // A fixed Windows path ("C:\Windows\System32\sc.exe"), a POSIX path, or a
  // bare name ("schtasks") looked up over the absolute entries of PATH.
  std::string program{};
  std::vector<std::string> args{};  // without the program itself
  // The child's environment is the parent's, plus `envSet`, minus
  // `envUnset`. A secret belongs in one child's `envSet` only.
  std::map<std::string, std::string> envSet{};
  std::vector<std::string> envUnset{};
  // The child's working folder (mapped through HostFs); empty: the parent's.
  std::string workingDir{};
  std::optional<std::chrono::milliseconds> timeout{};
  OutputEncoding encoding = OutputEncoding::kUtf8;
  // When set, the child's standard output goes to this new file of this
  // machine's file system (created with mode 0600, never through a link)
  // instead of a pipe, so that what the child writes outlives this process;
  // it is read back into `out` when the child ends.
  std::optional<std::filesystem::path> outputFile{};
  // Told the child's process id once it has started, on the calling thread,
  // before the run waits for it; it must not raise (the child is waited for
  // after it returns).
  std::function<void(std::int64_t pid)> onStarted{};
};

struct ProcessResult {
  // Set when the process could not be started; the other fields are then empty.
  std::optional<std::string> startError{};
  int exitCode = -1;  // a process killed by signal N reports 128 + N
  bool timedOut = false;
  std::string out{};
  std::string err{};

  static ProcessResult exited(int code, std::string out, std::string err = "") {
    ProcessResult r;
    r.exitCode = code;
    r.out = std::move(out);
    r.err = std::move(err);
    return r;
  }
  static ProcessResult notStarted(std::string error) {
    ProcessResult r;
    r.startError = std::move(error);
    return r;
  }

  bool started() const { return !startError.has_value(); }
  bool succeeded() const { return started() && !timedOut && exitCode == 0; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessResult run(const ProcessRequest& request) = 0;
};

// Starts real processes. A Windows path is mapped through `hostFs` and
// started with argv[0] = the mapped path.
class RealProcessRunner final : public ProcessRunner {
 public:
  explicit RealProcessRunner(HostFs hostFs = HostFs());
  ProcessResult run(const ProcessRequest& request) override;

  // The file a request's program names (absolute), or nullopt when it cannot
  // be found. Bare names are looked up over the absolute entries of PATH (as
  // the child would see it: `envSet`/`envUnset` applied); PATH entries are
  // separated by ';' when the value holds one (Windows style, entries may be
  // Windows paths) and ':' otherwise; ".exe" is tried after the bare name.
  std::optional<std::string> resolve(const ProcessRequest& request) const;

 private:
  HostFs hostFs_;
};

// The child environment of a request as NAME=value lines: the current
// process's environment with the request's delta applied.
std::vector<std::string> childEnvironment(const ProcessRequest& request);

}  // namespace corvane
