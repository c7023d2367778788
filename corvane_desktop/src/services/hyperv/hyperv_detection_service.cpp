/*
 * Finds out whether Hyper-V is present and reads its VMs and disks by running Windows tools
 * through runner_ and parsing what they print. enumerateVMs parses one listing with parseVmList
 * and then asks disksOfVm about each named VM by id; describeVm follows the same path for a single
 * VM and checks with vmIsGone when the disk query fails. The field helpers raise FormatError on
 * values of the wrong type, and the methods that query VMs catch it, log it to diag_ and give an
 * empty or negative answer. An empty result can therefore mean either nothing found or a failed
 * query, and diag_ tells which.
 */
#include "services/hyperv/hyperv_detection_service.h"

#include <cmath>
#include <ostream>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "services/host/powershell.h"
#include "services/hyperv/hyperv_checkpoint_registry.h"
#include "services/hyperv/hyperv_scripts.h"
#include "winhost/windows_tools.h"

namespace corvane {

namespace {

using Json = nlohmann::json;

constexpr const char* kVirtualizationKey = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Virtualization";

// Output that is one JSON object or an array of them, as a list; "" and
// "null" are the empty list.
std::vector<Json> jsonItems(const std::string& out) {
  // Trimming comes first because the output may end in a line break: "null\r\n" has to compare
  // equal to "null".
  std::string t = trimmed(out);
  if (t.empty() || t == "null") return {};
  // Malformed text raises here; the callers' catch blocks turn it into a log line.
  Json doc = Json::parse(t);
  if (doc.is_array()) return std::vector<Json>(doc.begin(), doc.end());
  return {doc};
}

// Treats a JSON null like a missing key. The contains test must come first, since reading a
// missing key of a const object is undefined in nlohmann::json.
bool present(const Json& o, const char* key) { return o.contains(key) && !o[key].is_null(); }

// Missing or null gives the caller's default; any other type than text raises, which ends the
// parse of the whole output.
std::string textField(const Json& o, const char* key, const std::string& absent) {
  if (!present(o, key)) return absent;
  if (!o[key].is_string()) throw FormatError(std::string("field ") + key + " is not text");
  return o[key].get<std::string>();
}

std::int64_t integerField(const Json& o, const char* key, std::int64_t absent) {
  if (!present(o, key)) return absent;
  // Both "2" and 2.5 are refused here, unlike in wholeField, which accepts fractions.
  if (!o[key].is_number_integer()) throw FormatError(std::string("field ") + key + " is not an integer");
  return o[key].get<std::int64_t>();
}

// Numbers with their fractions dropped.
std::int64_t wholeField(const Json& o, const char* key) {
  if (!present(o, key)) return 0;
  if (o[key].is_number_integer()) return o[key].get<std::int64_t>();
  // Cuts toward zero: 1048576.7 becomes 1048576.
  if (o[key].is_number_float()) return static_cast<std::int64_t>(std::trunc(o[key].get<double>()));
  throw FormatError(std::string("field ") + key + " is not a number");
}

std::string stateField(const Json& o) {
  // Unlike the other fields, a state of an unexpected type does not raise. null, a boolean or a
  // fraction ends as "Unknown" and the VM stays in the list.
  if (!o.contains("State")) return "Unknown";
  const Json& s = o["State"];
  if (s.is_string()) return s.get<std::string>();
  if (s.is_number_integer()) return stateTextOf(s.get<std::int64_t>());
  return "Unknown";
}

// The reason a process gave no result, a start error before a timeout; "" when neither is set.
std::string errorText(const ProcessResult& r) {
  if (r.startError) return *r.startError;
  if (r.timedOut) return "timed out";
  return "";
}

}  // namespace

HypervDetectionService::HypervDetectionService(ProcessRunner& runner, std::ostream& diag)
    : runner_(runner), diag_(diag) {}

// Makes tool output fit one log line of at most 120 characters, plus "..." when something was cut
// off.
std::string HypervDetectionService::truncateForLog(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') continue;
    out += c == '\n' ? ' ' : c;
  }
  // Characters, not bytes: a cut never splits a UTF-8 sequence.
  std::size_t chars = 0, cut = out.size();
  for (std::size_t i = 0; i < out.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts a character once, at
    // its first byte.
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    // The test comes before the count goes up, so the cut lands on the first byte of character
    // 121, and a text of exactly 120 characters passes whole.
    if (chars == 120) {
      cut = i;
      break;
    }
    ++chars;
  }
  if (cut < out.size()) return out.substr(0, cut) + "...";
  return out;
}

