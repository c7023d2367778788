// hvsim answering the product's scripts: Windows PowerShell 5.1 output,
// selection and quoting, checkpoints as differencing files and their merges.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "hvsim/hv_disks.h"
#include "hvsim/hv_family.h"
#include "hvsim/testing/hv_sim_host.h"
#include "winhost/ps_quote.h"

namespace winsim {
namespace {

namespace s = hv::scripts;

// Swaps the quoted marker '<slot>' for the value as psQuote writes it. The length is the slot name
// plus four, for two quotes and two angle brackets: "vm" gives '<vm>', six characters. With a slot
// the template lacks, find returns npos and replace throws std::out_of_range, so a misspelt slot
// stops the test. One call fills the first occurrence, hence the nested calls for templates with
// two slots.
std::string withSlot(std::string text, const std::string& slot, const std::string& value) {
  auto at = text.find("'<" + slot + ">'");
  return text.replace(at, slot.size() + 4, corvane::psQuote(value));
}

Json parse(const std::string& out) { return Json::parse(out); }

class HvSim : public HvSimHost {
 protected:
  // Brings the three output shapes to one array, so callers can use size() and indexes: no output
  // becomes an empty array, a lone object an array of one, and an array stays as it is.
  Json listCheckpoints(const std::optional<std::string>& vm = std::nullopt) {
    std::string script = vm ? withSlot(s::kSelectVmSnapshots, "vm", *vm) : std::string(s::kSelectAllSnapshots);
    auto r = runPowerShell(script + s::kListingTail);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (r.out.empty()) return Json::array();
    Json j = parse(r.out);
    return j.is_array() ? j : Json::array({j});
  }
  // Returns the id the script prints, which removeByScript takes to name the checkpoint.
  std::string checkpointByScript(const std::string& vmId, const std::string& name) {
    auto r = runPowerShell(withSlot(withSlot(s::kCheckpointVm, "id", vmId), "name", name));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return parse(r.out)["id"].get<std::string>();
  }
  // Hands back the exit code unchecked, because callers expect 0 for a known id and 1 for one
  // already removed.
  int removeByScript(const std::string& id) { return runPowerShell(withSlot(s::kRemoveSnapshot, "id", id)).exitCode; }
};

TEST_F(HvSim, FeatureProbesFollowSkuAndElevation) {
  EXPECT_EQ(runPowerShell(s::kFeatureInstalled).out, "True\r\n");
  EXPECT_EQ(runPowerShell(s::kOptionalFeature).out, "Enabled\r\n");
  // The two probes above rely on the fixture's default host, so they have to run before this
  // change.
  updateHost([](Json& h) {
    h["sku"] = "client";
    h["elevated"] = false;
  });
  auto r = runPowerShell(s::kFeatureInstalled);
  EXPECT_EQ(r.exitCode, 1);
  // rfind with position 0 matches at the start alone, so this tests a prefix.
  EXPECT_EQ(r.err.rfind("Get-WindowsFeature : The term 'Get-WindowsFeature' is not recognized", 0), 0u);
  r = runPowerShell(s::kOptionalFeature);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("The requested operation requires elevation."), std::string::npos);
  EXPECT_NE(r.err.find("\r\nAt line:1 char:1\r\n"), std::string::npos);
}

TEST_F(HvSim, GetVmWritesNothingOneObjectOrAnArray) {
  auto r = runPowerShell(s::kListVms);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  std::string web = addVm("web", {.state = 2, .memoryMb = 4096});
  r = runPowerShell(s::kListVms);
  // The layout is compared byte for byte: four-space indent, two spaces after each colon and CRLF
  // line ends, as ConvertTo-Json writes in Windows PowerShell 5.1. The four backslashes here are
  // two in the JSON and one in the path.
  EXPECT_EQ(r.out, "{\r\n    \"Id\":  \"" + web +
                       "\",\r\n    \"Name\":  \"web\",\r\n    \"State\":  2,\r\n    \"Generation\":  2,\r\n"
                       "    \"MemoryMB\":  4096,\r\n    \"ProcessorCount\":  2,\r\n    \"Path\":  \"D:\\\\VMs\\\\web\"\r\n}\r\n");
  addVm("db");
  Json all = parse(runPowerShell(s::kListVms).out);
  ASSERT_TRUE(all.is_array());
  // State 3 is Off, the state addVm gives when the spec names none; the knob below turns the same
  // values into text.
  EXPECT_EQ(all[1]["State"], 3);
  EXPECT_EQ(all[1]["MemoryMB"], 0);  // an Off VM has no memory assigned
  setKnob("vm_state_text");
  all = parse(runPowerShell(s::kListVms).out);
  EXPECT_EQ(all[0]["State"], "Running");
  EXPECT_EQ(all[1]["State"], "Off");
}

TEST_F(HvSim, DiskQueryReadsOneVmByIdWithLengthsAndParents) {
  hv::VmSpec spec;
  // The first disk is 196608 bytes long. The second is attached to the VM but has no file, so the
  // query has to report length 0 for it and still succeed.
  spec.disks = {hv::DiskSpec{.fileName = "os.vhdx", .bytes = 3 * 65536},
                hv::DiskSpec{.fileName = "gone.vhdx", .controllerType = "IDE", .controllerLocation = 1,
                             .createFile = false}};
  std::string a = addVm("web", spec);
  std::string b = addVm("web");  // Hyper-V allows two VMs of one name
  Json disks = parse(runPowerShell(withSlot(s::kVmDisks, "id", a)).out);
  ASSERT_TRUE(disks.is_array());
  EXPECT_EQ(disks[0]["Path"], "D:\\VMs\\web\\os.vhdx");
  EXPECT_EQ(disks[0]["SizeBytes"], 3 * 65536);
  EXPECT_EQ(disks[0]["ParentPath"], "");
  EXPECT_EQ(disks[1]["SizeBytes"], 0);
  EXPECT_EQ(disks[1]["ControllerType"], "IDE");
  EXPECT_EQ(disks[1]["ControllerLocation"], 1);
  // The checkpoint moves the drive of b to a new differencing file whose parent is disk0.vhdx.
  // Both VMs keep their files in D:\VMs\web, so finding only disk0 shows that the selection went
  // by id and not by name.
  checkpoint(b, "user-checkpoint");
  Json one = parse(runPowerShell(withSlot(s::kVmDisks, "id", b)).out);
  // One drive gives a bare object, where the two drives above gave an array.
  ASSERT_TRUE(one.is_object());
  EXPECT_EQ(one["ParentPath"], "D:\\VMs\\web\\disk0.vhdx");
  EXPECT_NE(one["Path"].get<std::string>().find("\\disk0_"), std::string::npos);
  auto r = runPowerShell(withSlot(s::kVmDisks, "id", "00000000-0000-0000-0000-000000000000"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("Get-VM : Hyper-V was unable to find a virtual machine with id", 0), 0u);
  r = runPowerShell(withSlot(s::kDescribeVm, "id", a));
  EXPECT_EQ(r.out, "{\"Id\":\"" + a + "\",\"Name\":\"web\",\"State\":3}\r\n");
}

TEST_F(HvSim, GetVhdDescribesBaseAndDifferencingDisks) {
  std::string id = addVm("web", {.disks = {hv::DiskSpec{.bytes = 4 * 65536}}});
  checkpoint(id, "c1");
  // Since the checkpoint, the drive names the differencing file, so its path is read from the
  // simulator's state.
  std::string leaf = vm(id)["drives"][0]["path"];
  Json base = parse(runPowerShell(withSlot(s::kGetVhd, "path", "D:\\VMs\\web\\disk0.vhdx")).out);
  EXPECT_EQ(base["VhdType"], 3);
  EXPECT_EQ(base["VhdFormat"], 3);
  EXPECT_EQ(base["Size"], 4 * 65536);
  EXPECT_EQ(base["ParentPath"], "");
  // The VM's drive points at the leaf, so the base reports false here and the leaf true below.
  EXPECT_EQ(base["Attached"], false);
  EXPECT_TRUE(base["NumberOfSnapshots"].is_null());
  Json diff = parse(runPowerShell(withSlot(s::kGetVhd, "path", leaf)).out);
  EXPECT_EQ(diff["VhdType"], 4);
  EXPECT_EQ(diff["ParentPath"], "D:\\VMs\\web\\disk0.vhdx");
  // A differencing disk reports the size of its base, 262144 bytes, not the length of its own
  // file.
  EXPECT_EQ(diff["Size"], 4 * 65536);
  EXPECT_EQ(diff["Attached"], true);
  // A second query has to return the same identifier, so it cannot be made up afresh for each
  // call.
  EXPECT_EQ(parse(runPowerShell(withSlot(s::kGetVhd, "path", leaf)).out)["DiskIdentifier"], diff["DiskIdentifier"]);
  EXPECT_EQ(runPowerShell(withSlot(s::kGetVhd, "path", "D:\\nope.vhdx")).exitCode, 1);
}

TEST_F(HvSim, GetVhdTakesPathsHoldingQuotesAndWildcardsLiterally) {
  // PowerShell also accepts the curly quotes U+2018 and U+2019 as single quotes, so they need the
  // same care as the ASCII one. The last two folders hold wildcard characters.
  for (const std::string folder : {"D:\\VMs\\O'Brien", "D:\\VMs\\it\u2019s", "D:\\VMs\\\u2018x\u2019",
                                   "D:\\VMs\\*", "D:\\VMs\\[a]"}) {
    hv::writeBaseDisk(mapped(folder + "\\disk.vhdx"), 65536, 3);
    auto r = runPowerShell(withSlot(s::kGetVhd, "path", folder + "\\disk.vhdx"));
    ASSERT_EQ(r.exitCode, 0) << folder << r.err;
    EXPECT_EQ(parse(r.out)["Path"], folder + "\\disk.vhdx");
    // The journal holds the value after unquoting, so a quote doubled by psQuote must be single
    // again here.
    EXPECT_EQ(journal().back()["literals"], Json::array({folder + "\\disk.vhdx"}));
  }
  // "[a]" is not a pattern here: "D:\VMs\a" holds no disk.
  EXPECT_EQ(runPowerShell(withSlot(s::kGetVhd, "path", "D:\\VMs\\a\\disk.vhdx")).exitCode, 1);
}

TEST_F(HvSim, RemovingACheckpointMergesItsFileIntoTheFileItFroze) {
  std::string id = addVm("web", {.disks = {hv::DiskSpec{.bytes = 4 * 65536, .seed = 7}}});
  fs::path base = mapped("D:\\VMs\\web\\disk0.vhdx");
  std::string c1 = checkpointByScript(id, "Corvane-Reference-1");
  std::string leaf1 = vm(id)["drives"][0]["path"];
  // Block 1 goes into the first leaf while it is the active file; the next checkpoint freezes it.
  // Block 2 goes into the second leaf, so each merge can be told by the block it brings to the
  // base.
  hv::appendBlock(mapped(leaf1), 1, hv::seededBlock(99, 1));
  std::string c2 = checkpointByScript(id, "Corvane-Reference-2");
  std::string leaf2 = vm(id)["drives"][0]["path"];
  hv::appendBlock(mapped(leaf2), 2, hv::seededBlock(99, 2));
  // The parent is stored as a Windows path, so it is compared with leaf1 itself and not with its
  // mapped path.
  EXPECT_EQ(hv::differencingParent(mapped(leaf2)), leaf1);
  Json cps = listCheckpoints();
  ASSERT_EQ(cps.size(), 2u);
  // The listing runs from the oldest checkpoint to the newest, so index 1 is the second one.
  EXPECT_EQ(cps[1]["parent"], "Corvane-Reference-1");
  EXPECT_EQ(cps[1]["parent_id"], c1);
  EXPECT_EQ(cps[0]["vm_id"], id);

  // The older checkpoint goes first: its file merges into the base and the
  // newer file now grows from the base.
  EXPECT_EQ(removeByScript(c1), 0);
  EXPECT_FALSE(fs::exists(mapped(leaf1)));
  EXPECT_EQ(hv::differencingParent(mapped(leaf2)), "D:\\VMs\\web\\disk0.vhdx");
  std::string bytes = readWholeFile(base);
  // Block n of the base starts at n * 65536, so block 1 is bytes 65536 to 131071.
  EXPECT_EQ(bytes.substr(65536, 65536), hv::seededBlock(99, 1));
  EXPECT_EQ(removeByScript(c2), 0);
  // With the last checkpoint gone, the VM is back on the base file it started with.
  EXPECT_EQ(vm(id)["drives"][0]["path"], "D:\\VMs\\web\\disk0.vhdx");
  EXPECT_EQ(readWholeFile(base).substr(2 * 65536, 65536), hv::seededBlock(99, 2));
  EXPECT_TRUE(listCheckpoints().empty());
  EXPECT_EQ(removeByScript(c2), 1);  // an unknown id fails
  int avhdx = 0;
  for (auto& e : fs::directory_iterator(base.parent_path())) avhdx += e.path().extension() == ".avhdx";
  EXPECT_EQ(avhdx, 0);
}

TEST_F(HvSim, AMergeDelayKeepsTheCheckpointListedForAWhile) {
  std::string id = addVm("web");
  std::string c1 = checkpointByScript(id, "Corvane-Reference-1");
  // The delay covers one removal and two listings. Each listCheckpoints call uses up one of them,
  // so the checkpoint shows twice and is gone at the third; an extra listing in between would
  // shift the counts.
  setKnob("merge_delay", {{"listings", 2}}, 1);
  EXPECT_EQ(removeByScript(c1), 0);
  EXPECT_EQ(listCheckpoints().size(), 1u);
  EXPECT_EQ(listCheckpoints().size(), 1u);
  EXPECT_EQ(listCheckpoints().size(), 0u);
  std::string c2 = checkpointByScript(id, "Corvane-Reference-2");
  setKnob("merge_delay", {{"ms", 1500}}, 1);  // long enough that the next listing comes first
  EXPECT_EQ(removeByScript(c2), 0);
  EXPECT_EQ(listCheckpoints().size(), 1u);
  // The timed delay has no fixed number of listings, so this polls until the checkpoint drops out.
  EXPECT_TRUE(waitFor([&] { return listCheckpoints().empty(); }));
  EXPECT_TRUE(vm(id)["checkpoints"].empty());
}

TEST_F(HvSim, SelectionByNameIsExactCaseInsensitiveAndQuotingSafe) {
  // The names hold each kind of quote, wildcards that would also match other names in the list,
  // and web, which differs from the later WEB in case alone.
  const std::vector<std::string> names = {"O'Brien", "it\u2019s", "\u2018q\u2019", "web*", "web[a]", "weba", "web"};
  std::map<std::string, std::string> ids;
  for (const auto& n : names) {
    ids[n] = addVm(n);
    checkpoint(ids[n], "Corvane-Reference-" + n);
  }
  std::string web2 = addVm("WEB");
  checkpoint(web2, "Corvane-Reference-second-web");
  for (const auto& n : names) {
    Json cps = listCheckpoints(n);
    std::set<std::string> vms;
    for (const auto& c : cps) vms.insert(c["vm_id"].get<std::string>());
    if (n == "web") {
      EXPECT_EQ(vms, (std::set<std::string>{ids["web"], web2})) << n;  // -eq ignores case, two VMs match
    } else {
      EXPECT_EQ(vms, (std::set<std::string>{ids[n]})) << n;  // no wildcard meaning, no quote escape
    }
    EXPECT_EQ(journal().back()["literals"], Json::array({n}));
  }
  // The self-test's sweep takes -VMName as a pattern: "web*" covers web, weba, web*, web[a] and WEB.
  auto r = runPowerShell(withSlot(withSlot(s::kSelftestSweep, "vm", "web*"), "pattern", "Corvane-Reference-*-*"));
  EXPECT_EQ(r.exitCode, 0);
  // Corvane-Reference-second-web fits the pattern, with "second" and "web" for its two stars.
  EXPECT_TRUE(vm(web2)["checkpoints"].empty());
  // This checkpoint is out of reach twice over: O'Brien does not match web*, and its checkpoint
  // name has no further dash after Corvane-Reference-.
  EXPECT_EQ(checkpointNames(ids["O'Brien"]).size(), 1u);
}

TEST_F(HvSim, ScriptsOutsideTheTemplatesAreUnrecognised) {
  allowUnrecognised();
  std::string id = addVm("web");
  // Near misses of the templates: free text, a valid script with a command added, a listing whose
  // first six characters become lower case, and the sweep with a pattern other than the one
  // accepted above. PowerShell ignores the case of command names, but the match against the
  // templates does not.
  for (const std::string& script : {
           std::string("Get-VM -Name 'web' | Remove-VM -Force"),
           withSlot(s::kDescribeVm, "id", id) + "; Stop-Computer",
           std::string(s::kListVms).replace(0, 6, "get-vm"),
           withSlot(withSlot(s::kSelftestSweep, "vm", "web"), "pattern", "Corvane-*"),
       }) {
    auto r = runPowerShell(script);
    EXPECT_EQ(r.exitCode, 1) << script;
    EXPECT_EQ(r.err, "unrecognised script\r\n");
    // A refused script is still journaled, marked as unrecognised.
    EXPECT_TRUE(journal().back()["unrecognised"].get<bool>());
  }
}

TEST_F(HvSim, ControlVerbsDriveTheSameState) {
  auto r = runChild(buildBinary("hvsim"), {"add-vm", "--name", "ctl", "--state", "2"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The first line of add-vm's output is the new VM's id.
  std::string id = r.out.substr(0, r.out.find('\n'));
  EXPECT_EQ(vm(id)["state"], 2);
  r = runChild(buildBinary("hvsim"), {"checkpoint", "--vm", id, "--name", "Corvane-Reference-x"});
  EXPECT_EQ(r.exitCode, 0);
  // The verbs run in processes of their own, so the fixture can see their changes only through
  // state kept under the host's root.
  EXPECT_EQ(checkpointNames(id), (std::vector<std::string>{"Corvane-Reference-x"}));
}

}  // namespace
}  // namespace winsim
