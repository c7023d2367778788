// The simulated "start systemstaterecovery", "get versions" and the reboot
// that applies a recovered System State.

#include <algorithm>
#include <fstream>

#include "volume_image.h"
#include "wbadmin_internal.h"

namespace corvane::wsbsim {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace detail;

namespace {

// The length test comes first because the indexes that follow reach up to 15. Only the shape is
// checked, not the ranges: "99/99/2024-99:99" passes here and is refused later, when no backup
// folder matches it.
bool strictVersion(const std::string& v) {
  if (v.size() != 16 || v[2] != '/' || v[5] != '/' || v[10] != '-' || v[13] != ':') return false;
  for (std::size_t i : {0, 1, 3, 4, 6, 7, 8, 9, 11, 12, 14, 15}) {
    if (v[i] < '0' || v[i] > '9') return false;
  }
  return true;
}

// "Backup YYYY-MM-DD HHMMSS" → "MM/DD/YYYY-HH:MM".
std::optional<std::string> versionOfFolder(const std::string& name) {
  // Worked example: "Backup 2024-03-07 141530" has 24 characters, and d becomes "2024-03-07
  // 141530". The pieces "03", "07", "2024", "14" and "15" give "03/07/2024-14:15". The seconds are
  // dropped, so two folders of the same minute share one version.
  if (name.size() != 24 || !name.starts_with("Backup ")) return std::nullopt;
  const std::string d = name.substr(7);
  return d.substr(5, 2) + "/" + d.substr(8, 2) + "/" + d.substr(0, 4) + "-" + d.substr(11, 2) + ":" + d.substr(13, 2);
}

// Lists the folder names that versionOfFolder can read; other entries are passed over. A machine
// folder that does not exist sets ec and yields an empty list, not an exception.
std::vector<std::string> backupFolders(const fs::path& machineDir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(machineDir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->is_directory() && versionOfFolder(it->path().filename().string())) {
      out.push_back(it->path().filename().string());
    }
  }
  // The names have fixed width and put the year first, so text order is also time order. The
  // version search in startSystemStateRecovery relies on it.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

namespace detail {

// Works in two halves: everything up to the digest loop only reads and may refuse, and only then
// is the staging folder replaced. Refused requests return 1 and a damaged backup returns 2.
ToolAnswer startSystemStateRecovery(const Options& o, const WbadminHost& host) {
  const std::string version = o.get("version");
  if (!strictVersion(version)) return fail(1, "The version identifier " + version + " is not valid.");
  if (o.has("backuptarget") && (!o.has("machine") || o.get("machine").empty())) {
    return fail(1, "-machine must be specified when -backupTarget is specified.");
  }
  std::string refusal;
  // Without -backupTarget the text passed is empty, fits none of the accepted forms and comes back
  // as a refusal.
  const std::optional<Target> target = resolveTarget(o.get("backuptarget"), host, refusal);
  if (!target) return fail(1, refusal);
  const std::string machine = o.get("machine");
  const fs::path treeRoot = target->root / "WindowsImageBackup";
  const fs::path machineDir = treeRoot / machine;
  std::optional<std::string> folder;
  // The list is ascending and a later match overwrites an earlier one: of "... 141510" and "...
  // 141530", both version 14:15, the second is used.
  for (const std::string& f : backupFolders(machineDir)) {
    if (versionOfFolder(f) == version) folder = f;  // the latest of that minute
  }
  if (!folder) return fail(1, "No backup of version " + version + " was found for " + machine + " at " + target->display + ".");

  json record;
  {
    // The inner scope releases the lock before the files are hashed. It must also end before the
    // second StateLock below, since two locks held by one process on the same file would block
    // each other for good.
    StateLock lock(host.stateDir);
    for (const json& b : loadState(host, "backups.json", json::array())) {
      if (b["kind"] == "systemstate" && b["machine"] == machine && b["folder"] == *folder) record = b;
    }
  }
  if (record.is_null()) return fail(1, "The backup " + version + " is not a System State backup of " + machine + ".");

  ToolAnswer a;
  a.extras["target"] = folderFacts(target->root);
  a.extras["tree"] = folderFacts(treeRoot);
  // The recorded paths are relative to WindowsImageBackup and not to the machine folder, hence
  // treeRoot. The regular-file test runs first because fileSha256 throws on a path it cannot open.
  for (const auto& [rel, sha] : record["files"].items()) {
    const fs::path p = treeRoot / rel;
    if (!fs::is_regular_file(p) || fileSha256(p) != sha.get<std::string>()) {
      ToolAnswer bad = fail(2, "The backup is corrupt: " + rel + (fs::exists(p) ? " was changed." : " is missing."));
      // Carries the folder facts gathered above into the failure, since fail starts with empty
      // extras.
      bad.extras = a.extras;
      return bad;
    }
  }

  // Stage the recovered files for the next reboot.
  const fs::path pending = host.stateDir / "pending";
  std::error_code ec;
  // Removes what an earlier recovery staged; leftovers would otherwise be picked up by digestTree
  // below and applied at the reboot as part of this version.
  fs::remove_all(pending, ec);
  fs::create_directories(pending);
  for (const std::string& letter : record["volumes"].get<std::vector<std::string>>()) {
    // The image name is computed from the machine that was backed up, not from host.computerName,
    // so a backup of another computer is still found.
    const fs::path image = machineDir / *folder / (volumeGuidOf(machine, letter) + ".vhdx");
    // Each volume gets a subfolder named after its letter. applyPendingRecovery reads the letter
    // back from that first path part.
    extractVolumeImage(image, pending / letter);
  }
  std::vector<std::string> staged;
  // Only the sorted relative paths are kept here; the digests are not stored.
  for (const auto& [rel, sha] : digestTree(pending)) staged.push_back(rel);
  {
    // The flag is raised after extraction has finished, so a throw on the way here does not
    // announce this version as ready for the reboot.
    StateLock lock(host.stateDir);
    saveState(host, "reboot.json", json{{"reboot_pending", true}, {"version", version}, {"files", staged}});
  }
  a.extras["staged"] = staged;
  a.out = std::string(kBanner) +
          crlf({"Starting a system state recovery operation [" + version + "]...",
                "Processing files for recovery. This might take a few minutes...",
                "The system state recovery operation completed successfully.",
                "A restart is required to complete the system state recovery. Restart the computer now."});
  return a;
}

ToolAnswer getVersions(const Options& o, const WbadminHost& host) {
  std::string refusal;
  std::optional<Target> target;
  // The target is optional for this verb: without one no tree is searched and the answer is the
  // "No backups were found." line with exit code 0.
  if (o.has("backuptarget")) {
    target = resolveTarget(o.get("backuptarget"), host, refusal);
    if (!target) return fail(1, refusal);
  }
  ToolAnswer a;
  a.out = kBanner;
  std::vector<std::string> lines;
  // Trees are found at the root of a volume (or share) only.
  if (target && target->isVolumeRoot) {
    std::vector<std::string> machines;
    // A given machine name is taken as is; if it has no folder, backupFolders returns nothing and
    // no lines are added.
    if (o.has("machine")) {
      machines.push_back(o.get("machine"));
    } else {
      std::error_code ec;
      for (auto it = fs::directory_iterator(target->root / "WindowsImageBackup", ec);
           !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->is_directory()) machines.push_back(it->path().filename().string());
      }
    }
    for (const std::string& m : machines) {
      for (const std::string& f : backupFolders(target->root / "WindowsImageBackup" / m)) {
        lines.push_back("Backup time: " + f.substr(7));
        lines.push_back("Backup location: Fixed Disk labeled " + target->display);
        // The dereference relies on backupFolders, which returns only names that versionOfFolder
        // accepts.
        lines.push_back("Version identifier: " + *versionOfFolder(f));
        lines.push_back("Can recover: Volume(s), File(s), Application(s), Bare Metal Recovery, System State");
        lines.push_back("");
      }
    }
  }
  if (lines.empty()) lines.push_back("No backups were found.");
  a.out += crlf(lines);
  return a;
}

}  // namespace detail

bool rebootPending(const WbadminHost& host) {
  StateLock lock(host.stateDir);
  // A missing or unreadable reboot.json becomes an empty object, so the answer is then false.
  return loadState(host, "reboot.json", json::object()).value("reboot_pending", false);
}

// Copies the staged files over the live volumes. The flag is cleared last: if a copy throws, both
// flag and staging folder are still there and the next call starts over, which overwrite_existing
// permits.
std::vector<std::string> applyPendingRecovery(const WbadminHost& host) {
  StateLock lock(host.stateDir);
  json state = loadState(host, "reboot.json", json::object());
  std::vector<std::string> applied;
  if (!state.value("reboot_pending", false)) return applied;
  const fs::path pending = host.stateDir / "pending";
  for (const std::string& rel : state["files"].get<std::vector<std::string>>()) {
    // For "C/Windows/x.dat" the slash is at 1: the letter is "C", the file goes to "Windows/x.dat"
    // below that volume's root, and "C:\Windows\x.dat" is reported.
    const std::size_t slash = rel.find('/');
    const std::string letter = rel.substr(0, slash);
    const SimVolume* v = volumeOf(host, letter);
    // A letter the host does not have is skipped and its files do not appear in the returned list.
    if (!v) continue;
    const fs::path target = v->root / rel.substr(slash + 1);
    fs::create_directories(target.parent_path());
    fs::copy_file(pending / rel, target, fs::copy_options::overwrite_existing);
    std::string windows = letter + ":\\" + rel.substr(slash + 1);
    std::replace(windows.begin(), windows.end(), '/', '\\');
    applied.push_back(windows);
  }
  std::error_code ec;
  fs::remove_all(pending, ec);
  // Replaces the whole document, so the version and file list of the applied recovery go away with
  // the flag.
  saveState(host, "reboot.json", json{{"reboot_pending", false}});
  return applied;
}

}  // namespace corvane::wsbsim
