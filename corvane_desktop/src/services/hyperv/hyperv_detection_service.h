#pragma once
// HypervDetectionService answers: is Hyper-V present, which virtual machines
// does the host have (with their disks), does this process run as an
// administrator. Every answer comes from a Windows tool or PowerShell run
// through the ProcessRunner and is never cached.
//
// No operation raises: failures are written as diagnostic lines to `diag`
// and become the negative answer (false, notDetected, an empty list, a VM
// without disks, nullopt). The command line passes standard error as `diag`
// in JSON mode so that its output stays one JSON document.
//
// One caller thread per instance; each operation waits for its child
// processes, one at a time.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "services/hyperv/hyperv_types.h"
#include "winhost/process_runner.h"

namespace corvane {

class HypervCheckpointRegistry;

class HypervDetectionService {
 public:
  HypervDetectionService(ProcessRunner& runner, std::ostream& diag);

  // The four probes in order (vmms service, Virtualization key,
  // Get-WindowsFeature, Get-WindowsOptionalFeature); the first positive one wins.
  bool isHypervInstalled();
  HypervStatus detect();
  // Every VM with an acceptable name, each with its disks (queried by id).
  std::vector<HypervVmInfo> enumerateVMs();
  bool isElevated();
  // A fresh view of one VM, read by id: its name, state and drives
  // (generation, memory and processors keep their defaults). nullopt when
  // Hyper-V does not know the id or the query fails, also when the VM is
  // removed between the two queries (its drives then could not be read:
  // it is not a VM without disks).
  std::optional<HypervVmInfo> describeVm(const std::string& vmId);
  // Whether Hyper-V answers that it knows no VM with this id ("unable to
  // find a virtual machine"); false when it knows it or the query fails
  // otherwise (a busy service is not a removed VM).
  bool vmIsGone(const std::string& vmId);
  // The disks of one VM by id (`vmName` only labels the diagnostic lines);
  // `queryFailed`, when given, tells a failed query from a VM without disks.
  std::vector<HypervDiskInfo> disksOfVm(const std::string& vmId, const std::string& vmName,
                                        bool* queryFailed = nullptr);

  // Removes the checkpoints this agent recorded whose owner process is gone
  // (see HypervCheckpointRegistry); checkpoints it did not make, and those
  // of a process still running, are never touched.
  void cleanupOrphanedCheckpoints(HypervCheckpointRegistry& registry);

  // A tool's output shortened for a diagnostic line: line feeds become
  // blanks, carriage returns go, more than 120 characters end in "...".
  static std::string truncateForLog(const std::string& text);

  // Parsers of the tools' output (public for the parser tables). They raise
  // on malformed output; the operations above catch and report.
  static std::vector<HypervVmInfo> parseVmList(const std::string& out);
  static std::vector<HypervDiskInfo> parseDisks(const std::string& out);

 private:
  ProcessRunner& runner_;
  std::ostream& diag_;
};

}  // namespace corvane
