#pragma once
// What the AI Assets tab and its wizard ask of the machine: the scan of AI
// folders (it blocks; called on the bridge's executor, never on the GUI
// thread, and may raise), the host name of the suggested set name (none
// when it cannot be read), and the clock of a new set's id. Whether backups
// are encrypted is asked of the page context's key service, also on the
// executor. Backup Now passes `gate` first. machineAiAssetsSeams() answers from this machine; tests put
// gates, fixtures or faults in their place. Any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/ai_assets/ai_assets_scanner.h"
#include "ui/helpers/run_gate.h"

namespace corvane::ui {

struct AiAssetsSeams {
  std::function<std::vector<AiAssetCandidate>()> scan;
  std::function<std::optional<std::string>()> hostName;
  std::function<std::int64_t()> nowMs;
  // Between Backup Now and the run; empty: the encryption gate of the
  // Backup page (the key check, the locked blocker, the first prompt).
  RunNowGate gate;
};

AiAssetsSeams machineAiAssetsSeams();

}  // namespace corvane::ui
