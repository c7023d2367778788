/*
 * Keeps the JSON state of simulated VMs in step with the disk files it names. Each change runs in
 * a SimRoot::update callback, which finds its VM in the loaded document and edits it in place.
 * Taking a checkpoint moves each drive onto a new differencing file. Removing one either folds
 * that file back at once or queues an entry in "pending_merges", which completeDueMerges later
 * finishes through the same mergeNow.
 */
#include "hvsim/hv_state.h"

#include "core/knobs.h"
#include "core/sim_clock.h"
#include "hvsim/hv_disks.h"

namespace winsim::hv {

namespace {

// A missing or non-array "vms" is replaced by an empty array, so callers can iterate or append
// without checking.
Json& vmsOf(Json& doc) {
  if (!doc.contains("vms") || !doc["vms"].is_array()) doc["vms"] = Json::array();
  return doc["vms"];
}

// The pointer refers into `doc`, so it must not be kept across a change to the size of the "vms"
// array.
Json* findVmMut(Json& doc, const std::string& id) {
  for (auto& vm : vmsOf(doc)) {
    if (vm.value("id", "") == id) return &vm;
  }
  return nullptr;
}

// "D:\VMs\web\disk0.vhdx" -> "D:\VMs\web\disk0_<GUID>.avhdx"
std::string avhdxBeside(const std::string& parent, const std::string& guid) {
  auto slash = parent.find_last_of('\\');
  std::string dir = slash == std::string::npos ? "" : parent.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? parent : parent.substr(slash + 1);
  auto dot = file.find_last_of('.');
  std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
  // A leaf that is already differencing keeps the base disk's stem.
  auto us = stem.find('_');
  // With GUID B, "disk0_A.avhdx" is cut at its first underscore and becomes "disk0_B.avhdx", so
  // names don't gain a GUID per checkpoint. The size test keeps the subtraction from wrapping.
  if (file.size() > 6 && file.substr(file.size() - 6) == ".avhdx" && us != std::string::npos) stem = stem.substr(0, us);
  return dir + stem + "_" + guid + ".avhdx";
}

// Matches whole path strings exactly. The "file" entries stay as they are, since they name what
// each checkpoint created.
void replaceAll(Json& vm, const std::string& from, const std::string& to) {
  for (auto& d : vm["drives"]) {
    if (d.value("path", "") == from) d["path"] = to;
  }
  for (auto& c : vm["checkpoints"]) {
    for (auto& f : c["files"]) {
      if (f.value("frozen", "") == from) f["frozen"] = to;
    }
  }
}

// Merges checkpoint `id` of `vm` into the files it froze and forgets it.
void mergeNow(const SimRoot& root, Json& vm, const std::string& id) {
  corvane::HostFs hostFs = root.hostFs();
  Json& cps = vm["checkpoints"];
  std::size_t index = cps.size();
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (cps[i].value("id", "") == id) index = i;
  }
  if (index == cps.size()) return;
  // A copy, because replaceAll rewrites "frozen" values inside `vm` during the loop.
  Json cp = cps[index];
  for (const auto& f : cp["files"]) {
    std::string child = f.value("file", "");
    std::string frozen = f.value("frozen", "");
    fs::path childLocal = hostFs.map(child);
    fs::path frozenLocal = hostFs.map(frozen);
    std::error_code ec;
    // When either file is absent the merge is skipped, but the records are still repointed.
    if (fs::exists(childLocal, ec) && fs::exists(frozenLocal, ec)) mergeInto(childLocal, frozenLocal);
    // The differencing file that grew from `child` now grows from `frozen`.
    for (const auto& other : cps) {
      // If A froze base and made a, and B froze a and made b, removing A sets b's parent to base.
      // This must precede replaceAll, which overwrites the "frozen" value searched for here.
      for (const auto& of : other["files"]) {
        if (of.value("frozen", "") != child) continue;
        fs::path next = hostFs.map(of.value("file", ""));
        if (fs::exists(next, ec)) setDifferencingParent(next, frozen);
      }
    }
    replaceAll(vm, child, frozen);
    fs::remove(childLocal, ec);
  }
  // Children move up to the removed checkpoint's parent: with A, B, C in a chain, removing B makes
  // A the parent of C. Removing the first one leaves "" as the parent.
  std::string parent = cp.value("parent_id", "");
  cps.erase(index);
  for (auto& c : cps) {
    if (c.value("parent_id", "") == id) c["parent_id"] = parent;
  }
  if (vm.value("current_checkpoint", "") == id) vm["current_checkpoint"] = parent;
}

}  // namespace

const Json* findVm(const Json& doc, const std::string& id) {
  if (!doc.contains("vms")) return nullptr;
  for (const auto& vm : doc["vms"]) {
    if (vm.value("id", "") == id) return &vm;
  }
  return nullptr;
}

// Both pointers refer into `doc`, so the caller must keep that document alive and unchanged while
// using them.
std::optional<std::pair<const Json*, const Json*>> findCheckpoint(const Json& doc, const std::string& id) {
  if (!doc.contains("vms")) return std::nullopt;
  for (const auto& vm : doc["vms"]) {
    if (!vm.contains("checkpoints")) continue;
    for (const auto& c : vm["checkpoints"]) {
      if (c.value("id", "") == id) return std::make_pair(&vm, &c);
    }
  }
  return std::nullopt;
}

