/*
 * Runs simulated wbadmin and vssadmin commands and checks exit codes, output text, files on disk
 * and recorded state. Each wbadmin test passes argument lists to the fixture's helper, which runs
 * them against a fresh scratch host, then looks in the drive folders for what was left there.
 * Knobs set on that host change the rules or output of later calls in the same test. The clock
 * stands still, so later steps can name the version outright.
 */
#include "wbadmin_sim.h"

#include "vssadmin_sim.h"
#include "wsbsim_test_fixture.h"

namespace corvane::wsbsim {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

// TEST_F takes the suite name from the class, so this empty subclass names the suite while the
// base does the set-up.
class WbadminSimTest : public testing::ScratchHost {};

TEST_F(WbadminSimTest, ImageBackupWritesTheTreeAndAVersionLine) {
  const ToolAnswer a = wbadmin({"start", "backup", "-backupTarget:F:", "-include:C:,D:", "-allCritical", "-quiet"});
  ASSERT_EQ(a.exitCode, 0) << a.err;
  EXPECT_NE(a.out.find("\r\nVersion identifier: 01/15/2024-08:30\r\n"), std::string::npos) << a.out;
  // The folder name carries the seconds of the fixed clock, 08:30:12 giving 083012, while the
  // version identifier stops at the minute.
  const fs::path backup = drive("F") / "WindowsImageBackup/SRV01/Backup 2024-01-15 083012";
  EXPECT_TRUE(fs::is_regular_file(backup / (volumeGuidOf("SRV01", "C") + ".vhdx")));
  EXPECT_TRUE(fs::is_regular_file(backup / (volumeGuidOf("SRV01", "D") + ".vhdx")));
  EXPECT_TRUE(fs::is_regular_file(backup / "BackupSpecs.xml"));
  EXPECT_EQ(fs::file_size(drive("F") / "WindowsImageBackup/SRV01/Logs/Backup (2024-01-15 083012).log"), 0u);
  // Every file written is in the journal's digest list and the state.
  const auto files = a.extras["files"];
  EXPECT_GE(files.size(), 10u);
  // Keys are relative to WindowsImageBackup with forward slashes, and values are digests of the
  // bytes on disk.
  EXPECT_EQ(files["SRV01/MediaId"], fileSha256(drive("F") / "WindowsImageBackup/SRV01/MediaId"));
  EXPECT_EQ(recordedBackups(host_.stateDir).back()["files"], files);
  EXPECT_FALSE(a.extras["vss_full"].get<bool>());
}

TEST_F(WbadminSimTest, TargetRules) {
  struct Case {
    std::vector<std::string> args;
    bool accepted;
  };
  // Rows run in order on one host, so accepted backups stay on disk for the rows after them. By
  // the last row E: already holds backups taken at 08:30.
  const std::vector<Case> cases = {
      {{"start", "backup", "-backupTarget:D:", "-include:C:,D:", "-quiet"}, false},     // an included volume
      {{"start", "backup", "-backupTarget:C:", "-include:D:", "-allCritical", "-quiet"}, false},  // critical
      {{"start", "backup", "-backupTarget:C:", "-include:D:", "-quiet"}, true},         // critical, no -allCritical
      {{"start", "backup", "-backupTarget:F:", "-include:Q:", "-quiet"}, false},        // no such volume
      {{"start", "backup", "-backupTarget:F:\\Corvane\\bmr", "-include:D:", "-quiet"}, false},  // a folder
      {{"start", "backup", "-backupTarget:F:", "-include:D:"}, false},                  // no -quiet, null stdin
      {{"start", "systemstatebackup", "-backupTarget:C:", "-quiet"}, false},            // critical
      {{"start", "systemstatebackup", "-backupTarget:E:", "-quiet"}, true},
      {{"start", "backup", "-backupTarget:\\\\?\\Volume" + volumeGuidOf("SRV01", "E") + "\\", "-include:D:", "-quiet"},
       true},
      {{"start", "systemstaterecovery", "-version:01/15/2024-08:30", "-backupTarget:E:", "-quiet"}, false},  // no -machine
  };
  for (const Case& c : cases) {
    const ToolAnswer a = wbadmin(c.args);
    // args[2] labels a failing row, so every row needs at least three arguments.
    EXPECT_EQ(a.exitCode == 0, c.accepted) << c.args[2] << " " << a.err << a.out;
  }
  // The table above had this same folder target refused. With the knob set it is accepted, and the
  // tree goes below the folder instead of the volume root.
  host_.knobs.acceptFolderTargets = true;
  EXPECT_EQ(wbadmin({"start", "backup", "-backupTarget:F:\\Corvane\\bmr", "-include:D:", "-quiet"}).exitCode, 0);
  EXPECT_TRUE(fs::is_directory(drive("F") / "Corvane/bmr/WindowsImageBackup/SRV01"));
  host_.allowSsbToAnyVolume = true;
  EXPECT_EQ(wbadmin({"start", "systemstatebackup", "-backupTarget:C:", "-quiet"}).exitCode, 0);
}

TEST_F(WbadminSimTest, OutputKnobs) {
  // The line after the version starts with a digit, so a reader that runs past the line break
  // meets 08:30 and then 1.
  host_.knobs.digitLineAfterVersion = true;
  std::string out = wbadmin({"start", "backup", "-backupTarget:F:", "-include:D:", "-quiet"}).out;
  EXPECT_NE(out.find("Version identifier: 01/15/2024-08:30\r\n1 volumes were backed up."), std::string::npos);
  host_.knobs = {};
  host_.knobs.localizedLabel = true;
  out = wbadmin({"start", "backup", "-backupTarget:E:", "-include:D:", "-quiet"}).out;
  EXPECT_EQ(out.find("Version identifier"), std::string::npos);
  host_.knobs = {};
  host_.knobs.exitCode = 2;
  const ToolAnswer failed = wbadmin({"start", "backup", "-backupTarget:E:", "-include:D:", "-quiet"});
  EXPECT_EQ(failed.exitCode, 2);
  // The forced exit code comes without error text, so an empty err does not mean success.
  EXPECT_TRUE(failed.err.empty());
}

TEST_F(WbadminSimTest, SystemStateRecoveryChecksDigestsAndAppliesOnReboot) {
  const std::string original = readFile(drive("C") / "Windows/System32/config/SYSTEM");
  ASSERT_EQ(wbadmin({"start", "systemstatebackup", "-backupTarget:E:", "-quiet"}).exitCode, 0);
  writeFile(drive("C") / "Windows/System32/config/SYSTEM", "changed since");

  const std::vector<std::string> recover = {"start", "systemstaterecovery", "-version:01/15/2024-08:30",
                                            "-backupTarget:E:", "-machine:SRV01", "-quiet"};
  // An altered file: refused, nothing staged.
  const fs::path specs = drive("E") / "WindowsImageBackup/SRV01/Backup 2024-01-15 083012/BackupSpecs.xml";
  const std::string specsBytes = readFile(specs);
  // One added space is enough to change the digest. The saved bytes go back before the
  // wrong-version call, so that refusal cannot come from this damage.
  writeFile(specs, specsBytes + " ");
  ToolAnswer a = wbadmin(recover);
  EXPECT_NE(a.exitCode, 0);
  EXPECT_NE(a.err.find("corrupt"), std::string::npos);
  EXPECT_FALSE(rebootPending(host_));
  writeFile(specs, specsBytes);

  EXPECT_NE(wbadmin({"start", "systemstaterecovery", "-version:01/15/2024-08:31", "-backupTarget:E:",
                     "-machine:SRV01", "-quiet"})
                .exitCode,
            0);
  a = wbadmin(recover);
  ASSERT_EQ(a.exitCode, 0) << a.err;
  EXPECT_TRUE(rebootPending(host_));
  // Recovery only stages the files: SYSTEM keeps its newer content until applyPendingRecovery
  // plays the reboot, which restores the old bytes and clears the pending mark.
  EXPECT_EQ(readFile(drive("C") / "Windows/System32/config/SYSTEM"), "changed since");
  EXPECT_FALSE(applyPendingRecovery(host_).empty());
  EXPECT_EQ(readFile(drive("C") / "Windows/System32/config/SYSTEM"), original);
  EXPECT_FALSE(rebootPending(host_));
}

TEST_F(WbadminSimTest, GetVersionsFindsTreesAtAVolumeRootOnly) {
  host_.knobs.acceptFolderTargets = true;
  ASSERT_EQ(wbadmin({"start", "backup", "-backupTarget:F:\\deep\\folder", "-include:D:", "-quiet"}).exitCode, 0);
  EXPECT_EQ(wbadmin({"get", "versions", "-backupTarget:F:", "-machine:SRV01"}).out.find("Version identifier"),
            std::string::npos);
  // Moving the same tree to the root, contents untouched, makes the version appear, so position
  // alone decided the earlier result.
  fs::rename(drive("F") / "deep/folder/WindowsImageBackup", drive("F") / "WindowsImageBackup");
  EXPECT_NE(wbadmin({"get", "versions", "-backupTarget:F:", "-machine:SRV01"}).out.find(
                "Version identifier: 01/15/2024-08:30"),
            std::string::npos);
}

TEST(VssadminSimTest, ListsWritersWithKnobs) {
  VssadminKnobs knobs;
  ToolAnswer a = runVssadmin({"list", "writers"}, knobs);
  EXPECT_EQ(a.exitCode, 0);
  EXPECT_NE(a.out.find("Writer name: 'System Writer'\r\n"), std::string::npos);
  knobs.exitCode = 1;
  EXPECT_EQ(runVssadmin({"list", "writers"}, knobs).exitCode, 1);
  // Default knobs here, so exit code 1 comes from asking for shadows and not from the knob set
  // above.
  EXPECT_EQ(runVssadmin({"list", "shadows"}, {}).exitCode, 1);
}

}  // namespace
}  // namespace corvane::wsbsim
