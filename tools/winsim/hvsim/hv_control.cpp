// `hvsim <verb>`: the control verbs that shape the simulated Hyper-V host,
// for tests and for a person at a shell. A wrong argument exits 2 with a
// message naming it, before anything changes.
#include "hvsim/hv_control.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>

#include "core/control_verbs.h"
#include "hvsim/hv_diskshadow.h"
#include "hvsim/hv_state.h"

namespace winsim::hv {

namespace {

// This is a printf format: the %s takes the text of the shared verbs, and a literal percent sign
// added here would have to be doubled.
const char* const kHelp =
    "usage: hvsim <verb> [options]   (in a host laid out by `winsim init`; CORVANE_HOST_ROOT names it)\n"
    "\n"
    "Verbs:\n"
    "  add-vm --name <n> [--id <guid>] [--state 2|3|6|9] [--memory-mb <n>] [--folder <Windows path>]\n"
    "         [--disk <file>:<size>[:<seed>]]... [--disk-mb <n>] [--template-seed <n>]\n"
    "                      a VM with seeded disks (sizes such as 768K, 4M, 1G; default one 1 MiB disk0.vhdx);\n"
    "                      prints its id. State 2 Running, 3 Off, 6 Saved, 9 Paused\n"
    "  list                the VMs: id, name, state, drives and checkpoints (JSON)\n"
    "  checkpoint --vm <id|name> --name <n>      Checkpoint-VM; prints the checkpoint's id\n"
    "  set-state --vm <id|name> --state 2|3|6|9\n"
    "  write-disk --vm <id|name> [--blocks <n>] [--seed <n>]\n"
    "                      writes n seeded 64 KiB blocks into the VM's current disks at once (default 4)\n"
    "  writer --vm <id|name> [--seed <n>] [--interval-ms <n>]\n"
    "                      keeps writing blocks while the VM runs, until killed\n"
    "  merge-due           completes the checkpoint merges that are due\n"
    "%s"
    "\n"
    "Knobs (winsim knob NAME --params '{...}' [--times N]; \"vm\" matches a VM by id or name):\n"
    "  vm_state_text, get_vm_fails {message}, disk_query_fails {vm, message}, describe_fails {vm, message},\n"
    "  describe_waits_for {vm, path, timeout_ms}, listing_fails {message}, checkpoint_fails {vm, message},\n"
    "  remove_fails {checkpoint, message}, merge_delay {ms} or {listings}, writer_starts_vm {after_ms},\n"
    "  diskshadow_exit, diskshadow_no_id, diskshadow_expose_late {ms}, diskshadow_expose_never,\n"
    "  diskshadow_letter_taken\n";

// Raised for a wrong argument. hvControl turns it into a message and exit code 2, while other
// exceptions, such as SimError, pass through to its caller.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  // A multimap because --disk may be repeated; equal values of one key stay in the order given.
  std::multimap<std::string, std::string> values;
  std::optional<std::string> get(const std::string& k) const {
    auto it = values.find(k);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  // Refuses an empty value as well as a missing option, whereas get hands an empty value on.
  std::string need(const std::string& k) const {
    auto v = get(k);
    if (!v || v->empty()) throw Refusal(k + " is missing");
    return *v;
  }
};

// args[0] is the verb, so option and value pairs start at index 1. The word after an option is its
// value even when it begins with dashes: "--name --id" sets the name to "--id".
Options parse(const std::vector<std::string>& args, const std::vector<std::string>& known) {
  Options o;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (std::find(known.begin(), known.end(), args[i]) == known.end()) throw Refusal("unknown argument " + args[i]);
    if (i + 1 >= args.size()) throw Refusal(args[i] + " needs a value");
    o.values.emplace(args[i], args[i + 1]);
  }
  return o;
}

// The limit is inclusive, and callers that narrow the result to int pass one that fits.
std::uint64_t count(const std::string& option, const std::string& text, std::uint64_t max) {
  auto n = parseCount(text);
  if (!n || *n > max) throw Refusal(option + " must be a whole number from 0 to " + std::to_string(max) +
                                     " (got \"" + text + "\")");
  return *n;
}

// "768K", "4M", "1G" or plain bytes.
std::uint64_t size(const std::string& option, std::string text) {
  std::uint64_t unit = 1;
  // back() must not be called on an empty string; the check below refuses that case instead.
  if (!text.empty()) {
    const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(text.back())));
    unit = last == 'K' ? 1ULL << 10 : last == 'M' ? 1ULL << 20 : last == 'G' ? 1ULL << 30 : 1;
    // Only a recognised suffix is removed, so plain bytes keep their last digit. "768K" becomes
    // 768 with unit 1024, which gives 786432 bytes.
    if (unit != 1) text.pop_back();
  }
  auto n = parseCount(text);
  if (!n || *n == 0 || *n * unit > (16ULL << 30)) {
    throw Refusal(option + " needs a size above 0 and up to 16G, such as 768K or 4M (got \"" + text + "\")");
  }
  return *n * unit;
}