std::string addVm(const SimRoot& root, const VmSpec& spec) {
  // A caller-supplied id must be unique, since lookups stop at the first match.
  std::string id = spec.id.empty() ? stableGuid("vm/" + spec.name + "/" + newGuid()) : spec.id;
  std::string folder = spec.folder.empty() ? "D:\\VMs\\" + spec.name : spec.folder;
  corvane::HostFs hostFs = root.hostFs();
  Json drives = Json::array();
  for (const auto& d : spec.disks) {
    std::string path = folder + "\\" + d.fileName;
    if (d.createFile) writeBaseDisk(hostFs.map(path), d.bytes, d.seed, d.templateSeed);
    drives.push_back({{"controller_type", d.controllerType},
                      {"controller_number", d.controllerNumber},
                      {"controller_location", d.controllerLocation},
                      {"path", path}});
  }
  // Also covers a VM without created disks, so "path" still names an existing folder.
  fs::create_directories(hostFs.map(folder));
  Json vm = {{"id", id},
             {"name", spec.name},
             {"state", spec.state},
             {"generation", spec.generation},
             {"memory_startup_mb", spec.memoryMb},
             {"processors", spec.processors},
             {"path", folder},
             {"drives", drives},
             {"checkpoints", Json::array()},
             {"current_checkpoint", ""}};
  root.update(kStateFile, [&](Json& doc) {
    // Filled in only when absent, so a value already in the document survives.
    if (!doc.contains("installed")) doc["installed"] = true;
    if (!doc.contains("optional_feature_state")) doc["optional_feature_state"] = "Enabled";
    vmsOf(doc).push_back(vm);
  });
  return id;
}

void setVmState(const SimRoot& root, const std::string& vmId, int state) {
  root.update(kStateFile, [&](Json& doc) {
    Json* vm = findVmMut(doc, vmId);
    if (vm == nullptr) throw SimError("no VM with id " + vmId);
    (*vm)["state"] = state;
  });
}

// With a drive on disk0.vhdx, the first checkpoint freezes that file and moves the drive to
// disk0_X.avhdx. A second one freezes disk0_X.avhdx, moves the drive to disk0_Y.avhdx and records
// the first as its parent.
std::string checkpointVm(const SimRoot& root, const std::string& vmId, const std::string& name) {
  std::string cpId = stableGuid("checkpoint/" + newGuid());
  std::string created = isoTime(simNow(root.host()));
  corvane::HostFs hostFs = root.hostFs();
  root.update(kStateFile, [&](Json& doc) {
    Json* vm = findVmMut(doc, vmId);
    if (vm == nullptr) throw SimError("no VM with id " + vmId);
    Json files = Json::array();
    int index = 0;
    for (auto& d : (*vm)["drives"]) {
      std::string leaf = d.value("path", "");
      std::string next = avhdxBeside(leaf, newGuid());
      // The new file is given by its mapped local path, its parent by the Windows path.
      createDifferencing(hostFs.map(next), leaf);
      files.push_back({{"drive", index++}, {"frozen", leaf}, {"file", next}});
      d["path"] = next;
    }
    (*vm)["checkpoints"].push_back({{"id", cpId},
                                    {"name", name},
                                    {"parent_id", vm->value("current_checkpoint", "")},
                                    {"created", created},
                                    {"files", files}});
    (*vm)["current_checkpoint"] = cpId;
  });
  return cpId;
}

void removeCheckpoint(const SimRoot& root, const std::string& checkpointId) {
  auto delay = takeKnob(root, "merge_delay");
  std::int64_t now = epochMs(simNow(root.host()));
  root.update(kStateFile, [&](Json& doc) {
    auto found = findCheckpoint(doc, checkpointId);
    if (!found) throw SimError("no checkpoint with id " + checkpointId);
    // Copied as a string because `found` holds const pointers, while mergeNow needs a mutable VM
    // looked up again by id.
    std::string vmId = found->first->value("id", "");
    if (!doc.contains("pending_merges")) doc["pending_merges"] = Json::array();
    // A repeated removal keeps the first entry and its original deadline.
    for (const auto& p : doc["pending_merges"]) {
      if (p.value("checkpoint_id", "") == checkpointId) return;  // already merging
    }
    if (delay && (delay->contains("ms") || delay->contains("listings"))) {
      Json pending = {{"checkpoint_id", checkpointId}, {"vm_id", vmId}};
      // With `now` at 5000 and "ms" at 300, the merge is due at 5300. If "listings" is set too,
      // whichever condition is met first completes it.
      if (delay->contains("ms")) pending["due_ms"] = now + delay->value("ms", 0);
      if (delay->contains("listings")) pending["listings_left"] = delay->value("listings", 0);
      doc["pending_merges"].push_back(pending);
      return;
    }
    mergeNow(root, *findVmMut(doc, vmId), checkpointId);
  });
}

void completeDueMerges(const SimRoot& root, bool listing) {
  // This read avoids an update when nothing is pending; the callback works on the document that
  // update passes in.
  Json peek = root.read(kStateFile);
  if (!peek.contains("pending_merges") || peek["pending_merges"].empty()) return;
  std::int64_t now = epochMs(simNow(root.host()));
  root.update(kStateFile, [&](Json& doc) {
    Json keep = Json::array();
    for (auto& p : doc["pending_merges"]) {
      // With "listings_left" at 2, two listing calls count it down to 0 and still show the
      // checkpoint; the next call merges it.
      bool due = (p.contains("due_ms") && p["due_ms"].get<std::int64_t>() <= now) ||
                 (p.contains("listings_left") && p["listings_left"].get<int>() <= 0);
      if (due) {
        // An entry whose VM is gone is dropped, and mergeNow ignores an unknown checkpoint.
        if (Json* vm = findVmMut(doc, p.value("vm_id", ""))) mergeNow(root, *vm, p.value("checkpoint_id", ""));
        continue;
      }
      if (listing && p.contains("listings_left")) p["listings_left"] = p["listings_left"].get<int>() - 1;
      keep.push_back(p);
    }
    doc["pending_merges"] = keep;
  });
}

}  // namespace winsim::hv
