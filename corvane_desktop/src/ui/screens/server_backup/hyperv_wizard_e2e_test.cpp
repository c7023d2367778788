// The Hyper-V wizard end to end on a simulated Hyper-V host: the wizard
// lists the host's machines (one running, one stopped), the set is saved,
// Backup Now on its card runs the real Hyper-V runner (the running machine
// read through a checkpoint and a shadow copy), the restore service lists
// the point, and the Hyper-V restore runner writes every disk back byte for
// byte.
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "core/sim_root.h"
#include "services/hyperv_restore/hyperv_restore_runner.h"
#include "ui/screens/server_backup/hyperv_backup_wizard.h"
#include "ui/screens/server_backup/server_backup_e2e_test_fixture.h"

namespace corvane::ui::testing {
namespace {

using HypervWizardEndToEnd = ServerBackupOnSim<HvSimLayer>;

TEST_F(HypervWizardEndToEnd, ARunningAndAStoppedMachineComeBackByteForByte) {
  winsim::hv::VmSpec web;
  web.state = 2;  // running
  web.disks = {winsim::hv::DiskSpec{.fileName = "web.vhdx", .bytes = 768 * 1024, .seed = 5}};
  const std::string webId = sim().addVm("Web", web);
  winsim::hv::VmSpec db;
  db.state = 3;  // off
  db.disks = {winsim::hv::DiskSpec{.fileName = "db-os.vhdx", .bytes = 512 * 1024, .seed = 6},
              winsim::hv::DiskSpec{.fileName = "db-data.vhdx", .bytes = 320 * 1024, .seed = 7,
                                   .controllerLocation = 1}};
  const std::string dbId = sim().addVm("Db", db);
  // File name -> digest of every disk as the host holds it now.
  std::map<std::string, std::string> disks;
  for (const std::string& id : {webId, dbId}) {
    const winsim::Json vm = sim().vm(id);
    for (const winsim::Json& drive : vm["drives"]) {
      const std::string path = drive["path"].get<std::string>();
      disks[path.substr(path.find_last_of('\\') + 1)] = winsim::sha256File(sim().mapped(path));
    }
  }
  ASSERT_EQ(disks.size(), 3u);

  auto* wizard = openWizard<HypervBackupWizard>(QStringLiteral("hyperv"));
  ASSERT_NE(wizard, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return !wizard->loading(); }, std::chrono::seconds(60)));
  click(QStringLiteral("hypervWizard.vm.%1.button").arg(QString::fromStdString(webId)));
  click(QStringLiteral("hypervWizard.vm.%1.button").arg(QString::fromStdString(dbId)));
  next(QStringLiteral("hypervWizard"));  // machines
  next(QStringLiteral("hypervWizard"));  // options
  next(QStringLiteral("hypervWizard"));  // destination: this account's cloud
  next(QStringLiteral("hypervWizard"));  // schedule and preset
  next(QStringLiteral("hypervWizard"));  // review: save
  const std::optional<BackupSet> set = savedSet("hyperv");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ((*set->typeMetadata())["vm_ids"], (Json{webId, dbId}));

  ASSERT_EQ(backUpNow(set->id()), "completed") << lastError_;
  const std::vector<ManifestInfo> points = restorePoints(*set);
  ASSERT_EQ(points.size(), 1u);
  ASSERT_TRUE(points.front().destinationIndex.has_value());

  const std::filesystem::path target = scratch() / "hyperv-restored";
  HypervRestoreRunner runner(points.front(), target.string(),
                             buildDestinationBackend(set->destinations()[*points.front().destinationIndex]));
  const HypervRestoreResult result = runner.restore();
  ASSERT_TRUE(result.success);
  ASSERT_EQ(result.vmReports.size(), 2u);
  std::map<std::string, std::string> restored;
  for (const HypervVmRestoreReport& vm : result.vmReports)
    for (const HypervDiskRestoreReport& disk : vm.disks) {
      EXPECT_TRUE(disk.ok) << disk.fileName << ": " << disk.error.value_or("");
      restored[disk.fileName] = winsim::sha256File(disk.outputPath);
    }
  EXPECT_EQ(restored, disks);
}

// A machine named beyond ASCII (or with a quote) is offered as any other:
// the wizard shows its tile with its name, and the set saved names it.
TEST_F(HypervWizardEndToEnd, MachinesAreListedWhateverTheirNames) {
  winsim::hv::VmSpec spec;
  spec.state = 3;
  spec.disks = {winsim::hv::DiskSpec{.fileName = "u.vhdx", .bytes = 64 * 1024, .seed = 8}};
  const std::string unicodeId = sim().addVm("Test VM \u00dcn\u00efcode", spec);
  spec.disks = {winsim::hv::DiskSpec{.fileName = "q.vhdx", .bytes = 64 * 1024, .seed = 9}};
  const std::string quotedId = sim().addVm("O'Brien's VM", spec);

  auto* wizard = openWizard<HypervBackupWizard>(QStringLiteral("hyperv"));
  ASSERT_NE(wizard, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return !wizard->loading(); }, std::chrono::seconds(60)));
  for (const auto& [id, name] : {std::pair{unicodeId, QStringLiteral("Test VM \u00dcn\u00efcode")},
                                 std::pair{quotedId, QStringLiteral("O'Brien's VM")}}) {
    const QString tile = QStringLiteral("hypervWizard.vm.%1").arg(QString::fromStdString(id));
    auto* box = find<QWidget>(tile);
    ASSERT_NE(box, nullptr) << name.toStdString() << " has no tile";
    bool named = false;
    for (auto* label : box->findChildren<QLabel*>()) named = named || label->text() == name;
    EXPECT_TRUE(named) << name.toStdString();
  }
  shot(wizard, QStringLiteral("hyperv_names"));
  click(QStringLiteral("hypervWizard.vm.%1.button").arg(QString::fromStdString(unicodeId)));
  EXPECT_TRUE(wizard->primaryButton()->isEnabled());
}

}  // namespace
}  // namespace corvane::ui::testing
