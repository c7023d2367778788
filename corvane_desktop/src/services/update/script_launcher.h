#pragma once
// ScriptLauncher: the one road by which the updater starts an apply script:
// "powershell" with its arguments, detached (no console, no wait, the child
// outlives the application), never through a command shell, so each
// argument (the script's path among them) reaches PowerShell as one word.
// On this platform there is no PowerShell to hand a Windows script to: the
// launcher of the build records the call, logs it and starts nothing.
// Tests read what was recorded. Any thread.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane {

struct ScriptLaunch {
  std::string program;
  std::vector<std::string> arguments;
};

class ScriptLauncher {
 public:
  virtual ~ScriptLauncher() = default;
  // Raises when the script cannot be started.
  virtual void launchDetached(const ScriptLaunch& launch) = 0;
};

class RecordingScriptLauncher : public ScriptLauncher {
 public:
  void launchDetached(const ScriptLaunch& launch) override;
  std::vector<ScriptLaunch> launches() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ScriptLaunch> launches_;
};

// The build's launcher (one per process).
std::shared_ptr<ScriptLauncher> defaultScriptLauncher();

}  // namespace corvane
