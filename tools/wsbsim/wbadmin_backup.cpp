// The simulated "start backup" and "start systemstatebackup".

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "volume_image.h"
#include "wbadmin_internal.h"

namespace corvane::wsbsim::detail {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The files a System State backup images: the registry hives and, with the
// directory role, its database folder.
std::vector<ImageItem> systemStateItems(const SimVolume& system) {
  std::vector<ImageItem> items;
  for (const char* hive : {"SYSTEM", "SOFTWARE", "SAM", "SECURITY"}) {
    const fs::path p = system.root / "Windows" / "System32" / "config" / hive;
    // A hive that is missing is left out without an error. No folder records are added for its
    // parents, so extraction has to create them.
    if (fs::is_regular_file(p)) items.push_back({std::string("Windows/System32/config/") + hive, p, false});
  }
  const fs::path ntds = system.root / "Windows" / "NTDS";
  std::error_code ec;
  if (fs::is_directory(ntds, ec)) {
    // The iteration below starts with the contents of the folder, so the folder itself is added by
    // hand.
    items.push_back({"Windows/NTDS", ntds, true});
    for (auto it = fs::recursive_directory_iterator(ntds, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_symlink()) continue;
      const std::string rel = "Windows/NTDS/" + fs::relative(it->path(), ntds).generic_string();
      if (it->is_directory()) items.push_back({rel, it->path(), true});
      else if (it->is_regular_file()) items.push_back({rel, it->path(), false});
    }
  }
  return items;
}

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string xmlOf(const std::string& root, const std::string& version, const std::vector<std::string>& volumes) {
  // The volumes come as bare letters and get their colon here. An empty list gives a root element
  // without volumes.
  std::string x = "<?xml version=\"1.0\"?>\r\n<" + root + " Version=\"" + version + "\">\r\n";
  for (const std::string& v : volumes) x += "  <Volume Name=\"" + v + ":\"/>\r\n";
  return x + "</" + root + ">\r\n";
}

}  // namespace

