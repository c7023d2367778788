/*
 * Lists the agent's own checkpoints through PowerShell and merges them by removing them. The JSON
 * listing is grouped per VM, filtered through the in-use callback and sorted parents first; a
 * merge removes one group in that order, then polls the same listing until the accepted ids are
 * gone. Since polls share that listing code, a merge can also replace what leftOut() returns. The
 * callbacks must be set before the calls they are to affect.
 */
#include "services/hyperv/hyperv_checkpoint_cleanup.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "services/host/powershell.h"
#include "services/hyperv/hyperv_detection_service.h"
#include "services/hyperv/hyperv_scripts.h"

namespace corvane {

namespace {

using Json = nlohmann::json;

// A missing key or a value of another type, such as null, gives an empty string, because
// get<std::string>() would throw on it.
std::string text(const Json& o, const char* key) {
  return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
}

}  // namespace

// rfind with position 0 can match only at the start, which makes this a case-sensitive prefix
// test.
bool isSelftestCheckpoint(const std::string& name) { return name.rfind("Corvane-Selftest-", 0) == 0; }

// mergesPending is not part of the text, so a caller has to report an unfinished merge itself.
std::string CheckpointMergeResult::toString() const {
  return "CheckpointMergeResult(vm=" + vm + ", found=" + std::to_string(found) + ", merged=" + std::to_string(merged) +
         ", failed=" + std::to_string(failed) + ")";
}

HypervCheckpointCleanup::HypervCheckpointCleanup(ProcessRunner& runner, WaitClock& clock)
    : runner_(runner), clock_(clock) {}

std::vector<VmReferenceCheckpoints> HypervCheckpointCleanup::findReferenceCheckpoints(
    const std::optional<std::string>& vmName) {
  ProcessResult r =
      runner_.run(powerShellRequest(hyperv_scripts::listReferenceCheckpoints(vmName), OutputEncoding::kSystemCodePage));
  if (!r.started()) throw HypervQueryError("Get-VMSnapshot could not start: " + *r.startError);
  if (r.exitCode != 0) {
    throw HypervQueryError("Get-VMSnapshot failed (exit " + std::to_string(r.exitCode) +
                           "): " + HypervDetectionService::truncateForLog(trimmed(r.err)));
  }
  std::string out = trimmed(r.out);
  std::vector<VmReferenceCheckpoints> groups;
  if (out.empty() || out == "null") return groups;
  // With exceptions switched off, bad input gives a discarded value, which is then raised as the
  // HypervQueryError callers expect.
  Json doc = Json::parse(out, nullptr, false);
  if (doc.is_discarded()) {
    throw HypervQueryError("Get-VMSnapshot gave output that is not JSON: " + HypervDetectionService::truncateForLog(out));
  }
  // A single checkpoint may come as a bare object; it is wrapped so the loop handles one shape.
  std::vector<Json> items = doc.is_array() ? std::vector<Json>(doc.begin(), doc.end()) : std::vector<Json>{doc};
  std::map<std::string, std::size_t> byVm;
  leftOut_.clear();
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    std::string vmId = text(item, "vm_id");
    std::string vm = text(item, "vm");
    if (vmId.empty() && vm.empty()) continue;
    std::string key = vmId.empty() ? "name:" + vm : vmId;
    // For a known VM, emplace inserts nothing and returns the position stored earlier. Positions
    // are kept instead of pointers because `groups` may reallocate as it grows.
    auto [it, inserted] = byVm.emplace(key, groups.size());
    if (inserted) groups.push_back({vmId, vm, {}});
    ReferenceCheckpoint c{text(item, "id"), text(item, "name"), text(item, "parent_id"), text(item, "parent"),
                          text(item, "created")};
    if (isSelftestCheckpoint(c.name) && inUse_ && inUse_(c.id)) {
      // Only the last entry is compared, so one VM can have several entries when the listing mixes
      // VMs.
      if (leftOut_.empty() || leftOut_.back().vmId != vmId || leftOut_.back().vmName != vm) {
        leftOut_.push_back({vmId, vm, {}});
      }
      leftOut_.back().checkpoints.push_back(std::move(c));
      continue;
    }
    groups[it->second].checkpoints.push_back(std::move(c));
  }
  // Groups are added before the in-use test, so a VM whose checkpoints are all held ends up empty
  // here. Erasing waits for the loop to end, as it would shift the positions in byVm.
  std::erase_if(groups, [](const VmReferenceCheckpoints& g) { return g.checkpoints.empty(); });
  for (auto& g : groups) g.checkpoints = topologicalOrder(g.checkpoints);
  return groups;
}

