/*
 * Turns the manifest's JSON, the runner's progress records and the host's VM list into the plain
 * values and texts that the Hyper-V restore page puts on its widgets. Manifest fields are checked
 * for presence and type, and a default stands in for one that does not fit, so an incomplete
 * manifest still gives entries to show. The entries from readHypervVms later feed selectedTotals,
 * which matches them by stored name and not by shown name. Nothing here keeps state between calls.
 */
#include "ui/screens/server_restore/hyperv_restore_rules.h"

#include <algorithm>
#include <cctype>

#include "ui/helpers/formats.h"
#include "ui/screens/server_restore/server_restore_frame.h"

namespace corvane::ui {

namespace {

// A value as the manifest holds it: text unquoted, numbers as written; "?"
// when missing.
QString shownValue(const Json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return QStringLiteral("?");
  // dump() would leave the quotes on a string, so text takes the other branch; the number 4096
  // gives "4096".
  return QString::fromStdString(it->is_string() ? it->get<std::string>() : it->dump());
}

std::int64_t sizeOf(const Json& disk) {
  if (!disk.is_object()) return 0;
  const auto it = disk.find("size_bytes");
  if (it == disk.end() || !it->is_number()) return 0;
  // Read as a double so that whole and fractional numbers both pass; a negative size becomes 0 and
  // cannot lower the VM's total.
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(it->get<double>()));
}

bool hasChunks(const Json& disk) {
  if (!disk.is_object()) return false;
  const auto it = disk.find("chunk_hashes");
  return it != disk.end() && it->is_array() && !it->empty();
}

std::string windowsKey(std::string path) {
  // tolower is undefined for negative values, so the char goes through unsigned char first.
  // "D:/VMs/Web.vhdx" becomes "d:\vms\web.vhdx".
  for (char& c : path) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return path;
}

}  // namespace

std::vector<HypervVmEntry> readHypervVms(const Json& manifest) {
  std::vector<HypervVmEntry> out;
  if (!manifest.is_object()) return out;
  const auto vms = manifest.find("vms");
  if (vms == manifest.end() || !vms->is_array()) return out;
  for (const Json& vm : *vms) {
    if (!vm.is_object()) continue;
    HypervVmEntry e;
    // A name that is not a string is treated as absent: the entry keeps "" as its selection key
    // and shows "unknown".
    if (auto it = vm.find("name"); it != vm.end() && it->is_string()) e.name = it->get<std::string>();
    e.shownName = e.name.empty() ? QStringLiteral("unknown") : QString::fromStdString(e.name);
    if (auto disks = vm.find("disks"); disks != vm.end() && disks->is_array()) {
      for (const Json& d : *disks) {
        // Each list element counts as a disk, even one that is not a map; such an element adds 0
        // bytes.
        ++e.diskCount;
        e.sizeBytes += sizeOf(d);
        // One disk with chunk hashes is enough to make the whole VM restorable.
        e.restorable = e.restorable || hasChunks(d);
      }
    }
    e.detailLine = QStringLiteral("Gen %1 · %2 vCPU · %3 MB RAM · %4 disk%5 · %6")
                       .arg(shownValue(vm, "generation"), shownValue(vm, "processor_count"),
                            shownValue(vm, "memory_mb"), QString::number(e.diskCount), pluralS(e.diskCount),
                            formatSize(e.sizeBytes, SizeStyle::hypervRestore));
    out.push_back(std::move(e));
  }
  return out;
}

QString hypervHeaderLine(const ManifestInfo& point, std::size_t vmCount) {
  return QStringLiteral("Backup taken %1 · destination: %2 · %3 VM%4")
      .arg(restorePointDate(point.completedAt), QString::fromStdString(point.destination), QString::number(vmCount),
           pluralS(static_cast<std::int64_t>(vmCount)));
}

QString hypervRestoreButtonText(std::size_t selected) {
  return QStringLiteral("Restore %1 VM%2").arg(selected).arg(pluralS(static_cast<std::int64_t>(selected)));
}

HypervTotals selectedTotals(const std::vector<HypervVmEntry>& vms, const std::set<std::string>& selected) {
  HypervTotals t;
  for (const HypervVmEntry& vm : vms) {
    // Selection goes by name, so entries that share a selected name are all added.
    if (!selected.count(vm.name)) continue;
    t.bytes += vm.sizeBytes;
    t.disks += vm.diskCount;
  }
  return t;
}

HypervRestoringView hypervRestoringView(const std::optional<HypervRestoreProgress>& progress) {
  HypervRestoringView v;
  if (!progress) {
    v.line = QStringLiteral("Starting restore…");
    return v;
  }
  // A total below 1 gives 0 and avoids a division by zero; 512 of 2048 bytes gives 0.25, shown as
  // "25.0%".
  const double raw = progress->totalBytes < 1 ? 0.0
                                              : static_cast<double>(progress->bytesDone) /
                                                    static_cast<double>(progress->totalBytes);
  v.fraction = std::clamp(raw, 0.0, 1.0);
  // A record that has no bytes done yet still shows the busy bar, though its line already names
  // the VM and disk.
  v.indeterminate = v.fraction <= 0.0;
  // Both names go into one arg() call, which substitutes in a single pass, so a "%2" inside a VM
  // name stays as it is.
  v.line = QStringLiteral("Restoring %1 / %2")
               .arg(QString::fromStdString(progress->vmName), QString::fromStdString(progress->diskName));
  v.counts = QStringLiteral("%1 of %2 (%3%)")
                 .arg(formatSize(progress->bytesDone, SizeStyle::hypervRestore),
                      formatSize(progress->totalBytes, SizeStyle::hypervRestore),
                      QString::number(raw * 100.0, 'f', 1));
  return v;
}

std::int64_t transferRateBps(std::int64_t bytes, std::int64_t elapsedMs) {
  // Multiplying first keeps small rates: 500 bytes in 2000 ms gives 250, where dividing first
  // would give 0.
  return elapsedMs >= 1 ? bytes * 1000 / elapsedMs : 0;
}

QString hypervDiskLine(const HypervDiskRestoreReport& disk) {
  QString line = QStringLiteral("%1 — %2").arg(QString::fromStdString(disk.fileName),
                                               formatSize(disk.bytesWritten, SizeStyle::hypervRestore));
  if (!disk.ok) line += QStringLiteral(" (%1)").arg(QString::fromStdString(disk.error.value_or("unknown error")));
  return line;
}

std::vector<RegisteredDiskClash> registeredDiskClashes(const std::vector<std::string>& planned,
                                                       const std::vector<HypervVmInfo>& hostVms) {
  std::vector<RegisteredDiskClash> out;
  // Clashes come out in the order of the planned paths, so the caller's front() is the first
  // planned file that clashes.
  for (const std::string& path : planned) {
    const std::string key = windowsKey(path);
    for (const HypervVmInfo& vm : hostVms) {
      const bool hit = std::any_of(vm.disks.begin(), vm.disks.end(), [&](const HypervDiskInfo& d) {
        // A parent disk counts too, because a differencing disk reads through it. The empty check
        // keeps a disk without a parent from matching an empty path.
        return windowsKey(d.path) == key || (!d.parentPath.empty() && windowsKey(d.parentPath) == key);
      });
      if (hit) {
        out.push_back({path, vm.name});
        // One owner is enough to refuse a path, so each planned path is reported at most once,
        // with the first VM that matches.
        break;
      }
    }
  }
  return out;
}

}  // namespace corvane::ui
