#pragma once
// Whether the WindowsImageBackup tree wbadmin produced holds what a recovery
// reads, before any of it is stored as a restore point. wbadmin has been
// seen to exit 0 with pieces missing; storing such a tree gives a restore
// point that looks whole and that no recovery can use. A recovery reads, for
// the computer's newest "Backup YYYY-MM-DD HHMMSS" folder:
//  - the backup description, BackupSpecs.xml, in that folder;
//  - the catalog, Catalog\GlobalCatalog and Catalog\BackupGlobalCatalog,
//    beside it in the computer's folder;
//  - a virtual disk (.vhdx, or .vhd of older releases) with bytes in it, in
//    that folder, for each volume the backup includes.
// Names are compared without regard to case, as Windows does. Volume GUIDs
// name the disks and cannot be told from a drive letter here, so disks are
// counted, not matched to volumes.
//
// Pure; any thread.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

// `files` holds each produced file's path relative to the staging folder
// ("WindowsImageBackup/<computer>/...", "/"-separated) and its size. Returns
// one text per missing piece, each naming it as a Windows path below the
// staging folder and saying what it is; empty when the tree is complete.
std::vector<std::string> missingRecoveryPieces(const std::vector<std::pair<std::string, std::int64_t>>& files,
                                               const std::string& computer, std::size_t includedVolumes);

}  // namespace corvane
