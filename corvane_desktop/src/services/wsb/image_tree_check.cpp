/*
 * Works out which pieces a recovery needs are missing from a WindowsImageBackup tree, from
 * relative paths and sizes alone, without reading the disk. The files are first narrowed to the
 * computer's folder, then the newest backup folder among them is chosen, and its description, the
 * two catalogs and the virtual disks are looked for. Each missing piece becomes one readable
 * entry, so an empty result means that all of them were found.
 */
#include "services/wsb/image_tree_check.h"

#include <algorithm>
#include <optional>

#include "services/wsb/wbadmin_output.h"

namespace corvane {

namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Keeps empty parts: "a//b" gives "a", "" and "b", and an empty path gives one empty part, so the
// result always has a first element.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// The digits of a backup folder's name in order: "YYYYMMDDHHMMSS", which
// sorts as the times do.
std::string timeKey(const std::string& name) {
  std::string digits;
  for (char c : name) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

bool isVirtualDisk(const std::string& name) {
  const std::string n = lower(name);
  return n.ends_with(".vhdx") || n.ends_with(".vhd");
}

}  // namespace

std::vector<std::string> missingRecoveryPieces(const std::vector<std::pair<std::string, std::int64_t>>& files,
                                               const std::string& computer, std::size_t includedVolumes) {
  const std::string machine = lower(computer);
  // The computer's files, their path below its folder split into parts.
  std::vector<std::pair<std::vector<std::string>, std::int64_t>> mine;
  std::string machineName = computer;
  for (const auto& [path, size] : files) {
    std::vector<std::string> parts = split(path);
    // The length test comes first so that parts[1] exists. It also drops files lying directly in
    // WindowsImageBackup, which belong to no computer.
    if (parts.size() < 3 || lower(parts[0]) != "windowsimagebackup" || lower(parts[1]) != machine) continue;
    // Keeps the folder's spelling from the tree for the messages, as the match ignores case.
    machineName = parts[1];
    mine.emplace_back(std::vector<std::string>(parts.begin() + 2, parts.end()), size);
  }
  const std::string machineDir = "WindowsImageBackup\\" + machineName;
  // With nothing of this computer's, one entry stands for all the pieces.
  if (mine.empty()) return {machineDir + " (the computer's folder, with everything a recovery reads)"};

  std::optional<std::string> backup;
  for (const auto& [parts, size] : mine) {
    // A name counts as a backup folder only with something below it and when a version identifier
    // can be read from it.
    if (parts.size() < 2 || !versionIdFromBackupFolders({parts[0]})) continue;
    // The newest folder wins: "Backup 2024-03-05 101500" gives 20240305101500, which sorts after
    // 20240228230000.
    if (!backup || timeKey(parts[0]) > timeKey(*backup)) backup = parts[0];
  }
  std::vector<std::string> missing;
  // Compares whole paths below the computer's folder, ignoring case, so a file of the same name
  // deeper down doesn't count. Size isn't looked at.
  auto has = [&mine](const std::vector<std::string>& want) {
    return std::any_of(mine.begin(), mine.end(), [&want](const auto& file) {
      if (file.first.size() != want.size()) return false;
      for (std::size_t i = 0; i < want.size(); ++i) {
        if (lower(file.first[i]) != lower(want[i])) return false;
      }
      return true;
    });
  };
  if (!backup) {
    missing.push_back(machineDir + "\\Backup YYYY-MM-DD HHMMSS (the backup folder, with the backup description "
                                   "and the virtual disks)");
  } else if (!has({*backup, "BackupSpecs.xml"})) {
    missing.push_back(machineDir + "\\" + *backup + "\\BackupSpecs.xml (the backup description)");
  }
  // The catalogs lie beside the backup folders, so they are checked even when no backup folder was
  // found.
  for (const char* catalog : {"GlobalCatalog", "BackupGlobalCatalog"}) {
    if (!has({"Catalog", catalog})) missing.push_back(machineDir + "\\Catalog\\" + catalog + " (the catalog)");
  }
  if (backup) {
    // Counts only non-empty disks directly in the chosen folder. With 3 included volumes, two
    // filled disks and one of 0 bytes give "found 2" and an entry; more disks than volumes is
    // fine.
    const std::size_t disks = static_cast<std::size_t>(std::count_if(mine.begin(), mine.end(), [&](const auto& f) {
      return f.first.size() == 2 && f.first[0] == *backup && isVirtualDisk(f.first[1]) && f.second > 0;
    }));
    if (disks < includedVolumes) {
      missing.push_back("a virtual disk (.vhdx) in " + machineDir + "\\" + *backup + " for each of the " +
                        std::to_string(includedVolumes) + " included volume" + (includedVolumes == 1 ? "" : "s") +
                        " (found " + std::to_string(disks) + ")");
    }
  }
  return missing;
}

}  // namespace corvane
