/*
 * Logs each launch request as a single line and keeps it in a mutex-guarded list, starting no
 * process.
 */
#include "services/update/script_launcher.h"

#include <iostream>

#include "common/visible_text.h"

namespace corvane {

void RecordingScriptLauncher::launchDetached(const ScriptLaunch& launch) {
  std::string line = "UpdaterService: would start " + launch.program;
  for (const auto& a : launch.arguments) line += " [" + a + "]";
  std::cerr << oneLineText(line) << std::endl;
  std::lock_guard lock(mutex_);
  launches_.push_back(launch);
}

std::vector<ScriptLaunch> RecordingScriptLauncher::launches() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so callers can walk it while other threads keep launching.
  return launches_;
}

std::shared_ptr<ScriptLauncher> defaultScriptLauncher() {
  static auto launcher = std::make_shared<RecordingScriptLauncher>();
  return launcher;
}

}  // namespace corvane