// Works in a fixed order: first every refusal, before anything is written, then the backup tree,
// then the entry in backups.json, and last the text of the answer. The list `imaged` drives all of
// the later steps, so it must be complete and free of duplicates before the tree is begun.
ToolAnswer startBackup(const Options& o, const WbadminHost& host, bool systemState) {
  const std::string verbText = systemState ? "systemstatebackup" : "backup";
  if (!o.has("backuptarget") || o.get("backuptarget").empty()) return fail(1, "-backupTarget must be specified.");
  std::string refusal;
  const std::optional<Target> target = resolveTarget(o.get("backuptarget"), host, refusal);
  if (!target) return fail(1, refusal);

  std::vector<std::string> imaged;  // letters, in order
  // Keeps the first position of a letter, and this order carries over to the images, the XML files
  // and the output.
  auto addImaged = [&imaged](const std::string& l) {
    if (std::find(imaged.begin(), imaged.end(), l) == imaged.end()) imaged.push_back(l);
  };
  const SimVolume* system = nullptr;
  for (const SimVolume& v : host.volumes) {
    if (v.system) system = &v;
  }
  if (systemState) {
    if (!system) return fail(1, "The system volume was not found.");
    // A target without a drive letter skips this check, as does the knob that allows any volume.
    if (target->letter && !host.allowSsbToAnyVolume) {
      const SimVolume* tv = volumeOf(host, *target->letter);
      if (tv && (tv->critical || tv->system)) {
        return fail(1, "The backup storage location " + target->display +
                           " is a critical volume or a source volume of the System State. Choose another volume.");
      }
    }
    addImaged(system->letter);
  } else {
    if (!o.has("include") && !o.has("allcritical")) return fail(1, "-include or -allCritical must be specified.");
    std::string list = o.get("include");
    std::size_t start = 0;
    // The <= lets a trailing comma count: in "D:," start reaches 3, the length, and the empty item
    // left is refused as not found. For "D:" start becomes 3 with a length of 2 and the loop ends.
    while (!list.empty() && start <= list.size()) {
      std::size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      std::string item = list.substr(start, comma - start);
      while (!item.empty() && item.back() == ' ') item.pop_back();
      while (!item.empty() && item.front() == ' ') item.erase(item.begin());
      // Accepts "D:\" as "D:".
      if (item.size() == 3 && item[2] == '\\') item.pop_back();
      if (item.size() != 2 || item[1] != ':' || !volumeOf(host, item.substr(0, 1))) {
        return fail(1, "The volume " + item + " specified in -include was not found.");
      }
      // Adds the letter as the host spells it, not as typed, so that the duplicate check compares
      // like with like.
      addImaged(volumeOf(host, item.substr(0, 1))->letter);
      start = comma + 1;
    }
    // Critical volumes come after the included ones, and those already listed are skipped:
    // including D: with C: critical gives D, C.
    if (o.has("allcritical")) {
      for (const SimVolume& v : host.volumes) {
        if (v.critical) addImaged(v.letter);
      }
    }
    // Has to wait until the list is complete, since -allCritical may have added the target's own
    // volume. A letter that belongs to no volume of the host is compared as given.
    if (target->letter) {
      const SimVolume* tv = volumeOf(host, *target->letter);
      if (std::find(imaged.begin(), imaged.end(), tv ? tv->letter : *target->letter) != imaged.end()) {
        return fail(1, "The backup storage location " + target->display +
                           " is one of the volumes included in the backup (or a critical volume with "
                           "-allCritical). Choose another location.");
      }
    }
  }

  ToolAnswer a;
  a.out = kBanner;
  std::vector<std::string> lines = {"Retrieving volume information..."};
  std::string volumesText;
  // For C and D this gives "(C:),(D:)".
  for (const std::string& l : imaged) volumesText += (volumesText.empty() ? "(" : ",(") + l + ":)";
  lines.push_back(systemState ? "Starting to back up the system state [" + backupFolderOf(host.now) + "]..."
                              : "This will back up " + volumesText + " to " + target->display + ".");
  lines.push_back("The backup operation to " + target->display + " is starting.");
  lines.push_back("Creating a shadow copy of the volumes specified for backup...");

  // This pause comes before any folder of this backup exists; stallMs below pauses with the first
  // image already written.
  if (host.knobs.stallStartMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(host.knobs.stallStartMs));
  const std::string computer = host.computerName;
  const std::string folderName = backupFolderOf(host.now);
  const std::string version = versionIdOf(host.now);
  const fs::path treeRoot = target->root / "WindowsImageBackup";
  const fs::path machineDir = treeRoot / computer;
  const fs::path backupDir = machineDir / folderName;
  std::map<std::string, std::string> digests;

  // With noTree nothing is written to the target, but the backup is still recorded, with no files,
  // and reported as completed.
  if (!host.knobs.noTree) {
    fs::create_directories(backupDir);
    for (const std::string& l : imaged) {
      const SimVolume* v = volumeOf(host, l);
      // The name depends on the computer and the letter, not on the time. The missingDisk step
      // computes it again to find the file, so both places must pass the same arguments.
      const fs::path image = backupDir / (volumeGuidOf(computer, l) + ".vhdx");
      if (host.knobs.syntheticImageBytes > 0) {
        // Mixing in the letter gives each volume its own content: C adds 67 * 131 = 8777 to the
        // mix and D 68 * 131 = 8908.
        writeSyntheticImage(image, host.knobs.syntheticImageBytes, host.knobs.syntheticSeed ^ (l[0] * 131ULL),
                            host.knobs.syntheticChangeSeed, host.knobs.syntheticChangePermille);
      } else if (systemState) {
        writeImageOf(systemStateItems(*v), l + ":", image);
      } else {
        writeVolumeImage(v->root, l + ":", image);
      }
      // Sleeps once, after the first volume, so that a watcher can see a backup that is only
      // partly written.
      if (host.knobs.stallMs > 0 && l == imaged.front()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(host.knobs.stallMs));
      }
      lines.push_back(std::string(systemState ? "Creating a backup of the system state" : "Creating a backup of volume") +
                      " (" + l + ":), copied (100%).");
    }
    const std::string g = volumeGuidOf(computer, "backup-set");
    writeText(backupDir / "BackupSpecs.xml", xmlOf("BackupSpecs", version, imaged));
    writeText(backupDir / (g + "_Components.xml"), xmlOf("Components", version, imaged));
    writeText(backupDir / (g + "_Writer" + volumeGuidOf(computer, "writer-registry") + ".xml"),
              xmlOf("Writer", version, {}));
    writeText(backupDir / (g + "_AdditionalFiles (1).xml"), xmlOf("AdditionalFiles", version, {}));
    writeText(machineDir / "Catalog" / "GlobalCatalog", "GlobalCatalog " + computer + " " + version + "\r\n");
    writeText(machineDir / "Catalog" / "BackupGlobalCatalog", "BackupGlobalCatalog " + folderName + "\r\n");
    // Drops the seven characters of "Backup " and keeps the rest of the folder name for the log's
    // name.
    writeText(machineDir / "Logs" / ("Backup (" + folderName.substr(7) + ").log"), "");
    writeText(machineDir / "SPPMetadataCache" / volumeGuidOf(computer, "spp"), "SPP " + version + "\r\n");
    writeText(machineDir / "MediaId", volumeGuidOf(computer, "media") + "\r\n");
    // Runs once all files are written, so the digests cover them, and before the knobs below
    // delete some. A deleted file thus stays listed, and a comparison with the disk can notice
    // that it is missing.
    for (const auto& [rel, sha] : digestTree(treeRoot)) {
      // Only this backup's files and the machine-wide ones it wrote.
      const std::string inMachine = computer + "/";
      // Paths start with the machine's name, so backups of other computers on the same target are
      // skipped.
      if (!rel.starts_with(inMachine)) continue;
      const std::string rest = rel.substr(inMachine.size());
      // Skips the folders of this machine's other backups. Files outside a backup folder, such as
      // MediaId and the Catalog, are kept.
      if (rest.starts_with("Backup ") && !rest.starts_with(folderName + "/")) continue;
      digests[rel] = sha;
    }
    if (host.knobs.missingFile) fs::remove(backupDir / "BackupSpecs.xml");
    if (host.knobs.missingCatalog) fs::remove_all(machineDir / "Catalog");
    if (host.knobs.missingDisk && !imaged.empty()) fs::remove(backupDir / (volumeGuidOf(computer, imaged.back()) + ".vhdx"));
  }

  {
    // The lock covers load, append and save together. If it were taken for each step alone, two
    // backups running at once could lose an entry. The braces release it before the callback
    // below.
    StateLock lock(host.stateDir);
    json backups = loadState(host, "backups.json", json::array());
    backups.push_back({{"kind", systemState ? "systemstate" : "image"},
                       {"machine", computer},
                       {"folder", folderName},
                       {"version", version},
                       {"target", target->display},
                       {"volumes", imaged},
                       {"files", digests}});
    saveState(host, "backups.json", backups);
  }
  // Runs only after the backup is recorded, and not for a System State backup, even with -vssFull.
  if (o.has("vssfull") && !systemState && host.onVssFull) host.onVssFull(imaged);

  a.extras["files"] = digests;
  a.extras["target"] = folderFacts(target->root);
  a.extras["vss_full"] = o.has("vssfull");
  a.extras["verb"] = verbText;

  lines.push_back("The backup operation successfully completed.");
  if (!host.knobs.noVersionLine) {
    lines.push_back(std::string(host.knobs.localizedLabel ? "Versionskennung: " : "Version identifier: ") + version);
    // These extra lines follow the identifier directly, to try a parser that reads on after it.
    // With two volumes the first is "2 volumes were backed up.", a line that starts with a digit
    // like a version does.
    if (host.knobs.digitLineAfterVersion) lines.push_back(std::to_string(imaged.size()) + " volumes were backed up.");
    if (host.knobs.dashRuleAfterVersion) lines.push_back("------------------");
  }
  lines.push_back("Summary of the backup operation:");
  lines.push_back("------------------");
  for (const std::string& l : imaged) lines.push_back("The backup of volume (" + l + ":) completed successfully.");
  a.out += crlf(lines);
  return a;
}

}  // namespace corvane::wsbsim::detail
