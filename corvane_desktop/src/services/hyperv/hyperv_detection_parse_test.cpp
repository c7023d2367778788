// Detection against scripted tool answers: the probe order and lines, the
// Get-VM and disk parsers, and failures that must not raise.
#include <gtest/gtest.h>

#include <sstream>

#include "services/host/scripted_process_runner.h"
#include "services/hyperv/hyperv_detection_service.h"
#include "winhost/windows_tools.h"

namespace corvane {
namespace {

// Matches a PowerShell call by a fragment of its script, so a test need not spell out the whole
// text.
ProcessMatcher ps(const std::string& text) { return toolCall("powershell.exe", text); }

// Gives each test a service that talks to scripted answers and logs into a string. fake and diag
// must stay declared above service, because members are initialised in declaration order and
// service is built from both.
class DetectionParse : public ::testing::Test {
 protected:
  ScriptedProcessRunner fake;
  std::ostringstream diag;
  HypervDetectionService service{fake, diag};

  // Answers the listing script, the first call enumerateVMs makes.
  void answerVms(const std::string& out) {
    fake.answer(ps("Get-VM | Select-Object Id, Name"), ProcessResult::exited(0, out));
  }
  // The fragment holds no VM id, so this one answer serves the disk query of each VM in the list.
  void answerDisks(const std::string& out, int exitCode = 0, const std::string& err = "") {
    fake.answer(ps("Select-Object -ExpandProperty HardDrives"), ProcessResult::exited(exitCode, out, err));
  }
};

// One VM comes as a bare object and several as an array; blank output, null and [] all mean no
// VMs.
TEST_F(DetectionParse, GetVmOutputAsObjectArrayEmptyOrNull) {
  struct Case {
    std::string out;
    std::vector<std::string> names;
  } cases[] = {
      {R"({"Id":"a","Name":"web","State":2,"Generation":2,"MemoryMB":2048,"ProcessorCount":2,"Path":"D:\\VMs"})", {"web"}},
      {R"([{"Id":"a","Name":"web","State":2},{"Id":"b","Name":"db","State":3}])", {"web", "db"}},
      {"", {}},
      {"\r\n", {}},
      {"null\r\n", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) {
    // A fresh runner and service for each case keep one case's answers from serving the next.
    ScriptedProcessRunner f;
    std::ostringstream d;
    HypervDetectionService s(f, d);
    f.answer(ps("Get-VM | Select-Object Id, Name"), ProcessResult::exited(0, c.out));
    // Empty disk output is no failure, so the names compared below depend on the list parser
    // alone.
    f.answer(ps("HardDrives"), ProcessResult::exited(0, ""));
    std::vector<std::string> names;
    for (const auto& vm : s.enumerateVMs()) names.push_back(vm.name);
    EXPECT_EQ(names, c.names) << c.out;
  }
}

// Numbers go through stateTextOf and text is taken as it is. 4 has no name there and keeps its
// number, while a missing state and a boolean both become plain "Unknown" without costing the VM
// its place in the list.
TEST_F(DetectionParse, StatesNumbersAndTexts) {
  answerVms(R"([{"Id":"1","Name":"a","State":2},{"Id":"2","Name":"b","State":3},{"Id":"3","Name":"c","State":4},
               {"Id":"4","Name":"d","State":13},{"Id":"5","Name":"e","State":"Running"},{"Id":"6","Name":"f"},
               {"Id":"7","Name":"g","State":true}])");
  answerDisks("");
  auto vms = service.enumerateVMs();
  ASSERT_EQ(vms.size(), 7u);
  std::vector<std::string> states;
  for (const auto& vm : vms) states.push_back(vm.state);
  EXPECT_EQ(states, (std::vector<std::string>{"Running", "Off", "Unknown (4)", "FastSaved", "Running", "Unknown", "Unknown"}));
  EXPECT_TRUE(vms[0].isRunning());
  EXPECT_TRUE(vms[4].isRunning());
  // FastSaved is a named state, yet it counts neither as running nor as a known power state.
  EXPECT_FALSE(vms[3].isRunning());
  EXPECT_EQ(powerStateOf(vms[3].state), HypervPowerState::unknown);
  // Spaces around the text do not matter to powerStateOf.
  EXPECT_EQ(powerStateOf(" Saved "), HypervPowerState::saved);
  // VM "f" has just an id and a name, so these are the defaults parseVmList fills in.
  EXPECT_EQ(vms[5].generation, 2);
  EXPECT_EQ(vms[5].memoryMb, 0);
}

TEST_F(DetectionParse, DisksAreReadByIdWithParentsAndEscapedPaths) {
  answerVms(R"({"Id":"6f1c","Name":"web","State":3})");
  answerDisks(R"([{"Path":"D:\\VMs\\O\u0027Brien\\os.vhdx","SizeBytes":1048576,"MaxSizeBytes":1048576.7,)"
              R"("ControllerType":"SCSI","ControllerNumber":0,"ControllerLocation":1,"ParentPath":""},)"
              R"({"Path":"D:/VMs/web/data_6A2B.avhdx","SizeBytes":0,"ControllerNumber":1,"ControllerLocation":0,)"
              R"("ParentPath":"D:\\VMs\\web\\data.vhdx"}])");
  auto vms = service.enumerateVMs();
  ASSERT_EQ(vms.size(), 1u);
  ASSERT_EQ(vms[0].disks.size(), 2u);
  const auto& d0 = vms[0].disks[0];
  EXPECT_EQ(d0.path, "D:\\VMs\\O'Brien\\os.vhdx");
  EXPECT_EQ(d0.fileName(), "os.vhdx");
  EXPECT_EQ(d0.maxSizeBytes, 1048576);
  EXPECT_FALSE(d0.isDifferencing());
  const auto& d1 = vms[0].disks[1];
  EXPECT_EQ(d1.fileName(), "data_6A2B.avhdx");
  // The second disk names no ControllerType, so this is the parser's default.
  EXPECT_EQ(d1.controllerType, "SCSI");
  EXPECT_TRUE(d1.isDifferencing());
  // The sum over both disks: 1048576 + 0.
  EXPECT_EQ(vms[0].totalDiskBytes(), 1048576);
  auto calls = fake.calls();
  // One call for the list and one for the disks of the single VM. The script is the fourth
  // argument, and it must ask by id, not by name.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].args[3].find("Get-VM -Id '6f1c' |"), std::string::npos);
  EXPECT_NE(diag.str().find("Hyper-V disks(web): found 2\n"), std::string::npos);
}

// One bad record discards the good ones too: the error leaves parseVmList and is caught in
// enumerateVMs. The cases are a number given as text, a fraction where an integer is due (2.5 is
// refused, not cut to 2), an element that is no object, a Path that is not text, and output that
// is not JSON.
TEST_F(DetectionParse, MalformedRecordsEmptyTheWholeEnumeration) {
  for (std::string out : {R"([{"Id":"1","Name":"a","Generation":"2"}])", R"([{"Id":"1","Name":"a","Generation":2.5}])",
                          R"([{"Id":"1","Name":"a"},7])", R"({"Id":"1","Name":"a","Path":3})", "not json"}) {
    ScriptedProcessRunner f;
    std::ostringstream d;
    HypervDetectionService s(f, d);
    f.answer(ps("Get-VM | Select-Object Id, Name"), ProcessResult::exited(0, out));
    f.answer(ps("HardDrives"), ProcessResult::exited(0, ""));
    EXPECT_TRUE(s.enumerateVMs().empty()) << out;
    // rfind from position 0 tests for a prefix; what follows it is the wording of the particular
    // error.
    EXPECT_EQ(d.str().rfind("HypervDetection: enumeration failed: ", 0), 0u) << d.str();
  }
}

// Any name Hyper-V allows is listed, in Get-VM's order; only an empty one is
// left out (a VM must be named to be chosen).
TEST_F(DetectionParse, EveryNamedVmIsListedWhateverItsName) {
  // The raw strings need the j delimiter because "db (1)" contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  answerVms(R"j([{"Id":"1","Name":"web'01"},{"Id":"2","Name":"café"},{"Id":"3","Name":""},{"Id":"4","Name":"db (1)"},)j"
            R"j({"Id":"5","Name":"Test VM Ünïcode"},{"Id":"6","Name":"a [b] * $c; \"d\""}])j");
  answerDisks("");
  auto vms = service.enumerateVMs();
  std::vector<std::string> names;
  for (const auto& vm : vms) names.push_back(vm.name);
  EXPECT_EQ(names, (std::vector<std::string>{"web'01", "café", "db (1)", "Test VM Ünïcode", "a [b] * $c; \"d\""}));
  EXPECT_EQ(diag.str().find("skipping VM"), std::string::npos) << diag.str();
}

