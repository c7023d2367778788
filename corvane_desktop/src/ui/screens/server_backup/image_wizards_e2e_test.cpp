// The bare-metal and System State wizards end to end on the simulated
// server SRV01 (srvsim playing wbadmin and vssadmin): each wizard reads the
// host (its volumes, its roles), saves its set, Backup Now on the card runs
// the real image runner, the restore service lists the point, and the
// image restore runners give back what wbadmin wrote: the bare-metal tree
// file for file, the System State accepted by wbadmin's own recovery (which
// checks every file against the digests it recorded) and in place after
// the simulated restart.
#include <gtest/gtest.h>

#include <QtWidgets/QLabel>

#include <fstream>
#include <map>

#include "core/sim_root.h"
#include "services/wsb/bmr_restore_runner.h"
#include "services/wsb/system_state_restore_runner.h"
#include "ui/screens/server_backup/bmr_backup_wizard.h"
#include "ui/screens/server_backup/server_backup_e2e_test_fixture.h"
#include "ui/screens/server_backup/system_state_backup_wizard.h"

namespace corvane::ui::testing {
namespace {

namespace fs = std::filesystem;

void writeSeeded(const fs::path& p, std::size_t size, unsigned seed) {
  fs::create_directories(p.parent_path());
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 7;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

class ImageWizardsEndToEnd : public ServerBackupOnSim<SrvSimLayer> {
 protected:
  void SetUp() override {
    ServerBackupOnSim::SetUp();
    for (const char* hive : kHives) writeSeeded(hivePath(hive), 96 * 1024, static_cast<unsigned>(hive[1]));
    writeSeeded(sim().mapped("C:\\Windows\\explorer.exe"), 200 * 1024, 1);
    writeSeeded(sim().mapped("D:\\Shares\\{team} (2024)\\plan.docx"), 150 * 1024, 2);
  }
  fs::path hivePath(const char* hive) { return sim().mapped(std::string("C:\\Windows\\System32\\config\\") + hive); }
  // The files of the newest wbadmin run: relative path -> SHA-256.
  winsim::Json lastWbadminFiles() {
    winsim::Json files;
    for (const winsim::Json& line : sim().journal())
      if (line.value("tool", "") == "wbadmin" && line.contains("extras") && line["extras"].contains("files"))
        files = line["extras"]["files"];
    return files;
  }
  static constexpr const char* kHives[] = {"SYSTEM", "SOFTWARE", "SAM", "SECURITY"};
};

TEST_F(ImageWizardsEndToEnd, BareMetalOfCAndDRebuildsTheTreeWbadminWrote) {
  auto* wizard = openWizard<BmrBackupWizard>(QStringLiteral("bmr"));
  ASSERT_NE(wizard, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return !wizard->loading(); }, std::chrono::seconds(60)));
  click(QStringLiteral("bmrWizard.volume.1.button"));  // D: (C: is fixed)
  next(QStringLiteral("bmrWizard"));  // volumes
  next(QStringLiteral("bmrWizard"));  // restore notes
  next(QStringLiteral("bmrWizard"));  // destination: this account's cloud
  next(QStringLiteral("bmrWizard"));  // schedule
  next(QStringLiteral("bmrWizard"));  // review: save
  const std::optional<BackupSet> set = savedSet("bmr");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ((*set->typeMetadata())["volumes"], (Json{"C:", "D:"}));

  ASSERT_EQ(backUpNow(set->id()), "completed") << lastError_;
  const winsim::Json written = lastWbadminFiles();
  ASSERT_GE(written.size(), 4u);
  const std::vector<ManifestInfo> points = restorePoints(*set);
  ASSERT_EQ(points.size(), 1u);
  ASSERT_TRUE(points.front().destinationIndex.has_value());

