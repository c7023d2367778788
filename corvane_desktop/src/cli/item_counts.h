#pragma once
// What the counts of the command-line tool count, named by the kind of
// backup: a file backup's items are files, a Hyper-V backup's are VMs (its
// restore points hold disks), a SQL Server backup's are databases; bare
// metal and System State count the files of their image trees.
// Pure functions; any thread.

#include <cstdint>
#include <string>

#include "models/json_reading.h"
#include "services/catalog/manifest_info.h"

namespace corvane {

// "<n> <noun>" for items of a run of a set of `backupType`: "1 file",
// "2 VMs", "3 databases".
std::string itemCountText(const std::string& backupType, std::int64_t n);
// The noun alone, singular for 1: "file"/"files", "VM"/"VMs",
// "database"/"databases".
std::string itemNoun(const std::string& backupType, std::int64_t n);

// What a restore point holds, as `restore list` shows it: "12 files",
// "2 databases", "2 VMs, 3 disks".
std::string restorePointContents(const ManifestInfo& point);
// The same as JSON: {"item_count": <n>, "item_kind": "files" | "databases" |
// "vms"} and, for Hyper-V, "disk_count".
Json restorePointContentsJson(const ManifestInfo& point);

}  // namespace corvane
