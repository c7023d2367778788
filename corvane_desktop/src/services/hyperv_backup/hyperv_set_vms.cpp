/*
 * Splits the VMs a set lists into those the host has and those it lacks. One pass walks the host's
 * list to fill `found`, a second walks the set's ids to fill the two missing lists.
 */
#include "services/hyperv_backup/hyperv_set_vms.h"

#include <algorithm>
#include <set>

namespace corvane {

namespace {

std::vector<std::string> textsAt(const std::optional<Json>& meta, const char* key) {
  std::vector<std::string> out;
  if (!meta || !meta->is_object()) return out;
  auto it = meta->find(key);
  if (it == meta->end() || !it->is_array()) return out;
  // A value that is not text becomes an empty string rather than being dropped, so later ids and
  // names keep their shared positions.
  for (const Json& v : *it) out.push_back(v.is_string() ? v.get<std::string>() : std::string());
  return out;
}

}  // namespace

HypervSetVms selectSetVms(const BackupSet& set, const std::vector<HypervVmInfo>& hostVms) {
  const std::vector<std::string> ids = textsAt(set.typeMetadata(), "vm_ids");
  const std::vector<std::string> names = textsAt(set.typeMetadata(), "vm_names");
  HypervSetVms out;
  for (const HypervVmInfo& vm : hostVms) {
    if (std::find(ids.begin(), ids.end(), vm.id) != ids.end()) out.found.push_back(vm);
  }
  std::set<std::string> seen;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    // Blank ids are skipped, and a repeated id counts once, under the name at its first position:
    // ids b, b report one missing VM.
    if (id.empty() || !seen.insert(id).second) continue;
    const bool onHost =
        std::any_of(hostVms.begin(), hostVms.end(), [&](const HypervVmInfo& vm) { return vm.id == id; });
    if (onHost) continue;
    out.missing.push_back(i < names.size() && !names[i].empty() ? names[i] : id);
    out.missingIds.push_back(id);
  }
  return out;
}

std::string vmNotFoundMessage(const std::string& name) { return "VM \"" + name + "\" was not found on this host"; }

std::string vmDisappearedMessage(const std::string& name) {
  return "VM \"" + name + "\" disappeared during the backup";
}

}  // namespace corvane
