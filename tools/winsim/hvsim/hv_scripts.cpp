/*
 * Answers the PowerShell scripts from the JSON state file and the disk files. hvScripts pairs each
 * template with a handler, which gets the slot values and returns output or an error in
 * PowerShell's form. Handlers that deal with VMs, disks or checkpoints complete due merges before
 * they read the state, so their answer takes the merges into account. What they read is a copy:
 * changes go through checkpointVm and removeCheckpoint, which are given the root and an id. Knobs
 * can make a handler fail or wait.
 */
#include <chrono>
#include <string>
#include <thread>

#include "core/knobs.h"
#include "core/ps_output.h"
#include "core/ps_wildcard.h"
#include "hvsim/hv_disks.h"
#include "hvsim/hv_family.h"
#include "hvsim/hv_state.h"

namespace winsim::hv {

namespace {

Reply fail(Call& call, const std::string& cmdlet, const std::string& message, const std::string& category,
           const std::string& errorId) {
  // Exit code 1 with empty standard output; the script text is passed along for the error message.
  return Reply{1, "", psError(cmdlet, message, call.script, category, errorId)};
}

// A knob of this name that names no VM, or this VM (by id or name).
std::optional<Json> knobFor(const SimRoot& root, const std::string& name, const Json& vm, bool consume = true) {
  // A knob that names another VM does not match.
  auto matches = [&](const Json& k) {
    if (!k.contains("vm")) return true;
    std::string v = k.value("vm", "");
    return v == vm.value("id", "") || v == vm.value("name", "");
  };
  // A fault is taken, which uses it up; a lasting mode such as vm_state_text is only peeked at and
  // stays for later calls.
  return consume ? takeKnob(root, name, matches) : peekKnob(root, name, matches);
}

// The state as a number, or as its name while vm_state_text is set: 2 comes out as 2 or as
// "Running". Numbers without a case become "Other", and a VM without a state counts as 3, Off.
Json stateValue(const SimRoot& root, const Json& vm) {
  int state = vm.value("state", 3);
  if (knobFor(root, "vm_state_text", vm, false)) {
    switch (state) {
      case 2: return "Running";
      case 3: return "Off";
      case 6: return "Saved";
      case 9: return "Paused";
      default: return "Other";
    }
  }
  return state;
}

Reply featureInstalled(Call& call, const std::vector<std::string>&) {
  Json host = call.root.host();
  // Get-WindowsFeature is a server cmdlet, so a client fails with an unknown command whatever the
  // state file says. A host without a "sku" counts as a server.
  if (host.value("sku", "server") == "client") {
    return fail(call, "Get-WindowsFeature",
                "The term 'Get-WindowsFeature' is not recognized as the name of a cmdlet, function, script file, or "
                "operable program. Check the spelling of the name, or if a path was included, verify that the path is "
                "correct and try again.",
                "ObjectNotFound: (Get-WindowsFeature:String) [], CommandNotFoundException", "CommandNotFoundException");
  }
  Json hv = call.root.read(kStateFile);
  return Reply{0, psLine(hv.value("installed", false) ? "True" : "False"), ""};
}

Reply optionalFeature(Call& call, const std::vector<std::string>&) {
  // Checked before the state is read; a host that does not say it is elevated counts as not
  // elevated.
  if (!call.root.host().value("elevated", false)) {
    return fail(call, "Get-WindowsOptionalFeature", "The requested operation requires elevation.",
                "NotSpecified: (:) [Get-WindowsOptionalFeature], COMException",
                "Microsoft.Dism.Commands.GetWindowsOptionalFeatureCommand");
  }
  Json hv = call.root.read(kStateFile);
  return Reply{0, psLine(hv.value("optional_feature_state", "Disabled")), ""};
}

// An explicit memory_assigned_mb wins in any state. Otherwise a running (2) or paused (9) VM holds
// its startup memory and the others hold 0: with 2048 MB at startup, a saved VM reports 0.
int memoryAssignedMb(const Json& vm) {
  int state = vm.value("state", 3);
  if (vm.contains("memory_assigned_mb")) return vm["memory_assigned_mb"].get<int>();
  return state == 2 || state == 9 ? vm.value("memory_startup_mb", 0) : 0;
}

Reply listVms(Call& call, const std::vector<std::string>&) {
  completeDueMerges(call.root, false);
  // The query as a whole fails, so this knob is not matched against a VM.
  if (auto k = takeKnob(call.root, "get_vm_fails")) {
    return fail(call, "Get-VM", k->value("message", "The Virtual Machine Management service is not available."),
                "NotSpecified: (:) [Get-VM], VirtualizationException", "Unspecified,Microsoft.HyperV.PowerShell.Commands.GetVM");
  }
  Json hv = call.root.read(kStateFile);
  std::vector<Json> items;
  for (const auto& vm : hv.value("vms", Json::array())) {
    Json o = Json::object();
    o["Id"] = vm.value("id", "");
    o["Name"] = vm.value("name", "");
    o["State"] = stateValue(call.root, vm);
    o["Generation"] = vm.value("generation", 2);
    o["MemoryMB"] = memoryAssignedMb(vm);
    o["ProcessorCount"] = vm.value("processors", 1);
    o["Path"] = vm.value("path", "");
    items.push_back(o);
  }
  return Reply{0, psJsonPipeline(items, false), ""};
}

// Shared by the handlers that take a VM id. Each of their scripts starts with Get-VM, so the error
// names that cmdlet even when a checkpoint was asked for.
Reply vmNotFound(Call& call, const std::string& id) {
  return fail(call, "Get-VM", "Hyper-V was unable to find a virtual machine with id \"" + id + "\".",
              "InvalidArgument: (" + id + ":Guid) [Get-VM], VirtualizationException",
              "InvalidParameter,Microsoft.HyperV.PowerShell.Commands.GetVM");
}

Reply describeVm(Call& call, const std::vector<std::string>& slots) {
  completeDueMerges(call.root, false);
  Json hv = call.root.read(kStateFile);
  // Points into `hv`, which therefore has to stay alive and unchanged while `vm` is used.
  const Json* vm = findVm(hv, slots[0]);
  if (vm == nullptr) return vmNotFound(call, slots[0]);
  if (auto k = knobFor(call.root, "describe_waits_for", *vm)) {
    // Hyper-V busy until the test says go: the caller's next step waits.
    const fs::path go = k->value("path", "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k->value("timeout_ms", 30000));
    std::error_code ec;
    // Polls every 20 ms up to the deadline, 30 seconds by default; a timeout is no error and the
    // call goes on. The VM was read before the wait, so changes made to it meanwhile do not show
    // in this reply.
    while (!fs::exists(go, ec) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Tested after the wait, so the two knobs combine into a call that hangs and then fails.
  if (auto k = knobFor(call.root, "describe_fails", *vm)) {
    return fail(call, "Get-VM", k->value("message", "The operation failed."),
                "NotSpecified: (:) [Get-VM], VirtualizationException", "Unspecified,Microsoft.HyperV.PowerShell.Commands.GetVM");
  }
  Json o = {{"Id", vm->value("id", "")}, {"Name", vm->value("name", "")}, {"State", stateValue(call.root, *vm)}};
  return Reply{0, psJsonPipeline({o}, true), ""};
}

// Empty text for a base disk, which is how the scripts show a disk without a parent.
std::string parentPathOf(const corvane::HostFs& hostFs, const std::string& path) {
  auto p = differencingParent(hostFs.map(path));
  return p ? *p : "";
}

Reply vmDisks(Call& call, const std::vector<std::string>& slots) {
  completeDueMerges(call.root, false);
  Json hv = call.root.read(kStateFile);
  const Json* vm = findVm(hv, slots[0]);
  if (vm == nullptr) return vmNotFound(call, slots[0]);
  if (auto k = knobFor(call.root, "disk_query_fails", *vm)) {
    return fail(call, "Get-VM", k->value("message", "The operation failed."),
                "NotSpecified: (:) [Get-VM], VirtualizationException", "Unspecified,Microsoft.HyperV.PowerShell.Commands.GetVM");
  }
  corvane::HostFs hostFs = call.root.hostFs();
  std::vector<Json> items;
  for (const auto& d : vm->value("drives", Json::array())) {
    std::string path = d.value("path", "");
    std::error_code ec;
    fs::path local = hostFs.map(path);
    // The file's own length, also for a differencing disk; the virtual size of a chain is worked
    // out in getVhd alone.
    std::int64_t length = fs::is_regular_file(local, ec) ? static_cast<std::int64_t>(fs::file_size(local, ec)) : 0;
    Json o = Json::object();
    o["Path"] = path;
    o["SizeBytes"] = length;
    o["MaxSizeBytes"] = length;
    o["ControllerType"] = d.value("controller_type", "SCSI");
    o["ControllerNumber"] = d.value("controller_number", 0);
    o["ControllerLocation"] = d.value("controller_location", 0);
    o["ParentPath"] = fs::exists(local, ec) ? parentPathOf(hostFs, path) : "";
    items.push_back(o);
  }
  return Reply{0, psJsonPipeline(items, true), ""};
}

Reply getVhd(Call& call, const std::vector<std::string>& slots) {
  completeDueMerges(call.root, false);
  corvane::HostFs hostFs = call.root.hostFs();
  const std::string& path = slots[0];
  std::error_code ec;
  fs::path local = hostFs.map(path);
  // A folder at this path fails as well as a missing file.
  if (!fs::is_regular_file(local, ec)) {
    return fail(call, "Get-VHD", "Getting the mounted storage instance for the path '" + path +
                                     "' failed.\r\nThe operation cannot be performed while the object is in use.",
                "ObjectNotFound: (:) [Get-VHD], VirtualizationException",
                "ObjectNotFound,Microsoft.Vhd.PowerShell.Cmdlets.GetVHD");
  }
  Json hv = call.root.read(kStateFile);
  bool attached = false;
  for (const auto& vm : hv.value("vms", Json::array())) {
    // Attached means that some VM lists this path as a drive, whatever its state. A parent that is
    // reached only through a differencing disk does not count.
    for (const auto& d : vm.value("drives", Json::array())) attached = attached || psEquals(d.value("path", ""), path);
  }
  auto parent = differencingParent(local);
  std::int64_t fileSize = static_cast<std::int64_t>(fs::file_size(local, ec));
  std::int64_t size = fileSize;
  // A differencing disk has its chain's virtual size.
  for (auto p = parent; p;) {
    // Walks to the end of the chain and takes the size there: a 1 MiB leaf over a middle file over
    // an 8 MiB base reports Size 8388608 and FileSize 1048576. If a parent file is missing the
    // walk stops, and Size stays at the leaf's own length.
    fs::path pl = hostFs.map(*p);
    if (!fs::is_regular_file(pl, ec)) break;
    auto next = differencingParent(pl);
    if (!next) size = static_cast<std::int64_t>(fs::file_size(pl, ec));
    p = next;
  }
  // The length test keeps substr in range. A name in `.vhdx` ends in `vhdx`, so it does not match.
  bool vhd = path.size() > 4 && psEquals(path.substr(path.size() - 4), ".vhd");
  Json o = Json::object();
  o["Path"] = path;
  // The format goes by the extension, while the type below goes by the content: 4 if the header
  // names a parent, otherwise 3.
  o["VhdFormat"] = vhd ? 2 : 3;
  o["VhdType"] = parent ? 4 : 3;
  o["Size"] = size;
  o["FileSize"] = fileSize;
  o["MinimumSize"] = size;
  o["ParentPath"] = parent ? *parent : "";
  o["FragmentationPercentage"] = 0;
  o["Attached"] = attached;
  // Derived from the path, so the same path text gets the same identifier in every call.
  o["DiskIdentifier"] = stableGuid("disk/" + path);
  o["NumberOfSnapshots"] = nullptr;
  return Reply{0, psJsonPipeline({o}, false), ""};
}

// The checkpoint listing over the VMs `selected`.
Reply listCheckpoints(Call& call, const std::function<bool(const Json&)>& selected) {
  // The only handler that passes true here; the others pass false.
  completeDueMerges(call.root, true);
  if (auto k = takeKnob(call.root, "listing_fails")) {
    return fail(call, "Get-VMSnapshot", k->value("message", "The operation failed."),
                "NotSpecified: (:) [Get-VMSnapshot], VirtualizationException",
                "Unspecified,Microsoft.HyperV.PowerShell.Commands.GetVMSnapshot");
  }
  Json hv = call.root.read(kStateFile);
  std::vector<Json> items;
  for (const auto& vm : hv.value("vms", Json::array())) {
    if (!selected(vm)) continue;
    // Read without a default, unlike the other fields, so every VM in the state has to carry this
    // list, even if it is empty.
    const Json& cps = vm["checkpoints"];
    for (const auto& c : cps) {
      const std::string name = c.value("name", "");
      // The same name filter as in kListingTail. Checkpoints it drops are not listed, but they can
      // still be named as a parent, because the search below covers all of the VM's checkpoints.
      if (!psLike(name, "Corvane-Reference-*") && !psLike(name, "Corvane-Selftest-*")) continue;
      std::string parentName;
      for (const auto& p : cps) {
        // A checkpoint at the root has an empty parent_id and keeps an empty parent name; without
        // the second test it could match an entry that has no id.
        if (p.value("id", "") == c.value("parent_id", "") && !c.value("parent_id", "").empty()) {
          parentName = p.value("name", "");
        }
      }
      items.push_back({{"vm", vm.value("name", "")},
                       {"name", c.value("name", "")},
                       {"parent", parentName},
                       {"created", c.value("created", "")},
                       {"id", c.value("id", "")},
                       {"vm_id", vm.value("id", "")},
                       {"parent_id", c.value("parent_id", "")}});
    }
  }
  return Reply{0, psJsonPipeline(items, true), ""};
}

Reply checkpointVmScript(Call& call, const std::vector<std::string>& slots) {
  completeDueMerges(call.root, false);
  Json hv = call.root.read(kStateFile);
  const Json* vm = findVm(hv, slots[0]);
  if (vm == nullptr) return vmNotFound(call, slots[0]);
  // Tested before checkpointVm runs, so a simulated failure makes no checkpoint.
  if (auto k = knobFor(call.root, "checkpoint_fails", *vm)) {
    return fail(call, "Checkpoint-VM", k->value("message", "Checkpoint operation failed."),
                "NotSpecified: (:) [Checkpoint-VM], VirtualizationException",
                "OperationFailed,Microsoft.HyperV.PowerShell.Commands.CheckpointVM");
  }
  // Works from the id and not from `vm`, which belongs to a copy of the state.
  std::string id = checkpointVm(call.root, slots[0], slots[1]);
  call.extras["checkpoint_id"] = id;
  return Reply{0, psJsonPipeline({Json{{"id", id}}}, true), ""};
}

Reply removeSnapshot(Call& call, const std::vector<std::string>& slots) {
  completeDueMerges(call.root, false);
  Json hv = call.root.read(kStateFile);
  auto found = findCheckpoint(hv, slots[0]);
  // An unknown id fails before remove_fails is looked at, so such a call does not use the knob up.
  if (!found) {
    return fail(call, "Get-VMSnapshot", "Hyper-V was unable to find a checkpoint with id \"" + slots[0] + "\".",
                "InvalidArgument: (" + slots[0] + ":Guid) [Get-VMSnapshot], VirtualizationException",
                "InvalidParameter,Microsoft.HyperV.PowerShell.Commands.GetVMSnapshot");
  }
  // Matched by checkpoint id or name, which is why knobFor, which matches VMs, does not serve
  // here. A knob without "checkpoint" fits any of them.
  auto failKnob = takeKnob(call.root, "remove_fails", [&](const Json& k) {
    if (!k.contains("checkpoint")) return true;
    std::string c = k.value("checkpoint", "");
    return c == found->second->value("id", "") || c == found->second->value("name", "");
  });
  if (failKnob) {
    return fail(call, "Remove-VMSnapshot", failKnob->value("message", "The operation failed."),
                "NotSpecified: (:) [Remove-VMSnapshot], VirtualizationException",
                "OperationFailed,Microsoft.HyperV.PowerShell.Commands.RemoveVMSnapshot");
  }
  // The script carries the id alone, so the name is noted here, from the copy read before the
  // removal.
  call.extras["checkpoint_name"] = found->second->value("name", "");
  removeCheckpoint(call.root, slots[0]);
  return Reply{0, "", ""};
}

Reply selftestSweep(Call& call, const std::vector<std::string>& slots) {
  const std::string& pattern = slots[1];
  const std::string prefix = "Corvane-Reference-";
  // The pattern has to be the prefix, something more, and `-*`. The prefix has 18 characters, so
  // at least 20 are needed; `Corvane-Reference-*` has 19, where one hyphen would serve both prefix
  // and ending, and is refused. It would sweep every reference checkpoint of the VM.
  if (pattern.size() < prefix.size() + 2 || pattern.rfind(prefix, 0) != 0 ||
      pattern.compare(pattern.size() - 2, 2, "-*") != 0) {
    call.unrecognised = true;
    return unrecognisedScript();
  }
  completeDueMerges(call.root, false);
  Json hv = call.root.read(kStateFile);
  std::vector<std::string> ids;
  for (const auto& vm : hv.value("vms", Json::array())) {
    // The VM name is matched as a wildcard pattern, as -VMName takes it, so one sweep can cover
    // several VMs.
    if (!psLike(vm.value("name", ""), slots[0])) continue;
    for (const auto& c : vm["checkpoints"]) {
      if (psLike(c.value("name", ""), pattern)) ids.push_back(c.value("id", ""));
    }
  }
  // Removal starts once all ids are collected. With no match the list stays empty and the call
  // still succeeds, as the script silences errors.
  for (const auto& id : ids) removeCheckpoint(call.root, id);
  call.extras["removed"] = ids;
  return Reply{0, "", ""};
}

// The table of recognised scripts. Handlers read slots by position, so the order of the `<name>`
// slots in a text and the indexes in its handler have to change together.
std::vector<ScriptHandler> hvScripts() {
  using namespace scripts;
  std::vector<ScriptHandler> out;
  out.push_back({PsTemplate("feature-installed", kFeatureInstalled), featureInstalled});
  out.push_back({PsTemplate("optional-feature", kOptionalFeature), optionalFeature});
  out.push_back({PsTemplate("list-vms", kListVms), listVms});
  out.push_back({PsTemplate("describe-vm", kDescribeVm), describeVm});
  out.push_back({PsTemplate("vm-disks", kVmDisks), vmDisks});
  out.push_back({PsTemplate("get-vhd", kGetVhd), getVhd});
  // Both listings end in the same tail and share one handler; they differ only in which VMs the
  // predicate lets through.
  out.push_back({PsTemplate("list-checkpoints-all", std::string(kSelectAllSnapshots) + kListingTail),
                 [](Call& call, const std::vector<std::string>&) {
                   return listCheckpoints(call, [](const Json&) { return true; });
                 }});
  out.push_back({PsTemplate("list-checkpoints-vm", std::string(kSelectVmSnapshots) + kListingTail),
                 [](Call& call, const std::vector<std::string>& slots) {
                   std::string name = slots[0];
                   // The script compares with -eq, so the name is matched as a whole and wildcards
                   // in it have no effect, unlike in selftestSweep.
                   return listCheckpoints(call, [name](const Json& vm) { return psEquals(vm.value("name", ""), name); });
                 }});
  out.push_back({PsTemplate("checkpoint-vm", kCheckpointVm), checkpointVmScript});
  out.push_back({PsTemplate("remove-checkpoint", kRemoveSnapshot), removeSnapshot});
  out.push_back({PsTemplate("selftest-sweep", kSelftestSweep), selftestSweep});
  return out;
}

}  // namespace

// The one function here that other files can link to. hv_family.cpp declares it by hand, so the
// signature has to be kept the same in both places.
std::vector<ScriptHandler> hvScriptHandlers() { return hvScripts(); }

}  // namespace winsim::hv