TEST_F(DetectionParse, AFailingDiskQueryLeavesTheVmWithoutDisks) {
  answerVms(R"([{"Id":"1","Name":"a"},{"Id":"2","Name":"b"},{"Id":"3","Name":"c"}])");
  // These answers match by VM id, so each VM gets its own outcome: a failed script, broken JSON,
  // and a null that counts as no disks. Each leaves a different log line.
  fake.answer(ps("Get-VM -Id '1'"), ProcessResult::exited(1, "", "Get-VM : boom\r\nAt line:1 char:1\r\n"));
  fake.answer(ps("Get-VM -Id '2'"), ProcessResult::exited(0, "{broken"));
  fake.answer(ps("Get-VM -Id '3'"), ProcessResult::exited(0, "null"));
  auto vms = service.enumerateVMs();
  ASSERT_EQ(vms.size(), 3u);
  for (const auto& vm : vms) EXPECT_TRUE(vm.disks.empty());
  // truncateForLog drops each carriage return and turns each line feed into a space, hence the
  // space before the closing quote.
  EXPECT_NE(diag.str().find("Hyper-V disks(a): exit=1 stderr=\"Get-VM : boom At line:1 char:1 \"\n"), std::string::npos);
  EXPECT_NE(diag.str().find("HypervDetection: disk query failed for b: "), std::string::npos);
  EXPECT_NE(diag.str().find("Hyper-V disks(c): empty stdout — Get-VM may be returning no HardDrives entries. stderr=\"\"\n"),
            std::string::npos);
}

