/*
 * Turns the metadata of a bare-metal set into an ImageBackupKind and hands it to runImageBackup,
 * which carries out the run. volumeList cleans the configured lists, and run() derives from them
 * the precheck, the drives ruled out for staging, the space estimate, the wbadmin arguments and
 * the manifest keys. Most callbacks refer to locals of run(), so the kind must not be used after
 * that call.
 */
#include "services/wsb/bmr_backup_runner.h"

#include <algorithm>
#include <regex>

#include "runtime/run_log.h"
#include "services/wsb/image_backup_run.h"
#include "services/wsb/staging_drive.h"

namespace corvane {

namespace {

// The cast matters: isspace on a negative char, as found in UTF-8 text, is undefined behaviour.
// Text of white space alone gives an empty string.
std::string trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : separator) + s;
  return out;
}

}  // namespace

// Order, letter case and duplicates are kept: [" d: ", "", 5, "C:"] gives {"d:", "C:"}. Absent
// metadata, an absent key or a value that is not an array gives an empty list, which the precheck
// refuses for "volumes".
std::vector<std::string> BmrBackupRunner::volumeList(const BackupSet& set, const char* key) {
  std::vector<std::string> out;
  const std::optional<Json>& meta = set.typeMetadata();
  if (!meta || !meta->is_object() || !meta->contains(key) || !(*meta)[key].is_array()) return out;
  for (const Json& v : (*meta)[key]) {
    if (!v.is_string()) continue;
    std::string t = trim(v.get<std::string>());
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

BmrBackupRunner::BmrBackupRunner(std::string userId, BackupSet backupSet, std::shared_ptr<BackupBackend> backend,
                                 int streamConcurrency, ImageBackupOptions options)
    : userId_(std::move(userId)),
      backupSet_(std::move(backupSet)),
      backend_(std::move(backend)),
      streamConcurrency_(streamConcurrency),
      options_(std::move(options)) {}

RunnerResult BmrBackupRunner::run(const CancellationToken& cancelToken,
                                  const std::function<void(const BmrBackupProgress&)>& onProgress) {
  const std::vector<std::string> volumes = volumeList(backupSet_, "volumes");
  const std::vector<std::string> critical = volumeList(backupSet_, "critical_volumes");
  std::string imageFormat = "wbadmin_vhdx";
  // Anything but a string leaves the default in place. The format is only recorded, in the start
  // fields and the manifest; the wbadmin arguments do not depend on it.
  if (const std::optional<Json>& meta = backupSet_.typeMetadata();
      meta && meta->is_object() && meta->contains("image_format") && (*meta)["image_format"].is_string()) {
    imageFormat = (*meta)["image_format"].get<std::string>();
  }

  ImageBackupKind kind;
  kind.type = "bmr";
  kind.wbadminVerb = "backup";
  kind.imagesVolumes = true;
  {
    // Counts drives and not list entries: two entries with the same normalizeDrive result count
    // once. The produced tree must hold a virtual disk for each counted volume, so too high a
    // count would fail a complete image.
    std::vector<std::string> distinct;
    for (const std::string& v : volumes) {
      if (std::find(distinct.begin(), distinct.end(), normalizeDrive(v)) == distinct.end()) {
        distinct.push_back(normalizeDrive(v));
      }
    }
    kind.includedVolumes = std::max<std::size_t>(1, distinct.size());
  }
  kind.elevationMessage =
      "wbadmin requires Administrator privileges (Backup Operators or Administrators). Run the agent as a service or "
      "relaunch elevated and try again.";
  kind.noVersionHint = "BMR restore on WinRE will not be able to find this backup.";
  kind.startFields = {{"volume_count", static_cast<std::int64_t>(volumes.size())},
                      {"critical_count", static_cast<std::int64_t>(critical.size())},
                      {"image_format", imageFormat}};
  // Returned text refuses the run and becomes its error message; nullopt lets it go on. The first
  // failing check decides, so an empty list is reported as such and not as lacking critical
  // volumes.
  kind.precheck = [&](RunLogger& log) -> std::optional<std::string> {
    if (volumes.empty()) {
      log.error("precheck failed: no volumes configured on this BMR set");
      return std::string("This BMR backup set has no volumes configured. Open the wizard and re-create it with at "
                         "least the system + boot volumes selected.");
    }
    std::vector<std::string> missing;
    for (const std::string& c : critical) {
      if (std::find(volumes.begin(), volumes.end(), c) == volumes.end()) missing.push_back(c);
    }
    if (!missing.empty()) {
      log.error("precheck failed: critical volumes missing from include list: " + joined(missing, ", "));
      return "BMR is meaningless without the system/boot volumes. These critical volumes were configured but missing "
             "from the include list: " + joined(missing, ", ") +
             ". Recreate the backup set with all critical volumes selected.";
    }
    // One ASCII letter and a colon pass; "C" and "CD:" do not. This also keeps commas out of the
    // entries, which -include joins with commas.
    static const std::regex kVolume("^[A-Za-z]:$");
    std::vector<std::string> malformed;
    for (const std::string& v : volumes) {
      if (!std::regex_match(v, kVolume)) malformed.push_back(v);
    }
    if (!malformed.empty()) {
      log.error("precheck failed: malformed volume identifiers: [" + joined(malformed, ", ") + "]");
      return "Volume identifiers must be of the form \"X:\" (got " + joined(malformed, ", ") +
             "). Recreate the backup set.";
    }
    return std::nullopt;
  };
  // Staging must not land on a volume that is being imaged. A drive in both lists appears twice
  // here.
  kind.excludedDrives = [&] {
    std::vector<std::string> out = volumes;
    out.insert(out.end(), critical.begin(), critical.end());
    return out;
  };
  kind.requiredBytes = [&](const std::vector<std::pair<std::string, std::int64_t>>& used) {
    // The images hold what is used on every imaged volume ("-allCritical"
    // adds the critical ones, counted among the excluded here).
    std::int64_t total = 0;
    // The system drive counts even when it is not listed: with D: selected, C: as system drive and
    // 40, 10 and 5 bytes used on C:, D: and E:, the total is 50.
    for (const auto& [usedDrive, bytes] : used) {
      const std::string& drive = usedDrive;
      const bool imaged = std::any_of(volumes.begin(), volumes.end(),
                                      [&](const std::string& v) { return normalizeDrive(v) == drive; }) ||
                          drive == normalizeDrive(wsbSystemDrive());
      if (imaged) total += bytes;
    }
    return total;
  };
  // A copy backup: "-vssFull" would move other products' differential bases
  // (the agent's own SQL Server differentials among them).
  kind.wbadminArgs = {"-include:" + joined(volumes, ","), "-allCritical", "-quiet"};
  // The manifest keeps insertion order: these four keys stand before "files", and the one from
  // keysAfterFiles follows it.
  kind.keysBeforeFiles = [&](const std::string& versionId, const std::string&) {
    Json keys;
    keys["volumes_backed_up"] = volumes;
    keys["critical_volumes"] = critical;
    keys["image_format"] = imageFormat;
    keys["wbadmin_version_id"] = versionId;
    return keys;
  };
  kind.keysAfterFiles = [](const std::string& versionId, const std::string& computer) {
    Json keys;
    keys["bmr_meta"] = Json{{"version_id", versionId}, {"computer_name", computer}};
    return keys;
  };
  return runImageBackup(kind, backupSet_, userId_, backend_, streamConcurrency_, options_, cancelToken, onProgress);
}

}  // namespace corvane