int state(const std::string& text) {
  // Comparing the exact text first means stoi sees one valid digit and cannot throw; "02" is
  // refused.
  if (text != "2" && text != "3" && text != "6" && text != "9") {
    throw Refusal("--state must be 2 (Running), 3 (Off), 6 (Saved) or 9 (Paused) (got \"" + text + "\")");
  }
  return std::stoi(text);
}

// The id of the VM named by id or, case-insensitively, by name.
std::string vmId(const SimRoot& root, const std::string& given) {
  const Json doc = root.read(kStateFile);
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // All ids are tried before any name, so a VM whose name equals another VM's id cannot be picked
  // in its place. Ids must match exactly.
  for (const Json& vm : doc.value("vms", Json::array())) {
    if (vm.value("id", "") == given) return given;
  }
  // When names differ just in case, the first VM in the list is taken.
  for (const Json& vm : doc.value("vms", Json::array())) {
    if (lower(vm.value("name", "")) == lower(given)) return vm.value("id", "");
  }
  throw Refusal("--vm: no VM \"" + given + "\" on this host (hvsim list shows them)");
}

// Checks the whole command line and the existing VMs before the single addVm call at the end, so a
// refusal raised here leaves the host unchanged.
int addVmVerb(const SimRoot& root, const std::vector<std::string>& args) {
  const Options o = parse(args, {"--name", "--id", "--state", "--memory-mb", "--folder", "--disk", "--disk-mb",
                                 "--template-seed"});
  VmSpec spec;
  spec.name = o.need("--name");
  spec.id = o.get("--id").value_or("");
  if (o.get("--state")) spec.state = state(*o.get("--state"));
  if (o.get("--memory-mb")) spec.memoryMb = static_cast<int>(count("--memory-mb", *o.get("--memory-mb"), 1 << 20));
  if (o.get("--folder")) spec.folder = *o.get("--folder");
  const std::uint64_t templateSeed = o.get("--template-seed") ? count("--template-seed", *o.get("--template-seed"),
                                                                      ~0ULL)
                                                              : 0;
  const Json doc = root.read(kStateFile);
  for (const Json& vm : doc.value("vms", Json::array())) {
    // Unlike the lookup in vmId, this comparison respects case.
    if (vm.value("name", "") == spec.name) throw Refusal("--name: a VM \"" + spec.name + "\" exists already");
    if (!spec.id.empty() && vm.value("id", "") == spec.id) throw Refusal("--id: " + spec.id + " is taken");
  }
  std::vector<DiskSpec> disks;
  auto [from, to] = o.values.equal_range("--disk");
  int location = 0;
  for (auto it = from; it != to; ++it) {
    const std::string& d = it->second;
    // The first colon ends the file name, which may not be empty. For "web.vhdx:768K:5" the colons
    // are at 8 and 13, so the size is the four characters from 9 and the seed is "5".
    const auto c1 = d.find(':');
    if (c1 == std::string::npos || c1 == 0) {
      throw Refusal("--disk wants <file>:<size>[:<seed>], such as web.vhdx:768K:5 (got \"" + d + "\")");
    }
    const auto c2 = d.find(':', c1 + 1);
    DiskSpec disk;
    disk.fileName = d.substr(0, c1);
    // A separator or ".." could lead to another folder, so both are refused wherever they stand in
    // the name.
    if (disk.fileName.find_first_of("\\/") != std::string::npos || disk.fileName.find("..") != std::string::npos) {
      throw Refusal("--disk: the file name \"" + disk.fileName + "\" may not hold a folder");
    }
    disk.bytes = size("--disk", d.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1));
    // Without a seed the disk's position supplies it, 1 for the first disk and 2 for the second,
    // so such disks get different seeds.
    disk.seed = c2 == std::string::npos ? static_cast<std::uint64_t>(location + 1)
                                        : count("--disk seed", d.substr(c2 + 1), ~0ULL);
    disk.templateSeed = templateSeed;
    // Locations count up from 0 in the order of the --disk options.
    disk.controllerLocation = location++;
    disks.push_back(disk);
  }
  if (o.get("--disk-mb")) {
    if (!disks.empty()) throw Refusal("--disk-mb and --disk cannot be given together");
    DiskSpec disk;
    // Adding "M" lets size apply its own unit and limits: "4" becomes "4M", 4194304 bytes. The
    // file name keeps DiskSpec's default.
    disk.bytes = size("--disk-mb", *o.get("--disk-mb") + "M");
    disk.templateSeed = templateSeed;
    disks.push_back(disk);
  }
  // With no disk option, spec.disks keeps the default that VmSpec gives it.
  if (!disks.empty()) spec.disks = disks;
  std::cout << addVm(root, spec) << "\n";
  return 0;
}

