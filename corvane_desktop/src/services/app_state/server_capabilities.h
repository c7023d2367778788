#pragma once
// Which server backup kinds this machine supports, as the window shows them:
// Hyper-V, SQL Server, System State and bare-metal images, plus the Hyper-V
// machines and the clean-up of checkpoints a killed run left behind.
//
// ServerCapabilityProbe is the narrow seam the application state detects
// through; hostServerCapabilityProbe() answers from the detection services
// (Hyper-V, SQL Server, Windows Server Backup) over the real child-process
// runner. None of its operations raises: a tool that is missing or fails
// counts as "not there". Every operation blocks on child processes and is
// meant for a worker thread; calls may overlap.

#include <vector>

#include "services/hyperv/hyperv_types.h"

namespace corvane {

class ServerCapabilityProbe {
 public:
  virtual ~ServerCapabilityProbe() = default;
  virtual bool hypervInstalled() = 0;
  virtual bool sqlServerInstalled() = 0;
  virtual bool systemStateAvailable() = 0;
  virtual bool bmrAvailable() = 0;
  virtual std::vector<HypervVmInfo> enumerateVMs() = 0;
  // Removes the checkpoints this agent made whose owning process is gone.
  virtual void cleanupOrphanedCheckpoints() = 0;
};

// The process-wide probe over this machine's tools.
ServerCapabilityProbe& hostServerCapabilityProbe();

}  // namespace corvane