// Tries four probes in turn and stops at the first positive one. The two plain tools come first,
// so a machine with the service is recognised without starting PowerShell. A probe that fails to
// start or answers no is logged and the next one runs; false means that none of the four was
// positive.
bool HypervDetectionService::isHypervInstalled() {
  // 1: the Hyper-V Virtual Machine Management service.
  {
    ProcessRequest req;
    req.program = windows_tools::kSc;
    req.args = {"query", "vmms"};
    ProcessResult r = runner_.run(req);
    if (!r.started()) {
      diag_ << "Hyper-V vmms check threw: " << errorText(r) << '\n';
    } else if (r.exitCode == 0 && r.out.find("SERVICE_NAME: vmms") != std::string::npos) {
      // Exit code 0 is not enough by itself; the output must name the service as well.
      diag_ << "Hyper-V detected via vmms service\n";
      return true;
    } else {
      diag_ << "Hyper-V vmms check: exit=" << r.exitCode << " stdout=\"" << truncateForLog(r.out) << "\"\n";
    }
  }
  // 2: the Virtualization registry key (one argument).
  {
    ProcessRequest req;
    req.program = windows_tools::kReg;
    req.args = {"query", kVirtualizationKey};
    ProcessResult r = runner_.run(req);
    if (!r.started()) {
      diag_ << "Hyper-V registry check threw: " << errorText(r) << '\n';
    } else if (r.exitCode == 0) {
      // The exit code alone decides here: reg query gives 0 when the key exists.
      diag_ << "Hyper-V detected via registry key\n";
      return true;
    } else {
      diag_ << "Hyper-V registry check: exit=" << r.exitCode << '\n';
    }
  }
  // 3: the server feature.
  {
    ProcessResult r = runner_.run(powerShellRequest(hyperv_scripts::featureInstalled()));
    std::string out = trimmed(r.out);
    std::string lower = out;
    // PowerShell prints a boolean as "True", so the comparison is made in lower case. The cast to
    // unsigned char is needed because tolower is undefined for negative values, which bytes above
    // 127 can be where char is signed.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!r.started()) {
      diag_ << "Hyper-V Get-WindowsFeature threw: " << errorText(r) << '\n';
    } else if (lower == "true") {
      diag_ << "Hyper-V detected via Get-WindowsFeature\n";
      return true;
    } else {
      diag_ << "Hyper-V Get-WindowsFeature: exit=" << r.exitCode << " stdout=\"" << truncateForLog(out) << "\"\n";
    }
  }
  // 4: the client optional feature.
  {
    ProcessResult r = runner_.run(powerShellRequest(hyperv_scripts::optionalFeatureState()));
    std::string out = trimmed(r.out);
    if (!r.started()) {
      diag_ << "Hyper-V Get-WindowsOptionalFeature threw: " << errorText(r) << '\n';
    } else if (out.find("Enabled") != std::string::npos) {
      // A part of the text is enough for a match; "Disabled" does not contain "Enabled".
      diag_ << "Hyper-V detected via Get-WindowsOptionalFeature\n";
      return true;
    } else {
      diag_ << "Hyper-V Get-WindowsOptionalFeature: exit=" << r.exitCode << " stdout=\"" << truncateForLog(out)
            << "\"\n";
    }
  }
  diag_ << "Hyper-V: ALL detection methods returned negative\n";
  return false;
}

HypervStatus HypervDetectionService::detect() {
  return isHypervInstalled() ? HypervStatus::available : HypervStatus::notDetected;
}

