#pragma once
// What the Hyper-V restore page reads of its restore point and shows, as
// pure functions a test reads without a widget: the VM entries with the
// restorable rule and the detail line, the header and button texts, the
// totals of the selected VMs, the restoring panel's view of the latest
// progress, the transfer rate, the result's disk lines, and the planned disk
// files that are disks of a VM registered on this host. Pure; any thread.
#include <QtCore/QString>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/catalog/manifest_info.h"
#include "services/hyperv/hyperv_types.h"
#include "services/hyperv_restore/hyperv_restore_runner.h"

namespace corvane::ui {

struct HypervVmEntry {
  std::string name;       // "name" as stored; "" when absent
  QString shownName;      // the name, or "unknown"
  bool restorable = false;  // a disk with a non-empty "chunk_hashes" list
  std::int64_t sizeBytes = 0;
  std::int64_t diskCount = 0;
  QString detailLine;     // "Gen <g> · <p> vCPU · <m> MB RAM · <d> disk(s) · <size>"
};

// The manifest's "vms" when it is a list (elements that are maps), else none.
std::vector<HypervVmEntry> readHypervVms(const Json& manifest);

// "Backup taken <date> · destination: <label> · <n> VM(s)".
QString hypervHeaderLine(const ManifestInfo& point, std::size_t vmCount);
// "Restore <n> VM(s)".
QString hypervRestoreButtonText(std::size_t selected);

// The bytes and disks of the VMs selected: what the run registers.
struct HypervTotals {
  std::int64_t bytes = 0;
  std::int64_t disks = 0;
};
HypervTotals selectedTotals(const std::vector<HypervVmEntry>& vms, const std::set<std::string>& selected);

struct HypervRestoringView {
  bool indeterminate = true;
  double fraction = 0.0;  // 0..1
  QString line;           // "Starting restore…" or "Restoring <VM> / <disk>"
  QString counts;         // "<done> of <total> (<p>%)"; empty before the first record
};
HypervRestoringView hypervRestoringView(const std::optional<HypervRestoreProgress>& progress);

// bytes × 1000 / elapsed ms in integer division; 0 below 1 ms.
std::int64_t transferRateBps(std::int64_t bytes, std::int64_t elapsedMs);

// "<file> — <bytes>", with " (<error>)" for a failed disk.
QString hypervDiskLine(const HypervDiskRestoreReport& disk);

// The planned disk paths that are a disk of a VM on this host, each with
// that VM's name; paths compare as Windows compares them (any case, "/" as
// "\").
struct RegisteredDiskClash {
  std::string path;
  std::string vmName;
};
std::vector<RegisteredDiskClash> registeredDiskClashes(const std::vector<std::string>& planned,
                                                       const std::vector<HypervVmInfo>& hostVms);

}  // namespace corvane::ui