  ImageRestoreOptions options;
  options.backend = buildDestinationBackend(set->destinations()[*points.front().destinationIndex]);
  BmrRestoreRunner runner(points.front(), "E:\\", options);
  const BmrRestoreResult result = runner.restore();
  ASSERT_TRUE(result.success);
  const fs::path tree = sim().mapped("E:\\WindowsImageBackup");
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tree))
    if (entry.is_regular_file()) ++files;
  EXPECT_EQ(files, written.size());
  for (const auto& [relative, digest] : written.items())
    EXPECT_EQ(winsim::sha256File(tree / relative), digest.get<std::string>()) << relative;
  // wbadmin finds the rebuilt image where it looks for one.
  const ProcessResult found =
      sim().runChild("C:\\Windows\\System32\\wbadmin.exe", {"get", "versions", "-backupTarget:E:", "-machine:SRV01"});
  EXPECT_EQ(found.exitCode, 0) << found.out << found.err;
  EXPECT_NE(found.out.find("Version identifier: "), std::string::npos) << found.out;
}

TEST_F(ImageWizardsEndToEnd, SystemStateOfADomainControllerIsRecoveredByWbadmin) {
  // A domain controller with its DNS server: the services and the directory's database.
  sim().updateHost([](winsim::Json& host) {
    host["services"]["NTDS"] = {{"display_name", "Active Directory Domain Services"}, {"state", "running"}};
    host["services"]["DNS"] = {{"display_name", "DNS Server"}, {"state", "running"}};
  });
  writeSeeded(sim().mapped("C:\\Windows\\NTDS\\ntds.dit"), 256 * 1024, 31);
  writeSeeded(sim().mapped("C:\\Windows\\NTDS\\edb.log"), 64 * 1024, 32);

  auto* wizard = openWizard<SystemStateBackupWizard>(QStringLiteral("sysstate"));
  ASSERT_NE(wizard, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return !wizard->loading(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(find(QStringLiteral("sysstateWizard.component.4"))->property("included").toBool());
  next(QStringLiteral("sysstateWizard"));  // components
  next(QStringLiteral("sysstateWizard"));  // destination: this account's cloud
  next(QStringLiteral("sysstateWizard"));  // schedule
  next(QStringLiteral("sysstateWizard"));  // review: save
  const std::optional<BackupSet> set = savedSet("sysstate");
  ASSERT_TRUE(set.has_value());

  ASSERT_EQ(backUpNow(set->id()), "completed") << lastError_;
  const std::vector<ManifestInfo> points = restorePoints(*set);
  ASSERT_EQ(points.size(), 1u);
  ASSERT_TRUE(points.front().destinationIndex.has_value());
  const Json roles = points.front().manifest.value("roles_captured", Json());
  EXPECT_EQ(roles.value("active_directory", false), true) << roles.dump();
  EXPECT_EQ(roles.value("dns", false), true) << roles.dump();
  EXPECT_EQ(roles.value("iis", true), false) << roles.dump();

  std::map<std::string, std::string> original;
  for (const char* hive : kHives) original[hive] = winsim::sha256File(hivePath(hive));
  original["ntds.dit"] = winsim::sha256File(sim().mapped("C:\\Windows\\NTDS\\ntds.dit"));
  for (const char* hive : kHives) writeSeeded(hivePath(hive), 1000, 42);
  writeSeeded(sim().mapped("C:\\Windows\\NTDS\\ntds.dit"), 1000, 43);

  ImageRestoreOptions options;
  options.backend = buildDestinationBackend(set->destinations()[*points.front().destinationIndex]);
  SystemStateRestoreRunner runner(points.front(), options);
  const SystemStateRestoreResult result = runner.restore();
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_TRUE(result.rebootRequired);
  // The restart applies what wbadmin staged.
  const ProcessResult rebooted = sim().runChild(winsim::SimHost::buildBinary("srvsim"), {"reboot"});
  ASSERT_EQ(rebooted.exitCode, 0) << rebooted.err;
  std::map<std::string, std::string> back;
  for (const char* hive : kHives) back[hive] = winsim::sha256File(hivePath(hive));
  back["ntds.dit"] = winsim::sha256File(sim().mapped("C:\\Windows\\NTDS\\ntds.dit"));
  EXPECT_EQ(back, original);
}

}  // namespace
}  // namespace corvane::ui::testing