// Turns the listing into records in the order printed. One bad element raises and the records
// already read are lost with it, so callers get the full list or none. VMs without a name are kept
// here; enumerateVMs drops them.
std::vector<HypervVmInfo> HypervDetectionService::parseVmList(const std::string& out) {
  std::vector<HypervVmInfo> vms;
  for (const Json& item : jsonItems(out)) {
    if (!item.is_object()) throw FormatError("a Get-VM element is not an object");
    HypervVmInfo vm;
    vm.name = textField(item, "Name", "");
    vm.id = textField(item, "Id", "");
    vm.state = stateField(item);
    vm.generation = static_cast<int>(integerField(item, "Generation", 2));
    vm.memoryMb = integerField(item, "MemoryMB", 0);
    vm.processorCount = static_cast<int>(integerField(item, "ProcessorCount", 0));
    textField(item, "Path", "");  // must be text when present
    vms.push_back(std::move(vm));
  }
  return vms;
}

// Sizes may carry a fraction and go through wholeField; controller numbers must be integers. A
// missing ParentPath becomes "", the same as for a disk without a parent.
std::vector<HypervDiskInfo> HypervDetectionService::parseDisks(const std::string& out) {
  std::vector<HypervDiskInfo> disks;
  for (const Json& item : jsonItems(out)) {
    if (!item.is_object()) throw FormatError("a disk element is not an object");
    HypervDiskInfo d;
    d.path = textField(item, "Path", "");
    d.sizeBytes = wholeField(item, "SizeBytes");
    d.maxSizeBytes = wholeField(item, "MaxSizeBytes");
    d.controllerType = textField(item, "ControllerType", "SCSI");
    d.controllerNumber = static_cast<int>(integerField(item, "ControllerNumber", 0));
    d.controllerLocation = static_cast<int>(integerField(item, "ControllerLocation", 0));
    d.parentPath = textField(item, "ParentPath", "");
    disks.push_back(std::move(d));
  }
  return disks;
}

std::vector<HypervVmInfo> HypervDetectionService::enumerateVMs() {
  try {
    ProcessResult r = runner_.run(powerShellRequest(hyperv_scripts::listVms()));
    // Goes to the catch below, so a start failure is logged as a failed enumeration, while a
    // script that ran and failed gets its own line.
    if (!r.started()) throw StateError(errorText(r));
    if (r.exitCode != 0) {
      diag_ << "HypervDetection: Get-VM failed: " << r.err << '\n';
      return {};
    }
    std::vector<HypervVmInfo> listed = parseVmList(r.out);
    std::vector<HypervVmInfo> vms;
    for (auto& vm : listed) {
      // Any name Hyper-V allows is listed ("Test VM Ünïcode", "web'01"): a
      // name reaches a script only quoted, and disks are asked for by id.
      if (vm.name.empty()) continue;
      // disksOfVm handles its own errors, so a failed query leaves this VM listed with no disks
      // and does not stop the others. There is one PowerShell run per named VM: three VMs take
      // four runs in all.
      vm.disks = disksOfVm(vm.id, vm.name);
      vms.push_back(std::move(vm));
    }
    return vms;
  } catch (const std::exception& e) {
    diag_ << "HypervDetection: enumeration failed: " << e.what() << '\n';
    return {};
  }
}

// Reads the disks of one VM; the name serves the log alone. queryFailed, which may be null,
// separates "could not ask" from "has no disks": it becomes true on a failed script, a failed
// start or unreadable output, and stays false for an empty id or empty output.
std::vector<HypervDiskInfo> HypervDetectionService::disksOfVm(const std::string& vmId, const std::string& vmName,
                                                              bool* queryFailed) {
  if (queryFailed) *queryFailed = false;
  try {
    if (vmId.empty()) {
      // Disks are read by id only: a name may be shared by two VMs.
      diag_ << "Hyper-V disks(" << vmName << "): no VM id to query by\n";
      return {};
    }
    ProcessResult r = runner_.run(powerShellRequest(hyperv_scripts::vmDisks(vmId)));
    if (!r.started()) throw StateError(errorText(r));
    if (r.exitCode != 0) {
      diag_ << "Hyper-V disks(" << vmName << "): exit=" << r.exitCode << " stderr=\"" << truncateForLog(r.err)
            << "\"\n";
      if (queryFailed) *queryFailed = true;
      return {};
    }
    std::string out = trimmed(r.out);
    // jsonItems would also give an empty list here; the separate test puts stderr in the log,
    // which may say why nothing was printed.
    if (out.empty() || out == "null") {
      diag_ << "Hyper-V disks(" << vmName
            << "): empty stdout — Get-VM may be returning no HardDrives entries. stderr=\"" << truncateForLog(r.err)
            << "\"\n";
      return {};
    }
    auto disks = parseDisks(out);
    diag_ << "Hyper-V disks(" << vmName << "): found " << disks.size() << '\n';
    return disks;
  } catch (const std::exception& e) {
    diag_ << "HypervDetection: disk query failed for " << vmName << ": " << e.what() << '\n';
    if (queryFailed) *queryFailed = true;
    return {};
  }
}

