/*
 * Builds the PowerShell command lines for Hyper-V as plain strings; nothing is run here. Ids and
 * names pass through psQuote, so each stays a single literal. Scripts that return records end in
 * ConvertTo-Json, and the property names they select are what the parsers of that output depend
 * on.
 */
#include "services/hyperv/hyperv_scripts.h"

#include "winhost/ps_quote.h"

namespace corvane::hyperv_scripts {

std::string featureInstalled() { return "(Get-WindowsFeature -Name Hyper-V).Installed"; }

std::string optionalFeatureState() {
  return "(Get-WindowsOptionalFeature -Online -FeatureName Microsoft-Hyper-V).State";
}

std::string isAdministrator() {
  return "([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole("
         "[Security.Principal.WindowsBuiltInRole]'Administrator')";
}

// MemoryAssigned is in bytes, so 2147483648 becomes 2048. ConvertTo-Json writes the state as a
// number, and a lone VM as an object instead of an array.
std::string listVms() {
  return "Get-VM | Select-Object Id, Name, State, Generation, @{N=\"MemoryMB\";E={[math]::Round($_.MemoryAssigned/1MB)}}, "
         "ProcessorCount, Path | ConvertTo-Json -Depth 3";
}

std::string describeVm(const std::string& vmId) {
  return "Get-VM -Id " + psQuote(vmId) + " | Select-Object Id, Name, State | ConvertTo-Json -Compress";
}

// SilentlyContinue keeps one unreadable file from failing the query: its sizes become 0 and its
// parent empty, and the other drives are still listed.
std::string vmDisks(const std::string& vmId) {
  return "Get-VM -Id " + psQuote(vmId) +
         " | Select-Object -ExpandProperty HardDrives | ForEach-Object { $item = Get-Item -LiteralPath $_.Path "
         "-ErrorAction SilentlyContinue; $vhd = Get-VHD -Path $_.Path -ErrorAction SilentlyContinue; "
         "[PSCustomObject]@{ Path = $_.Path; SizeBytes = if ($item) { [int64]$item.Length } else { 0 }; MaxSizeBytes = "
         "if ($item) { [int64]$item.Length } else { 0 }; ControllerType = [string]$_.ControllerType; ControllerNumber = "
         "[int]$_.ControllerNumber; ControllerLocation = [int]$_.ControllerLocation; ParentPath = if ($vhd) { "
         "[string]$vhd.ParentPath } else { '' } } } | ConvertTo-Json -Depth 2 -Compress";
}

// The name is compared with -eq because -VMName takes wildcards, where web* would also select web.
std::string listReferenceCheckpoints(const std::optional<std::string>& vmName) {
  std::string selector = vmName ? "Get-VM | Where-Object { $_.Name -eq " + psQuote(*vmName) + " } | Get-VMSnapshot"
                                : "Get-VMSnapshot -VMName *";
  return selector +
         " | Where-Object { $_.Name -like 'Corvane-Reference-*' -or $_.Name -like 'Corvane-Selftest-*' } | "
         "Select-Object @{n=\"vm\";e={$_.VMName}}, "
         "@{n=\"name\";e={$_.Name}}, @{n=\"parent\";e={if ($_.ParentSnapshotName) {$_.ParentSnapshotName} else "
         "{\"\"}}}, @{n=\"created\";e={$_.CreationTime.ToString(\"o\")}}, @{n=\"id\";e={[string]$_.Id}}, "
         "@{n=\"vm_id\";e={[string]$_.VMId}}, @{n=\"parent_id\";e={[string]$_.ParentSnapshotId}} | ConvertTo-Json "
         "-Compress";
}

// -Passthru hands back the new checkpoint, whose id is the only output. With Stop, a refusal ends
// the script as an error instead of printing nothing.
std::string checkpointVm(const std::string& vmId, const std::string& checkpointName) {
  return "Get-VM -Id " + psQuote(vmId) + " -ErrorAction Stop | Checkpoint-VM -SnapshotName " + psQuote(checkpointName) +
         " -Passthru -ErrorAction Stop | Select-Object @{n=\"id\";e={[string]$_.Id}} | ConvertTo-Json -Compress";
}

// -Confirm:$false is needed because nobody is there to answer a prompt.
std::string removeCheckpoint(const std::string& checkpointId) {
  return "Get-VMSnapshot -Id " + psQuote(checkpointId) +
         " -ErrorAction Stop | Remove-VMSnapshot -Confirm:$false -ErrorAction Stop";
}

}  // namespace corvane::hyperv_scripts
