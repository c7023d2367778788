/*
 * Builds the argument lists for reg.exe, runs them through an injected runner and turns the exit
 * code into success or a StateError. The default runner gives a failed start the same ToolRun
 * shape as a finished run, so enable and disable need no separate path for it.
 */
#include "services/host_actions/reg_autostart.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common/errors.h"

namespace corvane {

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values other than
// EOF, which a plain char can hold for bytes above 127.
std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string autostartCommand(const std::string& executablePath) {
  // The quotes are part of the stored value: it is read as a command line at sign-in, where a path
  // with spaces would otherwise be split.
  return "\"" + executablePath + "\" --tray-only";
}

std::vector<std::string> regAddArguments(const std::string& executablePath) {
  // /f overwrites an existing value without a prompt, so enabling twice does not wait for an
  // answer.
  return {"add", kRunKey, "/v", kAutostartValue, "/t", "REG_SZ", "/d", autostartCommand(executablePath), "/f"};
}

std::vector<std::string> regDeleteArguments() { return {"delete", kRunKey, "/v", kAutostartValue, "/f"}; }

std::string regExePath(const std::optional<std::string>& systemRoot) {
  std::string root = systemRoot && !systemRoot->empty() ? *systemRoot : "C:\\Windows";
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  return root + "\\System32\\reg.exe";
}

RegAutostartService::RegAutostartService(Runner runner, std::string executablePath)
    : runner_(std::move(runner)), executablePath_(std::move(executablePath)) {}

RegAutostartService::Runner RegAutostartService::defaultRunner(ProcessRunner& processes, DebugLine debug) {
  // The runner is captured by reference and must outlive the returned function; debug is copied.
  // SystemRoot is read at each run, not when the function is made.
  return [&processes, debug](const std::vector<std::string>& args) {
    const char* root = std::getenv("SystemRoot");
    ProcessRequest request;
    request.program = regExePath(root ? std::optional<std::string>(root) : std::nullopt);
    request.args = args;
    request.encoding = OutputEncoding::kSystemCodePage;
    std::string error;
    try {
      ProcessResult r = processes.run(request);
      if (r.started()) return ToolRun{r.exitCode, std::move(r.out), std::move(r.err)};
      error = *r.startError;
    } catch (const std::exception& e) {
      error = e.what();
    }
    debug("AutostartService: reg.exe failed: " + error);
    return ToolRun{-1, "", error};
  };
}

void RegAutostartService::enable() {
  const ToolRun r = runner_(regAddArguments(executablePath_));
  if (r.exitCode != 0) throw StateError("reg add failed (exit " + std::to_string(r.exitCode) + "): " + r.err);
}

void RegAutostartService::disable() {
  const ToolRun r = runner_(regDeleteArguments());
  if (r.exitCode == 0) return;
  // Lowercased so that the wording's case does not matter: "Could Not Find the value" matches "not
  // find".
  const std::string text = lowered(r.err);
  // The value was not there: nothing to delete.
  if (text.find("unable to find") != std::string::npos || text.find("not find") != std::string::npos) return;
  throw StateError("reg delete failed (exit " + std::to_string(r.exitCode) + "): " + r.err);
}

}  // namespace corvane
