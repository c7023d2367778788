#pragma once
// The PowerShell scripts of the Hyper-V features. Every value enters through
// psQuote; VMs and checkpoints are addressed by id wherever Hyper-V allows
// two of one name.

#include <optional>
#include <string>

namespace corvane::hyperv_scripts {

std::string featureInstalled();
std::string optionalFeatureState();
std::string isAdministrator();
std::string listVms();
std::string describeVm(const std::string& vmId);
// The VM's hard drives with each file's length and Get-VHD's ParentPath.
std::string vmDisks(const std::string& vmId);
// Reference checkpoints (Corvane-Reference-*) of every VM, or of the VMs
// whose name equals `vmName` (case-insensitive, no wildcards).
std::string listReferenceCheckpoints(const std::optional<std::string>& vmName);
std::string checkpointVm(const std::string& vmId, const std::string& checkpointName);
std::string removeCheckpoint(const std::string& checkpointId);

}  // namespace corvane::hyperv_scripts
