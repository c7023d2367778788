#pragma once
// Which of a Hyper-V set's VMs a run backs up: the VMs of the host whose id
// the set lists in its type metadata "vm_ids" (in the host's order), and the
// names of those the host no longer has. A set names each VM by id, with
// its name at the same position of "vm_names" for people; a missing VM
// whose name is not there is named by its id here (a run then names it as
// its earlier restore points did, when one lists it). A VM the host lists under a
// name the system refuses is not among the host's VMs (detection skips it),
// so it counts as missing too.
//
// A missing VM is a failed item of the run, never left out silently, and a
// VM that vanishes while the run works is said to have done so: both texts
// are here so every reader of a run uses the same words.
// Pure functions; any thread.

#include <string>
#include <vector>

#include "models/backup_set.h"
#include "services/hyperv/hyperv_types.h"

namespace corvane {

struct HypervSetVms {
  std::vector<HypervVmInfo> found;   // in the host's order
  std::vector<std::string> missing;  // names, in the set's order
  std::vector<std::string> missingIds;  // the id of each of `missing`, position by position
};

HypervSetVms selectSetVms(const BackupSet& set, const std::vector<HypervVmInfo>& hostVms);

// "VM "<name>" was not found on this host"
std::string vmNotFoundMessage(const std::string& name);
// "VM "<name>" disappeared during the backup"
std::string vmDisappearedMessage(const std::string& name);

}  // namespace corvane
