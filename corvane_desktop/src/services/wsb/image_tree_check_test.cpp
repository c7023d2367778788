/*
 * Runs missingRecoveryPieces over variations of one complete tree and compares the returned texts
 * word for word and in order. The cases start from kWhole, taken as it is, thinned by without(),
 * or copied and then changed, so each differs from a complete tree in little more than what its
 * name says. A change to the wording or order of the texts fails here even when the right pieces
 * are found.
 */
#include "services/wsb/image_tree_check.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using Files = std::vector<std::pair<std::string, std::int64_t>>;

// Complete for two included volumes: two disks with bytes in them, the description and both
// catalog files. The log has size 0 and is still no missing piece.
const Files kWhole = {
    {"WindowsImageBackup/SRV01/Backup 2024-01-15 083000/{c}.vhdx", 4096},
    {"WindowsImageBackup/SRV01/Backup 2024-01-15 083000/{d}.vhdx", 4096},
    {"WindowsImageBackup/SRV01/Backup 2024-01-15 083000/BackupSpecs.xml", 90},
    {"WindowsImageBackup/SRV01/Catalog/BackupGlobalCatalog", 30},
    {"WindowsImageBackup/SRV01/Catalog/GlobalCatalog", 30},
    {"WindowsImageBackup/SRV01/Logs/Backup (2024-01-15 083000).log", 0},
};

// Drops each entry whose path contains `part` anywhere, with case respected. "Catalog/" takes both
// catalog files; "Backup 2024" takes the disks and the description but leaves the log, whose name
// reads "Backup (2024", so the computer's folder still has a file in it.
Files without(const std::string& part) {
  Files out;
  for (const auto& f : kWhole) {
    if (f.first.find(part) == std::string::npos) out.push_back(f);
  }
  return out;
}

TEST(ImageTreeCheckTest, NamesEachMissingPiece) {
  struct Case {
    const char* name;
    Files files;
    std::string computer;
    std::size_t volumes;
    std::vector<std::string> missing;
  };
  Files emptyDisk = kWhole;
  // Index 1 is the {d} disk, so the order of kWhole matters here.
  emptyDisk[1].second = 0;
  Files olderBackupOnly = kWhole;
  // A newer backup folder that lacks its description is the one read.
  olderBackupOnly.push_back({"WindowsImageBackup/SRV01/Backup 2024-01-16 090000/{c}.vhdx", 4096});
  // With both disks present, the description is the one piece the newer folder lacks.
  olderBackupOnly.push_back({"WindowsImageBackup/SRV01/Backup 2024-01-16 090000/{d}.vhdx", 4096});
  // The case without a catalog asks for 1 volume although the tree holds 2 disks: more disks than
  // volumes is not reported.
  const std::vector<Case> cases = {
      {"whole", kWhole, "SRV01", 2, {}},
      {"names compared without case", kWhole, "srv01", 2, {}},
      {"no description", without("BackupSpecs"), "SRV01", 2,
       {"WindowsImageBackup\\SRV01\\Backup 2024-01-15 083000\\BackupSpecs.xml (the backup description)"}},
      {"no catalog", without("Catalog/"), "SRV01", 1,
       {"WindowsImageBackup\\SRV01\\Catalog\\GlobalCatalog (the catalog)",
        "WindowsImageBackup\\SRV01\\Catalog\\BackupGlobalCatalog (the catalog)"}},
      {"a disk short", without("{d}"), "SRV01", 2,
       {"a virtual disk (.vhdx) in WindowsImageBackup\\SRV01\\Backup 2024-01-15 083000 for each of the 2 included "
        "volumes (found 1)"}},
      {"an empty disk is no disk", emptyDisk, "SRV01", 2,
       {"a virtual disk (.vhdx) in WindowsImageBackup\\SRV01\\Backup 2024-01-15 083000 for each of the 2 included "
        "volumes (found 1)"}},
      {"newest backup folder read", olderBackupOnly, "SRV01", 2,
       {"WindowsImageBackup\\SRV01\\Backup 2024-01-16 090000\\BackupSpecs.xml (the backup description)"}},
      {"no backup folder", without("Backup 2024"), "SRV01", 1,
       {"WindowsImageBackup\\SRV01\\Backup YYYY-MM-DD HHMMSS (the backup folder, with the backup description and "
        "the virtual disks)"}},
      {"another computer's tree", kWhole, "SRV02", 1,
       {"WindowsImageBackup\\SRV02 (the computer's folder, with everything a recovery reads)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(missingRecoveryPieces(c.files, c.computer, c.volumes), c.missing);
  }
}

}  // namespace
}  // namespace corvane