// Expects at least the verb in args; hvControl deals with an empty list first. What it returns
// becomes the exit code.
int dispatch(const SimRoot& root, const std::vector<std::string>& args) {
  const std::string& verb = args[0];
  if (verb == "add-vm") return addVmVerb(root, args);
  if (verb == "list") {
    // An empty list of known options makes parse refuse anything after the verb.
    parse(args, {});
    std::cout << root.read(kStateFile).value("vms", Json::array()).dump(2) << "\n";
    return 0;
  }
  if (verb == "checkpoint") {
    const Options o = parse(args, {"--vm", "--name"});
    // The VM is looked up before --name is checked, so an unknown VM is reported ahead of a
    // missing name.
    const std::string id = vmId(root, o.need("--vm"));
    std::cout << checkpointVm(root, id, o.need("--name")) << "\n";
    return 0;
  }
  if (verb == "set-state") {
    const Options o = parse(args, {"--vm", "--state"});
    const std::string id = vmId(root, o.need("--vm"));
    // state runs before setVmState is entered, so a wrong number changes nothing.
    setVmState(root, id, state(o.need("--state")));
    return 0;
  }
  if (verb == "write-disk") {
    const Options o = parse(args, {"--vm", "--blocks", "--seed"});
    const std::string id = vmId(root, o.need("--vm"));
    // Zero blocks is accepted, and the limit of 100000 keeps the cast to int within range.
    const int blocks = static_cast<int>(o.get("--blocks") ? count("--blocks", *o.get("--blocks"), 100000) : 4);
    const std::uint64_t seed = o.get("--seed") ? count("--seed", *o.get("--seed"), ~0ULL) : 1;
    std::cout << writeBlocks(root, id, blocks, seed) << " blocks written\n";
    return 0;
  }
  if (verb == "writer") {
    const Options o = parse(args, {"--vm", "--seed", "--interval-ms"});
    const std::string id = vmId(root, o.need("--vm"));
    // The interval defaults to 5 ms and may be at most 60000. The result of runWriter is passed on
    // as the exit code.
    return runWriter(root, id, o.get("--seed") ? count("--seed", *o.get("--seed"), ~0ULL) : 1,
                     static_cast<int>(o.get("--interval-ms") ? count("--interval-ms", *o.get("--interval-ms"), 60000)
                                                             : 5));
  }
  if (verb == "merge-due") {
    parse(args, {});
    completeDueMerges(root, false);
    return 0;
  }
  throw Refusal("unknown verb \"" + verb + "\" (hvsim --help lists them)");
}

}  // namespace

// Tries help first, then the shared verbs, then this tool's own. A shared verb therefore wins over
// one of the same name in dispatch.
int hvControl(const SimRoot& root, const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    // Help that was asked for goes to stdout with code 0; a call without arguments is an error, so
    // it goes to stderr with code 2.
    std::fprintf(args.empty() ? stderr : stdout, kHelp, sharedVerbsHelp());
    return args.empty() ? 2 : 0;
  }
  // An empty result means the verb is not a shared one. This call stands outside the try, so a
  // Refusal is caught from dispatch alone.
  if (auto shared = runSharedVerb(root, args, "hvsim", std::cout, std::cerr)) return *shared;
  try {
    return dispatch(root, args);
  } catch (const Refusal& e) {
    std::cerr << "hvsim " << args[0] << ": " << e.what() << "\n";
    return 2;
  }
}

}  // namespace winsim::hv
