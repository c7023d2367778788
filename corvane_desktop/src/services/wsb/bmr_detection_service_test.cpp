/*
 * These tests run the wbadmin, volume and role detection against a ScriptedProcessRunner, so no
 * real where.exe, PowerShell or sc.exe is started. Each test registers a fixed answer for a
 * matching program or argument, calls the static methods, then reads runner.calls() to check the
 * arguments that were sent. Parsing is also tested directly on JSON text. Failed commands are
 * scripted too, because they have to read as "absent" instead of raising.
 */
#include "services/wsb/bmr_detection_service.h"

#include <gtest/gtest.h>

#include "services/host/scripted_process_runner.h"
#include "winhost/windows_tools.h"

namespace corvane {
namespace {

TEST(BmrDetectionTest, WbadminPresenceFromWhere) {
  struct Case {
    ProcessResult answer;
    bool available;
  };
  // Only the exit code decides. A process that could not be started gives the same answer as
  // where.exe finding nothing.
  const std::vector<Case> cases = {
      {ProcessResult::exited(0, "C:\\Windows\\System32\\wbadmin.exe\r\n"), true},
      {ProcessResult::exited(1, "", "INFO: Could not find files for the given pattern(s).\r\n"), false},
      {ProcessResult::notStarted("No such file"), false},
  };
  for (const Case& c : cases) {
    ScriptedProcessRunner runner;
    runner.answer(programIs(windows_tools::kWhere), c.answer);
    EXPECT_EQ(BmrDetectionService::isWbadminAvailable(runner), c.available);
    // All three calls use one runner, so calls()[0] below belongs to the first of them.
    EXPECT_EQ(SystemStateDetectionService::detect(runner) == SystemStateStatus::available, c.available);
    EXPECT_EQ(BmrDetectionService::detect(runner) == BmrStatus::available, c.available);
    ASSERT_FALSE(runner.calls().empty());
    EXPECT_EQ(runner.calls()[0].args, std::vector<std::string>{"wbadmin"});
  }
}

TEST(BmrDetectionTest, VolumesFromGetVolumeJson) {
  struct Case {
    std::string json;
    std::vector<BmrVolume> volumes;
  };
  // 1000.7 is cut to 1000, and a lower-case c still counts as the system drive. Elements with no
  // letter or an empty one, and the bare 3, are dropped; a missing size reads as 0 and a null
  // label as empty.
  const std::vector<Case> cases = {
      {R"({"DriveLetter":"C","FileSystemLabel":"System","Size":1000.7,"SizeRemaining":400})",
       {{"C:", "System", 1000, 400, true, true}}},
      {R"([{"DriveLetter":"c","Size":10},{"DriveLetter":"E","FileSystemLabel":null},{"DriveLetter":""},3,{"FileSystemLabel":"x"}])",
       {{"c:", "", 10, 0, true, true}, {"E:", "", 0, 0, false, false}}},
      {"", {}},
      {"  \r\n", {}},
      {"null", {}},
      {"not json", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(BmrDetectionService::parsePsOutput(c.json), c.volumes) << c.json;

  // Drive type 3 becomes "Fixed", a word is kept, and the unlisted 9 becomes "Unknown"; file
  // system 14 stays as the text "14".
  const std::vector<BmrVolume> typed = BmrDetectionService::parsePsOutput(
      R"([{"DriveLetter":"E","DriveType":3,"FileSystemType":14},{"DriveLetter":"F","DriveType":"Removable"},{"DriveLetter":"G","DriveType":9}])");
  ASSERT_EQ(typed.size(), 3u);
  EXPECT_EQ(typed[0].driveType, "Fixed");
  EXPECT_EQ(typed[0].fileSystemType, "14");
  EXPECT_EQ(typed[1].driveType, "Removable");
  EXPECT_EQ(typed[2].driveType, "Unknown");

  ScriptedProcessRunner runner;
  runner.answer(argsContain("Get-Volume"), ProcessResult::exited(1, "", "Get-Volume : not found"));
  EXPECT_TRUE(BmrDetectionService::enumerateVolumes(runner).empty());
  EXPECT_EQ(runner.calls()[0].args.back(), BmrDetectionService::volumesScript());
  EXPECT_EQ(runner.calls()[0].args[0], "-NoProfile");
}

TEST(BmrDetectionTest, RolesFromTheServiceList) {
  // Lower-case "dns" must not match "DNS", while the indented W3SVC line with extra spaces still
  // must.
  const std::string sc =
      "\r\nSERVICE_NAME: NTDS\r\nDISPLAY_NAME: Active Directory Domain Services\r\n        STATE              : 4  RUNNING\r\n"
      "\r\nSERVICE_NAME: dns\r\nDISPLAY_NAME: not the DNS Server\r\n"
      "\r\nSERVICE_NAME: vmms\r\n\r\n  SERVICE_NAME:   W3SVC  \r\nSERVICE_NAME: MSSQL$SQLEXPRESS\r\n";
  ScriptedProcessRunner runner;
  runner.answer(programIs(windows_tools::kSc), ProcessResult::exited(0, sc));
  const SystemStateRoles roles = SystemStateDetectionService::detectRoles(runner);
  EXPECT_EQ(roles, (SystemStateRoles{.activeDirectory = true, .iis = true, .certificateServices = false, .dns = false,
                                     .hyperv = true}));
  EXPECT_EQ(runner.calls()[0].args, (std::vector<std::string>{"query", "state=", "all", "type=", "service"}));

  ScriptedProcessRunner failing;
  // The listing is the same as above, so the empty roles come from exit code 5 alone.
  failing.answer(programIs(windows_tools::kSc), ProcessResult::exited(5, sc));
  EXPECT_EQ(SystemStateDetectionService::detectRoles(failing), SystemStateRoles{});
}

}  // namespace
}  // namespace corvane
