#pragma once
// The simulated wbadmin.exe: image backups, System State backups and
// recovery over the simulated host's volumes (folders behind drive letters)
// and clock, as the srvsim program plays it. The host's facts come in a
// WbadminHost that the program fills from the shared host state; the answer
// goes back as exit code, CRLF output and journal extras.
//
// Verbs (each word one argument, option names in any case):
//   start backup -backupTarget:<T> -include:<C:,D:> [-allCritical] [-vssFull] [-quiet]
//   start systemstatebackup -backupTarget:<T> [-quiet]
//   start systemstaterecovery -version:<MM/DD/YYYY-HH:MM> -backupTarget:<T> -machine:<name> [-quiet]
//   get versions -backupTarget:<T> [-machine:<name>]
//
// Rules enforced, as Microsoft's reference documents them: a target is a
// drive letter ("E:"), a volume GUID path ("\\?\Volume{...}\") or a share
// ("\\server\share"); a folder only with the knob that allows it. An image
// target is neither an included volume nor, with -allCritical, a critical
// one, and every -include names a volume of the host. A System State target
// is neither critical nor a source volume unless the host allows it
// (AllowSSBToAnyVolume). Recovery needs -machine with -backupTarget, a strict
// -version, a backup folder of that version and every file of it unchanged
// since the backup (digests kept in the state folder), then stages the hives
// for the next reboot. "get versions" finds trees at a volume root only.
//
// State: <stateDir>/backups.json (one record per backup: kind, machine,
// folder, version, the SHA-256 of every file written) and reboot.json
// (pending System State), each replaced atomically under an flock.
//
// One call per process; not thread-safe.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::wsbsim {

struct SimVolume {
  std::string letter;  // "C"
  std::filesystem::path root;
  bool critical = false;
  bool system = false;
};

// Faults on cue.
struct WbadminKnobs {
  std::optional<int> exitCode;          // every "start" verb fails with it: nothing written, stderr empty
  bool noVersionLine = false;
  bool digitLineAfterVersion = false;   // "2 volumes were backed up." right after the version line
  bool dashRuleAfterVersion = false;    // a "-----" line right after it
  bool localizedLabel = false;          // "Versionskennung:" in place of "Version identifier:"
  bool noTree = false;                  // exit 0, nothing written
  bool missingFile = false;             // exit 0, one recorded file left out of the tree (BackupSpecs.xml)
  bool missingCatalog = false;          // exit 0, the tree without Catalog\GlobalCatalog and BackupGlobalCatalog
  bool missingDisk = false;             // exit 0, the last imaged volume's virtual disk left out
  bool acceptFolderTargets = false;     // a folder as -backupTarget
  std::uint64_t syntheticImageBytes = 0;  // image every volume as a synthetic image of this size
  std::uint64_t syntheticSeed = 1;
  std::uint64_t syntheticChangeSeed = 0;
  unsigned syntheticChangePermille = 0;
  int stallMs = 0;  // a start verb pauses this long once the first image is written (a kill lands mid-write)
  int stallStartMs = 0;  // a start verb pauses this long before it writes anything (a kill leaves no tree)
};

struct WbadminHost {
  std::filesystem::path stateDir;  // $CORVANE_HOST_ROOT/wsb
  std::string computerName;
  std::chrono::system_clock::time_point now;
  std::vector<SimVolume> volumes;
  bool allowSsbToAnyVolume = false;
  bool stdinNull = true;
  // A Windows path ("E:\x", "\\server\share") to the host folder behind it.
  std::function<std::filesystem::path(const std::string&)> mapPath;
  // Called with the imaged volume letters of a -vssFull backup (the SQL
  // Server stand-in moves the differential base of databases on them).
  std::function<void(const std::vector<std::string>&)> onVssFull;
  WbadminKnobs knobs;
};

struct ToolAnswer {
  int exitCode = 0;
  std::string out;
  std::string err;
  nlohmann::json extras = nlohmann::json::object();  // for the journal
};

ToolAnswer runWbadmin(const std::vector<std::string>& args, const WbadminHost& host);

// "srvsim reboot": applies staged System State files to the system volume
// and clears the pending flag. Returns the paths applied (Windows form).
std::vector<std::string> applyPendingRecovery(const WbadminHost& host);
bool rebootPending(const WbadminHost& host);

// The version identifier of a UTC time: "MM/DD/YYYY-HH:MM".
std::string versionIdOf(std::chrono::system_clock::time_point t);
// The backup folder name of a UTC time: "Backup YYYY-MM-DD HHMMSS".
std::string backupFolderOf(std::chrono::system_clock::time_point t);
// The stable volume GUID of a letter on a computer, "{8-4-4-4-12}" lower case.
std::string volumeGuidOf(const std::string& computer, const std::string& letter);

// The recorded digests of every backup (relative path under
// WindowsImageBackup → SHA-256), newest last; for tests.
nlohmann::json recordedBackups(const std::filesystem::path& stateDir);

// Hex SHA-256 of a file's bytes.
std::string fileSha256(const std::filesystem::path& path);

}  // namespace corvane::wsbsim
