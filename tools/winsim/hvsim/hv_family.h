/*
 * Holds the literal script texts and declares the factory that makes them answerable.
 * hv_scripts.cpp turns the texts into templates and pairs each with a handler, which receives the
 * slot values by position. Recognition rests on these texts, so they have to follow what the
 * product sends.
 */
#pragma once
// The Hyper-V family program (hvsim): the PowerShell scripts the product
// sends about Hyper-V, plus the control verbs under its own name. sc.exe and
// reg.exe probes come from the shared core (host.json).

#include "core/multi_call.h"

namespace winsim::hv {

Family makeHvFamily();

// The script texts hvsim recognises, as the product builds them (slots are
// '<name>'). Shared with tests that assert the journal.
namespace scripts {
// Answered by a plain True or False line, not by JSON.
inline constexpr const char* kFeatureInstalled = "(Get-WindowsFeature -Name Hyper-V).Installed";
inline constexpr const char* kOptionalFeature =
    "(Get-WindowsOptionalFeature -Online -FeatureName Microsoft-Hyper-V).State";
// No -Compress here or in kGetVhd, so their handlers pass false to psJsonPipeline; the handlers of
// the other JSON scripts pass true.
inline constexpr const char* kListVms =
    "Get-VM | Select-Object Id, Name, State, Generation, @{N=\"MemoryMB\";E={[math]::Round($_.MemoryAssigned/1MB)}}, "
    "ProcessorCount, Path | ConvertTo-Json -Depth 3";
inline constexpr const char* kDescribeVm = "Get-VM -Id '<id>' | Select-Object Id, Name, State | ConvertTo-Json -Compress";
// Both sizes are the length of the file itself, and a missing file gives 0 and an empty parent
// instead of an error.
inline constexpr const char* kVmDisks =
    "Get-VM -Id '<id>' | Select-Object -ExpandProperty HardDrives | ForEach-Object { $item = Get-Item -LiteralPath "
    "$_.Path -ErrorAction SilentlyContinue; $vhd = Get-VHD -Path $_.Path -ErrorAction SilentlyContinue; "
    "[PSCustomObject]@{ Path = $_.Path; SizeBytes = if ($item) { [int64]$item.Length } else { 0 }; MaxSizeBytes = if "
    "($item) { [int64]$item.Length } else { 0 }; ControllerType = [string]$_.ControllerType; ControllerNumber = "
    "[int]$_.ControllerNumber; ControllerLocation = [int]$_.ControllerLocation; ParentPath = if ($vhd) { "
    "[string]$vhd.ParentPath } else { '' } } } | ConvertTo-Json -Depth 2 -Compress";
// Stops on an error, so a missing disk fails here, unlike in kVmDisks.
inline constexpr const char* kGetVhd =
    "Get-VHD -Path '<path>' -ErrorAction Stop | Select-Object Path, VhdFormat, VhdType, Size, FileSize, MinimumSize, "
    "ParentPath, FragmentationPercentage, Attached, DiskIdentifier, NumberOfSnapshots | ConvertTo-Json -Depth 2";
// This selector and the next are not whole scripts; hvScripts joins each to kListingTail.
inline constexpr const char* kSelectAllSnapshots = "Get-VMSnapshot -VMName *";
inline constexpr const char* kSelectVmSnapshots = "Get-VM | Where-Object { $_.Name -eq '<vm>' } | Get-VMSnapshot";
// Begins with a pipe because it is glued straight onto a selector. listCheckpoints repeats the
// name filter and the seven keys in code, so a change here has to be made there too.
inline constexpr const char* kListingTail =
    " | Where-Object { $_.Name -like 'Corvane-Reference-*' -or $_.Name -like 'Corvane-Selftest-*' } | "
    "Select-Object @{n=\"vm\";e={$_.VMName}}, "
    "@{n=\"name\";e={$_.Name}}, @{n=\"parent\";e={if ($_.ParentSnapshotName) {$_.ParentSnapshotName} else {\"\"}}}, "
    "@{n=\"created\";e={$_.CreationTime.ToString(\"o\")}}, @{n=\"id\";e={[string]$_.Id}}, "
    "@{n=\"vm_id\";e={[string]$_.VMId}}, @{n=\"parent_id\";e={[string]$_.ParentSnapshotId}} | ConvertTo-Json -Compress";
// The slots arrive as id, then checkpoint name.
inline constexpr const char* kCheckpointVm =
    "Get-VM -Id '<id>' -ErrorAction Stop | Checkpoint-VM -SnapshotName '<name>' -Passthru -ErrorAction Stop | "
    "Select-Object @{n=\"id\";e={[string]$_.Id}} | ConvertTo-Json -Compress";
inline constexpr const char* kRemoveSnapshot =
    "Get-VMSnapshot -Id '<id>' -ErrorAction Stop | Remove-VMSnapshot -Confirm:$false -ErrorAction Stop";
// Errors are silenced, so a sweep that finds nothing still succeeds.
inline constexpr const char* kSelftestSweep =
    "Get-VMSnapshot -VMName '<vm>' -ErrorAction SilentlyContinue | Where-Object { $_.Name -like '<pattern>' } | "
    "Remove-VMSnapshot -ErrorAction SilentlyContinue";
}  // namespace scripts

}  // namespace winsim::hv