TEST_F(DetectionParse, GetVmFailureAndStartFailureGiveNoVms) {
  // The last argument lets this answer serve one call; the second enumeration then meets the
  // broader "Get-VM" answer below, which fails to start.
  fake.answer(ps("Get-VM | Select-Object Id, Name"), ProcessResult::exited(1, "", "Get-VM : denied"), 1);
  EXPECT_TRUE(service.enumerateVMs().empty());
  EXPECT_EQ(diag.str(), "HypervDetection: Get-VM failed: Get-VM : denied\n");
  fake.answer(ps("Get-VM"), ProcessResult::notStarted("no powershell"));
  EXPECT_TRUE(service.enumerateVMs().empty());
  EXPECT_NE(diag.str().find("HypervDetection: enumeration failed: no powershell"), std::string::npos);
}

TEST_F(DetectionParse, ProbesRunInOrderUntilOneIsPositive) {
  fake.answer(programIs(windows_tools::kSc), ProcessResult::exited(0, "\r\nSERVICE_NAME: vmms\r\n"));
  EXPECT_TRUE(service.isHypervInstalled());
  EXPECT_EQ(fake.calls().size(), 1u);  // no PowerShell at all
  EXPECT_EQ(diag.str(), "Hyper-V detected via vmms service\n");

  // A second service for which all four probes are negative, each in its own way. A tool that does
  // not start is logged as "threw" and the next probe still runs.
  ScriptedProcessRunner f;
  std::ostringstream d;
  HypervDetectionService s(f, d);
  f.answer(programIs(windows_tools::kSc), ProcessResult::exited(36, "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n"));
  f.answer(programIs(windows_tools::kReg), ProcessResult::notStarted("reg.exe missing"));
  f.answer(ps("Get-WindowsFeature"), ProcessResult::exited(1, "", "not recognized"));
  f.answer(ps("Get-WindowsOptionalFeature"), ProcessResult::exited(0, "Disabled\r\n"));
  EXPECT_FALSE(s.isHypervInstalled());
  // Comparing the whole log fixes both order and wording. The sc line ends in a space because its
  // output is not trimmed first, while "Disabled" is trimmed before it is logged.
  EXPECT_EQ(d.str(),
            "Hyper-V vmms check: exit=36 stdout=\"[SC] EnumQueryServicesStatus:OpenService FAILED 1060: \"\n"
            "Hyper-V registry check threw: reg.exe missing\n"
            "Hyper-V Get-WindowsFeature: exit=1 stdout=\"\"\n"
            "Hyper-V Get-WindowsOptionalFeature: exit=0 stdout=\"Disabled\"\n"
            "Hyper-V: ALL detection methods returned negative\n");
  // Taken before detect below, which runs the four probes again and would add to the calls.
  auto calls = f.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].args,
            (std::vector<std::string>{"query", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Virtualization"}));
  EXPECT_EQ(calls[2].args[0], "-NoProfile");
  EXPECT_EQ(s.detect(), HypervStatus::notDetected);
}

TEST_F(DetectionParse, ElevationIsTrueOnlyForTrue) {
  // The three answers serve one call each, in this order. The first has exit code 1 and still
  // counts as elevated, because isElevated goes by the printed text, in any case and with spaces
  // around it.
  fake.answer(ps("IsInRole"), ProcessResult::exited(1, " TRUE \r\n"), 1);
  fake.answer(ps("IsInRole"), ProcessResult::exited(0, "False\r\n"), 1);
  fake.answer(ps("IsInRole"), ProcessResult::notStarted("x"), 1);
  EXPECT_TRUE(service.isElevated());
  EXPECT_FALSE(service.isElevated());
  EXPECT_FALSE(service.isElevated());
}

TEST(HypervTypes, FileNameAndLogTruncation) {
  EXPECT_EQ((HypervDiskInfo{.path = "D:\\VMs\\web\\disk0.vhdx"}).fileName(), "disk0.vhdx");
  EXPECT_EQ((HypervDiskInfo{.path = "D:/VMs/web/disk0.vhdx"}).fileName(), "disk0.vhdx");
  std::string long200(200, 'x');
  EXPECT_EQ(HypervDetectionService::truncateForLog(long200), std::string(120, 'x') + "...");
  // A CR LF pair becomes one space, not two.
  EXPECT_EQ(HypervDetectionService::truncateForLog("a\r\nb"), "a b");
  // 119 x and two é are 121 characters in 123 bytes. The cut falls at byte 121, before the second
  // é, so the first stays whole.
  EXPECT_EQ(HypervDetectionService::truncateForLog(std::string(119, 'x') + "éé"), std::string(119, 'x') + "é...");
}

}  // namespace
}  // namespace corvane