// Goes by the printed text and ignores the exit code. A failed start or an exception counts as not
// elevated.
bool HypervDetectionService::isElevated() {
  try {
    ProcessResult r = runner_.run(powerShellRequest(hyperv_scripts::isAdministrator()));
    std::string out = trimmed(r.out);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r.started() && out == "true";
  } catch (const std::exception& e) {
    diag_ << "HypervDetection: administrator test failed: " << e.what() << '\n';
    return false;
  }
}

// Gives one VM with its disks, or nullopt when the query fails, the answer is not exactly the VM
// asked for, or the VM vanished in between.
std::optional<HypervVmInfo> HypervDetectionService::describeVm(const std::string& vmId) {
  try {
    ProcessResult r = runner_.run(powerShellRequest(hyperv_scripts::describeVm(vmId)));
    if (!r.started()) throw StateError(errorText(r));
    if (r.exitCode != 0) {
      diag_ << "HypervDetection: Get-VM -Id " << vmId << " failed: " << truncateForLog(r.err) << '\n';
      return std::nullopt;
    }
    auto vms = parseVmList(r.out);
    // Ids are compared without regard to case, so "6F1C" and "6f1c" are the same VM.
    auto lower = [](std::string t) {
      for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return t;
    };
    // The size test comes first and keeps vms[0] from being read in an empty list.
    if (vms.size() != 1 || lower(vms[0].id) != lower(vmId)) {
      diag_ << "HypervDetection: Get-VM -Id " << vmId << " returned " << vms.size() << " VMs\n";
      return std::nullopt;
    }
    HypervVmInfo vm = std::move(vms[0]);
    bool disksFailed = false;
    vm.disks = disksOfVm(vm.id, vm.name, &disksFailed);
    // A failed disk query alone does not drop the VM, which is then returned with no disks. It is
    // dropped when a second query confirms that it no longer exists, so a VM deleted between the
    // two scripts is not reported as one without disks.
    if (disksFailed && vmIsGone(vm.id)) {
      diag_ << "HypervDetection: VM " << vmId << " was removed while it was described\n";
      return std::nullopt;
    }
    return vm;
  } catch (const std::exception& e) {
    diag_ << "HypervDetection: describing VM " << vmId << " failed: " << e.what() << '\n';
    return std::nullopt;
  }
}

// Asks for the VM again and returns true on clear evidence alone: the script ran, failed, and its
// error says that no such VM was found. Other errors, such as a refused access or a failed start,
// give false, so a VM that merely could not be read is not taken for removed.
bool HypervDetectionService::vmIsGone(const std::string& vmId) {
  try {
    ProcessResult r = runner_.run(powerShellRequest(hyperv_scripts::describeVm(vmId)));
    if (!r.started() || r.exitCode == 0) return false;
    std::string err = r.err;
    for (auto& c : err) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return err.find("unable to find a virtual machine") != std::string::npos;
  } catch (const std::exception& e) {
    diag_ << "HypervDetection: asking for VM " << vmId << " failed: " << e.what() << '\n';
    return false;
  }
}

// Runs the registry's sweep with this service's runner and log. What the sweep raises, for example
// the FormatError of a damaged registry file, ends the sweep and is logged, and the caller carries
// on.
void HypervDetectionService::cleanupOrphanedCheckpoints(HypervCheckpointRegistry& registry) {
  try {
    registry.sweepOrphans(runner_, diag_);
  } catch (const std::exception& e) {
    diag_ << "HypervDetection: orphan cleanup failed: " << e.what() << '\n';
  }
}

}  // namespace corvane
