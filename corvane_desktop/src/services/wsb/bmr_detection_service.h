#pragma once
// Whether bare-metal images and System State backups can be made here, and
// what there is to back up: wbadmin's presence (where.exe), the lettered
// volumes (PowerShell Get-Volume as JSON) and the installed server roles
// (sc.exe's service list).
//
// Every operation is static, blocks on its child process and never raises:
// a missing tool, a non-zero exit or output it cannot read counts as
// "absent" (false, an empty list, no role). Diagnostics go to standard
// output, each line beginning "BMR: " or "SystemState: ". Calls may overlap;
// they share no state. Each takes the ProcessRunner to use (the caller's, so
// the caller's drive map applies).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "winhost/process_runner.h"

namespace corvane {

enum class BmrStatus { available, notDetected };
enum class SystemStateStatus { available, notDetected };

struct BmrVolume {
  std::string drive;  // the letter as reported, then ":"
  std::string label;  // empty when none
  std::int64_t sizeBytes = 0;
  std::int64_t freeBytes = 0;
  bool isSystem = false;    // exactly when the letter is C (either case)
  bool isCritical = false;  // the same
  // With the staging query only: "Fixed", "Removable", "Remote", "CD-ROM",
  // "RAM Disk", "Unknown" (from the number or the word PowerShell gives), and
  // the file system's number or word as given.
  std::optional<std::string> driveType = std::nullopt;
  std::optional<std::string> fileSystemType = std::nullopt;
  bool operator==(const BmrVolume&) const = default;
};

struct SystemStateRoles {
  bool activeDirectory = false;      // "NTDS"
  bool iis = false;                  // "W3SVC"
  bool certificateServices = false;  // "CertSvc"
  bool dns = false;                  // "DNS"
  bool hyperv = false;               // "vmms"
  bool operator==(const SystemStateRoles&) const = default;
};

class BmrDetectionService {
 public:
  // where.exe wbadmin exits 0. Prints "BMR: wbadmin available=<b> (exit=<n>)"
  // or "BMR: where wbadmin threw: <error>".
  static bool isWbadminAvailable(ProcessRunner& runner);
  static BmrStatus detect(ProcessRunner& runner);

  // The lettered volumes in the order PowerShell reports them.
  static std::vector<BmrVolume> enumerateVolumes(ProcessRunner& runner);
  // The same with each volume's drive type and file system, for choosing
  // where wbadmin may stage.
  static std::vector<BmrVolume> enumerateStagingVolumes(ProcessRunner& runner);

  // Get-Volume's JSON (one object, an array, or nothing) as volumes.
  static std::vector<BmrVolume> parsePsOutput(const std::string& text);

  // The two scripts, exactly as sent.
  static const char* volumesScript();
  static const char* stagingVolumesScript();
};

class SystemStateDetectionService {
 public:
  // As BmrDetectionService's, with "SystemState: " diagnostics.
  static bool isWbadminAvailable(ProcessRunner& runner);
  static SystemStateStatus detect(ProcessRunner& runner);

  static SystemStateRoles detectRoles(ProcessRunner& runner);
  // The names of `wanted` that sc.exe lists, matched exactly (case included).
  static std::set<std::string> installedServices(ProcessRunner& runner, const std::set<std::string>& wanted);
  // The names after "SERVICE_NAME:" of sc.exe's output that are in `wanted`.
  static std::set<std::string> parseServiceNames(const std::string& scOutput, const std::set<std::string>& wanted);
};

}  // namespace corvane