std::vector<ReferenceCheckpoint> HypervCheckpointCleanup::topologicalOrder(
    const std::vector<ReferenceCheckpoint>& listed) {
  // Checkpoints without an id (older listings) are keyed by name.
  auto keyOf = [](const ReferenceCheckpoint& c) { return c.id.empty() ? "name:" + c.name : c.id; };
  // The same "name:" prefix as in keyOf lets a parent known only by name match a checkpoint listed
  // without an id.
  auto parentKeyOf = [](const ReferenceCheckpoint& c) {
    if (!c.parentId.empty()) return c.parentId;
    return c.parentName.empty() ? std::string() : "name:" + c.parentName;
  };
  std::map<std::string, const ReferenceCheckpoint*> index;
  // Of two entries with one key the last listed wins, and the output holds that one once. The
  // pointers stay valid because `listed` is not changed.
  for (const auto& c : listed) index[keyOf(c)] = &c;
  std::vector<ReferenceCheckpoint> out;
  std::set<std::string> visited;
  std::function<void(const ReferenceCheckpoint&)> visit = [&](const ReferenceCheckpoint& c) {
    std::string key = keyOf(c);
    // Marking before going to the parent is what ends a cycle. For C (parent B), A, B (parent A),
    // visit(C) descends to A and the output is A, B, C; the later visits of A and B return here.
    if (!visited.insert(key).second) return;
    std::string parent = parentKeyOf(c);
    auto p = index.find(parent);
    if (!parent.empty() && p != index.end()) visit(*p->second);
    out.push_back(*index[key]);
  };
  for (const auto& c : listed) visit(c);
  return out;
}

std::optional<bool> HypervCheckpointCleanup::anyStillListed(const VmReferenceCheckpoints& vm,
                                                           const std::vector<std::string>& ids) {
  try {
    for (const auto& group : findReferenceCheckpoints(vm.vmName)) {
      // The listing is selected by name, so another VM of the same name can appear; the id, when
      // known, rules it out.
      if (!vm.vmId.empty() && group.vmId != vm.vmId) continue;
      for (const auto& c : group.checkpoints) {
        if (std::find(ids.begin(), ids.end(), c.id) != ids.end()) return true;
      }
    }
    return false;
  } catch (const HypervQueryError&) {
    // A failed listing does not show that the merges are done, so the caller keeps polling.
    return std::nullopt;
  }
}

std::vector<CheckpointMergeResult> HypervCheckpointCleanup::mergeAll(const std::string& vmName) {
  std::vector<CheckpointMergeResult> results;
  // The VMs are listed once up front, and one whose wait runs out does not hold back the next.
  for (const auto& vm : findReferenceCheckpoints(vmName)) results.push_back(mergeAll(vm));
  return results;
}

CheckpointMergeResult HypervCheckpointCleanup::mergeAll(const VmReferenceCheckpoints& vm) {
  CheckpointMergeResult result;
  result.vm = vm.vmName;
  result.found = static_cast<int>(vm.checkpoints.size());
  if (vm.checkpoints.empty()) return result;
  std::vector<std::string> accepted;
  for (const auto& c : vm.checkpoints) {
    ProcessResult r =
        runner_.run(powerShellRequest(hyperv_scripts::removeCheckpoint(c.id), OutputEncoding::kSystemCodePage));
    if (r.started() && r.exitCode == 0) {
      ++result.merged;
      accepted.push_back(c.id);
      // Called on acceptance, before the merge itself is known to have finished.
      if (removed_) removed_(c.id);
    } else {
      ++result.failed;
    }
  }
  // Only accepted removals are merging; a refused one would keep the wait
  // going to its end for nothing.
  if (accepted.empty()) return result;
  // The deadline is set after the last removal, so time spent on removals does not shorten the
  // wait.
  const std::int64_t deadline = clock_.nowMs() + kMergeWaitMs;
  for (;;) {
    std::optional<bool> listed = anyStillListed(vm, accepted);
    if (listed && !*listed) return result;
    // Ends the wait when another pause would overrun the deadline. If listings took no time,
    // 300000 ms would allow 150 pauses of 2000 ms and 151 listings.
    if (clock_.nowMs() + kMergePollMs > deadline) break;
    clock_.sleepMs(kMergePollMs);
  }
  // Reached when the last listing still showed an accepted id, or itself failed.
  result.mergesPending = true;
  return result;
}

}  // namespace corvane
