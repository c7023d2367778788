/*
 * Checks a path on disk before handing it to an injected launcher, so that exceptions from the
 * launcher and failed checks both end as a plain false for the caller.
 */
#include "services/host_actions/diagnostic_log_opener.h"

#include <filesystem>

namespace corvane {

bool DiagnosticLogOpener::openInSystemEditor(const std::string& path, const Launcher& launch,
                                             const DebugLine& debug) {
  if (path.empty()) return false;
  // The error_code overload reports a failed lookup in ec instead of throwing; a path that is
  // merely absent leaves ec clear.
  std::error_code ec;
  const bool exists = std::filesystem::exists(path, ec);
  if (ec) {
    debug("DiagnosticLogOpener: stat failed for " + path + ": " + ec.message());
    return false;
  }
  if (!exists) {
    debug("DiagnosticLogOpener: file does not exist: " + path);
    return false;
  }
  try {
    return launch && launch(path);
  } catch (const std::exception& e) {
    debug("DiagnosticLogOpener: launch failed for " + path + ": " + e.what());
    return false;
  }
}

DiagnosticLogOpener::Launcher DiagnosticLogOpener::notepad(ProcessRunner& processes) {
  return [&processes](const std::string& path) {
    ProcessRequest request;
    request.program = kNotepad;
    request.args = {path};
    const ProcessResult r = processes.run(request);
    // Thrown so that openInSystemEditor can log the start error; a nonzero exit code gives false
    // without a line.
    if (!r.started()) throw std::runtime_error(*r.startError);
    return r.exitCode == 0;
  };
}

}  // namespace corvane
