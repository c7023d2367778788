// The shared core as a stand-in program runs it: the answers every program
// gives alike, hand-on between family programs, the journal and knobs.
#include "testing/sim_host.h"

#include <gtest/gtest.h>

#include "winhost/ps_quote.h"
#include "winhost/windows_tools.h"

namespace winsim {
namespace {

namespace wt = corvane::windows_tools;

// winsim_stub_a plays the real tools and the bare name stubtool, while winsim_stub_b is listed
// with none of its own. A script that winsim_stub_a does not know therefore reaches winsim_stub_b
// through the hand-on, which depends on the order of this list.
class StubHost : public SimHost {
 protected:
  std::vector<Program> programs() const override {
    return {{buildBinary("winsim_stub_a"), {wt::kPowerShell, wt::kSc, wt::kReg, wt::kWhere}, {"stubtool"}},
            {buildBinary("winsim_stub_b"), {}, {}}};
  }
};

TEST_F(StubHost, ScQueryAnswersFromHostJson) {
  // The entry gives no state, yet the query below must report RUNNING, so a service without a
  // state counts as running.
  updateHost([](Json& h) { h["services"]["vmms"] = {{"display_name", "Hyper-V Virtual Machine Management"}}; });
  auto r = runChild(wt::kSc, {"query", "vmms"});
  ASSERT_TRUE(r.started()) << *r.startError;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("\r\nSERVICE_NAME: vmms\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("STATE              : 4  RUNNING"), std::string::npos);
  r = runChild(wt::kSc, {"query", "nosuch"});
  // 1060 is 4 * 256 + 36, so the child's exit status arrives as 36.
  EXPECT_EQ(r.exitCode, 1060 & 0xFF);  // POSIX keeps the low 8 bits of Windows' 1060
  // rfind with position 0 can match only at the start, which makes this a prefix check: nothing
  // may be printed before the error.
  EXPECT_EQ(r.out.rfind("[SC] EnumQueryServicesStatus:OpenService FAILED 1060:", 0), 0u);
  r = runChild(wt::kSc, {"query", "state=", "all", "type=", "service"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("DISPLAY_NAME: Hyper-V Virtual Machine Management\r\n"), std::string::npos);
}

TEST_F(StubHost, RegQueryFindsTheKeyInAnyCaseAsOneArgument) {
  // The key holds a space ("Windows NT") and travels as one argv element, so it must not be split
  // on the way.
  const std::string key = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Virtualization";
  auto r = runChild(wt::kReg, {"query", key});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "ERROR: The system was unable to find the specified registry key or value.\r\n");
  // Each runChild starts a new process, so a change to host.json made here is seen by the next
  // query without any restart step.
  updateHost([&](Json& h) { h["registry"][key] = {{"Version", "10.0"}}; });
  r = runChild(wt::kReg, {"query", "hklm\\software\\microsoft\\windows nt\\currentversion\\virtualization"});
  EXPECT_EQ(r.exitCode, 0);
  // The answer spells the key as host.json stores it, with HKLM written out, and not in the lower
  // case of the question.
  EXPECT_NE(r.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Virtualization\r\n"),
            std::string::npos);
  ASSERT_EQ(journalOf("reg query").size(), 2u);
  // The journal keeps the argument as it was typed. Index 1 is the second query, because the
  // failed first one is journalled too.
  EXPECT_EQ(journalOf("reg query")[1]["literals"][0], "hklm\\software\\microsoft\\windows nt\\currentversion\\virtualization");
}

TEST_F(StubHost, WhereSearchesTheSimulatedPathWithPathext) {
  // Any stub will do as the link's target, since where answers with the path it finds and does not
  // run the tool. The search below omits ".exe", so the extension has to be supplied by the
  // lookup.
  linkTool(buildBinary("winsim_stub_a"), "C:\\Windows\\System32\\wbadmin.exe");
  auto r = runChild(wt::kWhere, {"wbadmin"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "C:\\Windows\\System32\\wbadmin.exe\r\n");
  removeTool("C:\\Windows\\System32\\wbadmin.exe");
  r = runChild(wt::kWhere, {"wbadmin"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "INFO: Could not find files for the given pattern(s).\r\n");
}

TEST_F(StubHost, AdministratorTestAndGetVolumeReadHostJson) {
  const std::string admin =
      "([Security.Principal.WindowsPrincipal][Security.Principal.WindowsIdentity]::GetCurrent()).IsInRole("
      "[Security.Principal.WindowsBuiltInRole]'Administrator')";
  EXPECT_EQ(runPowerShell(admin).out, "True\r\n");
  // The default host is elevated, as the first answer shows. Only this flag changes between two
  // runs of the same script.
  updateHost([](Json& h) { h["elevated"] = false; });
  EXPECT_EQ(runPowerShell(admin).out, "False\r\n");

  const std::string vol =
      "Get-Volume | Where-Object {$_.DriveLetter} | Select-Object DriveLetter, FileSystemLabel, Size, SizeRemaining | "
      "ConvertTo-Json -Compress";
  auto r = runPowerShell(vol);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.substr(0, 2), "[{");
  // With one volume left, ConvertTo-Json writes a bare object instead of the "[{" array seen
  // above, a difference that callers have to handle. The sizes are 200 GiB and 120 GiB in bytes.
  updateHost([](Json& h) { h["volumes"].erase(1); });
  r = runPowerShell(vol);
  EXPECT_EQ(r.out, "{\"DriveLetter\":\"C\",\"FileSystemLabel\":\"System\",\"Size\":214748364800,\"SizeRemaining\":"
                   "128849018880}\r\n");
  // With no volume, nothing enters the pipeline and the output is empty, not "[]".
  updateHost([](Json& h) { h["volumes"] = Json::array(); });
  EXPECT_EQ(runPowerShell(vol).out, "");
  // The form with two more columns must be recognised as well. The volume list is still empty
  // here, so only the exit code is checked.
  r = runPowerShell("Get-Volume | Where-Object {$_.DriveLetter} | Select-Object DriveLetter, FileSystemLabel, Size, "
                    "SizeRemaining, FileSystemType, DriveType | ConvertTo-Json -Compress");
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(StubHost, ACallTheFirstProgramDoesNotKnowIsHandedOnToTheNext) {
  auto r = runPowerShell("Write-Host " + corvane::psQuote("hi"));
  EXPECT_EQ(r.exitCode, 0);
  // The "B:" prefix shows which program answered.
  EXPECT_EQ(r.out, "B:hi\r\n");
  auto lines = journalOf("write-host");
  // One line for the whole call: winsim_stub_a leaves no entry of its own when it hands a call on.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["program"], "winsim_stub_b");
  EXPECT_EQ(lines[0]["tool"], "powershell");
  EXPECT_EQ(lines[0]["stdin"], "null");
  // Bare names in bin/ reach the program too.
  r = runChild("stubtool", {"ping"});
  ASSERT_TRUE(r.started()) << *r.startError;
  EXPECT_EQ(r.out, "pong\r\n");
}

TEST_F(StubHost, QuotedValuesComeBackDecodedAndAreJournalled) {
  // PowerShell also takes the curly quotes U+2018 to U+201B as single quotes, so they must be
  // escaped like the plain one. The other values cover wildcards, text that would run as a second
  // command if the quoting broke, and the empty string.
  for (std::string v : {"O'Brien", "a\u2018b\u2019c", "\u201A\u201B", "[a]*?", "'; Stop-Computer; '", ""}) {
    auto r = runPowerShell("Write-Output " + corvane::psQuote(v) + " -NoEnumerate:'fixed'");
    EXPECT_EQ(r.out, "A:" + v + "\r\n") << v;
    EXPECT_EQ(journal().back()["literals"], Json::array({v}));
  }
}

TEST_F(StubHost, UnknownCallsAreJournalledAsUnrecognisedByTheLastProgram) {
  // Without this, TearDown would fail the test for the very entries it provokes.
  allowUnrecognised();
  // 'other' differs from the constant 'fixed' in winsim_stub_a's template, so neither stub
  // matches.
  auto r = runPowerShell("Write-Output 'x' -NoEnumerate:'other'");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "unrecognised script\r\n");
  // The script text itself fits the write-host template of winsim_stub_b, yet the call is refused,
  // so the form of the arguments around a script counts too.
  r = runChild(wt::kPowerShell, {"-Command", "Write-Host 'x'"});
  EXPECT_EQ(r.exitCode, 1);
  r = runChild(wt::kReg, {"add", "HKLM\\X"});
  EXPECT_EQ(r.exitCode, 1);
  auto lines = journal();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) {
    EXPECT_TRUE(l["unrecognised"].get<bool>());
    EXPECT_EQ(l["program"], "winsim_stub_b");
  }
}

TEST_F(StubHost, JournalKeepsSecretsOnlyAsDigests) {
  auto r = runChild(wt::kSc, {"query", "vmms"}, {{"SQLCMDPASSWORD", "p@ss"}});
  auto line = journal().back();
  EXPECT_EQ(line["secret_env"]["SQLCMDPASSWORD"],
            "sha256:" + sha256Hex("p@ss"));
  // The whole line is searched, so the password may not turn up in some other field either.
  EXPECT_EQ(line.dump().find("p@ss"), std::string::npos);
  EXPECT_NE(std::find(line["env_keys"].begin(), line["env_keys"].end(), "CORVANE_HOST_ROOT"), line["env_keys"].end());
}

TEST_F(StubHost, DeletingALinkMakesTheToolMissing) {
  removeTool(wt::kSc);
  // A missing tool shows as a failure to start, not as an exit code.
  EXPECT_FALSE(runChild(wt::kSc, {"query", "vmms"}).started());
}

TEST_F(StubHost, FolderVariablesPointInsideTheRoot) {
  for (const char* name : {"TMPDIR", "PROGRAMDATA", "XDG_DATA_HOME", "HOME", "CORVANE_HOST_ROOT"}) {
    std::string value = std::getenv(name);
    EXPECT_EQ(value.rfind(root().string(), 0), 0u) << name;
  }
  EXPECT_STREQ(std::getenv("COMPUTERNAME"), "CORVANE-HV01");
}

}  // namespace
}  // namespace winsim
