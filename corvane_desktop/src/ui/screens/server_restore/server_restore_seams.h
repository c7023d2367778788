#pragma once
// What the server restore pages ask of the machine, as one set of seams: the
// three restore runners, a child process (the restart after a System State
// restore) and the file-system questions asked before a run (which planned
// disk files exist, whether a folder holds a WindowsImageBackup tree).
// Everything here blocks and is called on the bridge's executor, never on
// the GUI thread. machineServerRestoreSeams() answers from this machine
// (through CORVANE_HOST_ROOT where it is set); tests put scripted runners,
// gates or faults in their place. Any thread.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "runtime/cancellation.h"
#include "services/catalog/manifest_info.h"
#include "services/hyperv_restore/hyperv_restore_runner.h"
#include "services/wsb/bmr_restore_runner.h"
#include "services/wsb/system_state_restore_runner.h"
#include "winhost/process_runner.h"

namespace corvane::ui {

struct ServerRestoreSeams {
  // Each runner reads the restore point from the destination it was listed
  // from (ManifestInfo::destinationIndex).
  std::function<SystemStateRestoreResult(const ManifestInfo& point, const CancellationToken& token,
                                         const std::function<void(const SystemStateRestoreProgress&)>& onProgress)>
      runSystemState;
  std::function<HypervRestoreResult(const ManifestInfo& point, const std::string& targetFolder,
                                    const std::set<std::string>& vmNames, bool replaceExisting,
                                    const CancellationToken& token,
                                    const std::function<void(const HypervRestoreProgress&)>& onProgress)>
      runHyperv;
  std::function<BmrRestoreResult(const ManifestInfo& point, const std::string& targetFolder,
                                 const CancellationToken& token,
                                 const std::function<void(const BmrRestoreProgress&)>& onProgress)>
      runBmr;
  std::function<ProcessResult(const ProcessRequest& request)> runProcess;
  // The paths (as given, Windows or local) of which a file or link exists.
  std::function<std::vector<std::string>(const std::vector<std::string>& paths)> existingPaths;
  // True when the folder holds an entry named WindowsImageBackup (any case).
  std::function<bool(const std::string& folder)> holdsImageTree;
};

ServerRestoreSeams machineServerRestoreSeams();

}  // namespace corvane::ui
