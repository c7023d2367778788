/*
 * Finds out what the machine offers for image backups by running Windows tools and reading their
 * output: where.exe for wbadmin, Get-Volume in PowerShell for the drives, and sc for the installed
 * server roles. The parsers are separate from the queries and work on text alone. A tool that
 * cannot start, fails or throws gives false or an empty result, so a caller cannot tell a failed
 * query from a machine with nothing to report.
 */
#include "services/wsb/bmr_detection_service.h"

#include <cmath>
#include <iostream>

#include <nlohmann/json.hpp>

#include "common/visible_text.h"
#include "winhost/windows_tools.h"

namespace corvane {

namespace {

using Json = nlohmann::json;

// where exits with 0 when it finds the program. A timeout counts as not found even with exit code
// 0. The prefix tells the two detection services apart in the output.
bool wbadminPresent(ProcessRunner& runner, const char* prefix) {
  try {
    ProcessRequest request;
    request.program = windows_tools::kWhere;
    request.args = {"wbadmin"};
    const ProcessResult r = runner.run(request);
    if (!r.started()) {
      std::cout << prefix << "where wbadmin threw: " << oneLineText(*r.startError) << std::endl;
      return false;
    }
    const bool available = r.exitCode == 0 && !r.timedOut;
    std::cout << prefix << "wbadmin available=" << (available ? "true" : "false") << " (exit=" << r.exitCode << ")"
              << std::endl;
    return available;
  } catch (const std::exception& e) {
    std::cout << prefix << "where wbadmin threw: " << oneLineText(e.what()) << std::endl;
    return false;
  }
}

// Goes through double, which is exact for whole numbers up to 2^53, and cuts off a fraction, so
// 12.9 gives 12. An absent, null or text field gives 0, so 0 can also mean that the size is
// unknown.
std::int64_t numberOf(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  const double d = it->get<double>();
  if (!std::isfinite(d)) return 0;
  return static_cast<std::int64_t>(std::trunc(d));
}

std::string textOf(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Brings names and numbers to one set of names: 3 and "Fixed" both give "Fixed". nullopt means the
// field is absent or null, as with volumesScript(), which does not select it; "Unknown" means a
// value came that the table lacks. Names are compared exactly, so "fixed" gives "Unknown".
std::optional<std::string> driveTypeOf(const Json& o) {
  auto it = o.find("DriveType");
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) {
    const std::string w = it->get<std::string>();
    for (const char* known : {"Fixed", "Removable", "Remote", "CD-ROM", "RAM Disk", "Unknown"}) {
      if (w == known) return w;
    }
    return std::string("Unknown");
  }
  if (!it->is_number_integer() && !it->is_number_unsigned()) return std::string("Unknown");
  switch (it->get<std::int64_t>()) {
    case 2: return std::string("Removable");
    case 3: return std::string("Fixed");
    case 4: return std::string("Remote");
    case 5: return std::string("CD-ROM");
    case 6: return std::string("RAM Disk");
    default: return std::string("Unknown");
  }
}

// A number is kept as its digits, so 15 gives "15"; unlike driveTypeOf, this uses no table of
// names.
std::optional<std::string> fileSystemOf(const Json& o) {
  auto it = o.find("FileSystemType");
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return std::nullopt;
}

std::vector<BmrVolume> runVolumes(ProcessRunner& runner, const char* script) {
  try {
    ProcessRequest request;
    request.program = windows_tools::kPowerShell;
    request.args = {windows_tools::kPowerShellArgs[0], windows_tools::kPowerShellArgs[1],
                    windows_tools::kPowerShellArgs[2], script};
    const ProcessResult r = runner.run(request);
    if (!r.started()) {
      std::cout << "BMR: Get-Volume threw: " << oneLineText(*r.startError) << std::endl;
      return {};
    }
    // Output of a failed or timed-out command is not parsed, so a list cut short is not taken for
    // the whole machine.
    if (r.exitCode != 0 || r.timedOut) {
      std::cout << "BMR: Get-Volume exit=" << r.exitCode << std::endl;
      return {};
    }
    return BmrDetectionService::parsePsOutput(r.out);
  } catch (const std::exception& e) {
    std::cout << "BMR: Get-Volume threw: " << oneLineText(e.what()) << std::endl;
    return {};
  }
}

}  // namespace

// The selected field names are the keys parsePsOutput looks up, so a change has to be made in both
// places.
const char* BmrDetectionService::volumesScript() {
  return "Get-Volume | Where-Object {$_.DriveLetter} | Select-Object DriveLetter, FileSystemLabel, Size, "
         "SizeRemaining | ConvertTo-Json -Compress";
}

// Adds the two fields that driveTypeOf and fileSystemOf read; with the shorter script both stay
// nullopt.
const char* BmrDetectionService::stagingVolumesScript() {
  return "Get-Volume | Where-Object {$_.DriveLetter} | Select-Object DriveLetter, FileSystemLabel, Size, "
         "SizeRemaining, FileSystemType, DriveType | ConvertTo-Json -Compress";
}

bool BmrDetectionService::isWbadminAvailable(ProcessRunner& runner) { return wbadminPresent(runner, "BMR: "); }
BmrStatus BmrDetectionService::detect(ProcessRunner& runner) {
  return isWbadminAvailable(runner) ? BmrStatus::available : BmrStatus::notDetected;
}

std::vector<BmrVolume> BmrDetectionService::enumerateVolumes(ProcessRunner& runner) {
  return runVolumes(runner, volumesScript());
}
std::vector<BmrVolume> BmrDetectionService::enumerateStagingVolumes(ProcessRunner& runner) {
  return runVolumes(runner, stagingVolumesScript());
}

std::vector<BmrVolume> BmrDetectionService::parsePsOutput(const std::string& text) {
  std::size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  if (a == b) return {};
  // The false argument makes the parser return a discarded value for broken JSON instead of
  // throwing, so such output gives an empty list.
  Json parsed = Json::parse(text.begin() + static_cast<std::ptrdiff_t>(a), text.begin() + static_cast<std::ptrdiff_t>(b),
                            nullptr, false);
  if (parsed.is_discarded()) return {};
  // ConvertTo-Json writes a lone volume as a bare object and not as an array of one. Without this
  // step a machine with a single lettered volume would seem to have none.
  if (parsed.is_object()) parsed = Json::array({parsed});
  if (!parsed.is_array()) return {};
  std::vector<BmrVolume> volumes;
  for (const Json& e : parsed) {
    if (!e.is_object()) continue;
    const std::string letter = textOf(e, "DriveLetter");
    if (letter.empty()) continue;
    // Both flags below rest on the letter alone: "C" or "c" sets them, any other letter does not.
    // The letter keeps its case, so "d" becomes "d:".
    const bool isC = letter == "C" || letter == "c";
    volumes.push_back(BmrVolume{.drive = letter + ":",
                                .label = textOf(e, "FileSystemLabel"),
                                .sizeBytes = numberOf(e, "Size"),
                                .freeBytes = numberOf(e, "SizeRemaining"),
                                .isSystem = isC,
                                .isCritical = isC,
                                .driveType = driveTypeOf(e),
                                .fileSystemType = fileSystemOf(e)});
  }
  return volumes;
}

bool SystemStateDetectionService::isWbadminAvailable(ProcessRunner& runner) {
  return wbadminPresent(runner, "SystemState: ");
}
SystemStateStatus SystemStateDetectionService::detect(ProcessRunner& runner) {
  return isWbadminAvailable(runner) ? SystemStateStatus::available : SystemStateStatus::notDetected;
}

// One query serves all five roles. A role counts as present when its service is installed, running
// or not; a failed query reports all of them as absent.
SystemStateRoles SystemStateDetectionService::detectRoles(ProcessRunner& runner) {
  const std::set<std::string> found = installedServices(runner, {"NTDS", "W3SVC", "CertSvc", "DNS", "vmms"});
  return SystemStateRoles{.activeDirectory = found.count("NTDS") != 0,
                          .iis = found.count("W3SVC") != 0,
                          .certificateServices = found.count("CertSvc") != 0,
                          .dns = found.count("DNS") != 0,
                          .hyperv = found.count("vmms") != 0};
}

std::set<std::string> SystemStateDetectionService::installedServices(ProcessRunner& runner,
                                                                     const std::set<std::string>& wanted) {
  try {
    ProcessRequest request;
    request.program = windows_tools::kSc;
    // sc wants a space after "state=" and "type=", so name and value are separate arguments.
    // Without "all" it would list active services only, and a stopped role would be missed.
    request.args = {"query", "state=", "all", "type=", "service"};
    const ProcessResult r = runner.run(request);
    if (!r.succeeded()) return {};
    return parseServiceNames(r.out, wanted);
  } catch (const std::exception& e) {
    std::cout << "SystemState: sc query threw: " << oneLineText(e.what()) << std::endl;
    return {};
  }
}

// Goes through the text line by line and keeps the names found in wanted, compared exactly.
// "SERVICE_NAME: W3SVC\r" loses its "\r" in the trim and gives "W3SVC"; lines that start
// otherwise, such as DISPLAY_NAME, are passed over.
std::set<std::string> SystemStateDetectionService::parseServiceNames(const std::string& scOutput,
                                                                     const std::set<std::string>& wanted) {
  std::set<std::string> found;
  std::size_t start = 0;
  while (start <= scOutput.size()) {
    std::size_t end = scOutput.find('\n', start);
    if (end == std::string::npos) end = scOutput.size();
    std::string line = scOutput.substr(start, end - start);
    std::size_t a = 0, b = line.size();
    while (a < b && std::isspace(static_cast<unsigned char>(line[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(line[b - 1]))) --b;
    line = line.substr(a, b - a);
    if (line.starts_with("SERVICE_NAME:")) {
      std::string name = line.substr(line.rfind(':') + 1);
      std::size_t x = 0, y = name.size();
      while (x < y && std::isspace(static_cast<unsigned char>(name[x]))) ++x;
      while (y > x && std::isspace(static_cast<unsigned char>(name[y - 1]))) --y;
      name = name.substr(x, y - x);
      if (wanted.count(name)) found.insert(name);
    }
    // The last line may lack a line break; end is then the size of the text and the loop stops
    // here.
    if (end == scOutput.size()) break;
    start = end + 1;
  }
  return found;
}

}  // namespace corvane
