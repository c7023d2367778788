// The Hyper-V restore page end to end on a simulated Hyper-V host: a VM's
// disk backed up by the real Hyper-V runner to a local folder and to the
// built-in cloud (the S3 peer), both restore points opened from their cards
// on the Restore page's Source step (the routing pushes the page), each
// restored by the real restore runner into a folder byte for byte. The
// second restore lands where the first one did, so the page asks to replace
// the disk file; a folder that would overwrite the VM's own disk on the
// host is refused before anything runs.
#include <gtest/gtest.h>

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QPushButton>

#include <filesystem>
#include <fstream>

#include "core/sim_root.h"
#include "ui/app/main_shell.h"
#include "ui/app/nav_items.h"
#include "ui/screens/restore/restore_point_card.h"
#include "ui/screens/restore/restore_screen.h"
#include "ui/screens/restore/source_step.h"
#include "ui/screens/server_restore/hyperv_restore_screen.h"
#include "ui/screens/server_restore/server_restore_test_fixture.h"
#include "ui/testkit/sim_host_layers.h"

namespace corvane::ui::testing {
namespace {

namespace fs = std::filesystem;

class HypervRestoreOnHost : public ServerRestoreTestOn<ScreensOnSim<HvSimLayer>> {
 protected:
  // The window's Restore page, its listing done.
  RestoreScreen* openRestorePage() {
    app().mainShell()->select(navIndexOf(QStringLiteral("restore")));
    pump();
    restore_ = qobject_cast<RestoreScreen*>(app().mainShell()->currentPage());
    EXPECT_NE(restore_, nullptr);
    EXPECT_TRUE(pumpUntil([&] { return restore_ && !restore_->loading(); }, std::chrono::seconds(60)));
    return restore_;
  }
  RestorePointCard* card(const std::string& setId, std::size_t destination) const {
    return restore_->findChild<RestorePointCard*>(
        QStringLiteral("restore.card.%1.%2").arg(QString::fromStdString(setId)).arg(destination));
  }
  // Presses the card's action; the routing pushes the Hyper-V page, which
  // becomes the scope of find() and click().
  HypervRestoreScreen* openFromCard(const std::string& setId, std::size_t destination) {
    RestorePointCard* c = card(setId, destination);
    EXPECT_NE(c, nullptr) << "card of destination " << destination;
    if (!c) return nullptr;
    const QList<HypervRestoreScreen*> before = app().window().findChildren<HypervRestoreScreen*>();
    QTest::mouseClick(c->action(), Qt::LeftButton);
    pump();
    HypervRestoreScreen* opened = nullptr;
    for (auto* p : app().window().findChildren<HypervRestoreScreen*>()) {
      if (!before.contains(p) && p->isVisible()) opened = p;
    }
    scope_ = opened;
    return opened;
  }
  void pick(const std::string& folder) {
    presenter_.pickerAnswers.push_back(QString::fromStdString(folder));
    click("hypervRestore.browse");
  }
  bool finished(HypervRestoreScreen* page) {
    return pumpUntil([&] { return page->result().has_value(); }, std::chrono::seconds(120));
  }

  RestoreScreen* restore_ = nullptr;
};

TEST_F(HypervRestoreOnHost, ADiskComesBackByteForByteFromALocalFolderAndFromTheCloud) {
  winsim::hv::VmSpec spec;
  spec.state = 3;  // off
  spec.disks = {winsim::hv::DiskSpec{.fileName = "web.vhdx", .bytes = 3 * 1024 * 1024 + 4321, .seed = 11}};
  const std::string vmId = sim().addVm("Web", spec);
  const std::string diskPath = sim().vm(vmId)["drives"][0]["path"].get<std::string>();
  const std::string original = winsim::sha256File(sim().mapped(diskPath));

  startApp();
  // The cloud's bucket outlives the test: a set id of this run alone.
  const std::string setId = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  BackupSetFields fields;
  fields.id = setId;
  fields.name = "Web VMs";
  fields.backupType = "hyperv";
  fields.typeMetadata = Json{{"backup_kind_schedule", "full_only"}, {"vm_ids", {vmId}}};
  fields.scheduleType = "manual";
  fields.destinations = {localDestination("hyperv"), DestinationConfig(BackupDestination::cloud)};
  ASSERT_TRUE(backUp(BackupSet(fields))) << "the Hyper-V backup through the state";

  openRestorePage();
  ASSERT_NE(card(setId, 0), nullptr) << "local folder";
  ASSERT_NE(card(setId, 1), nullptr) << "built-in cloud";

  // From the local folder, through the card and the routing.
  HypervRestoreScreen* page = openFromCard(setId, 0);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->selected(), (std::set<std::string>{"Web"}));
  EXPECT_TRUE(find<QCheckBox>("hypervRestore.vm.0.box")->isChecked());

  // A folder whose run would write over the VM's own disk on this host.
  pick("D:\\VMs");
  presenter_.messages.clear();
  click("hypervRestore.start");
  ASSERT_TRUE(pumpUntil([&] { return !presenter_.messages.empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::error);
  EXPECT_TRUE(presenter_.messages.back().text.startsWith(QString::fromStdString(diskPath) + " is a disk of the virtual "
                                                                                            "machine \"Web\""))
      << presenter_.messages.back().text.toStdString();
  EXPECT_EQ(winsim::sha256File(sim().mapped(diskPath)), original);
  EXPECT_FALSE(page->restoring());
  EXPECT_TRUE(enabled("hypervRestore.start"));

  const fs::path target = scratch() / "restored-vms";
  pick(target.string());
  click("hypervRestore.start");
  ASSERT_TRUE(finished(page));
  ASSERT_TRUE(page->result()->success) << (page->result()->vmReports.empty() ||
                                                   page->result()->vmReports[0].disks.empty()
                                               ? std::string("no report")
                                               : page->result()->vmReports[0].disks[0].error.value_or(""));
  const fs::path restored = target / "Web" / "web.vhdx";
  EXPECT_EQ(winsim::sha256File(restored), original);
  EXPECT_EQ(text("hypervRestore.report.0.disk.0"), "web.vhdx — 3.0 MB");
  EXPECT_FALSE(appState().isRestoreRunning(setId));
  shoot(page, QStringLiteral("hyperv_result_success"));
  click("hypervRestore.done");
  pump();

  // Back on the Source step with the same cards; now from the cloud, into
  // the same folder: the disk file there is replaced only after a yes.
  ASSERT_EQ(restore_->step(), 0);
  std::ofstream(restored, std::ios::binary | std::ios::trunc) << "not the disk";
  page = openFromCard(setId, 1);
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(text("hypervRestore.headerLine").contains("destination: "));
  pick(target.string());
  click("hypervRestore.start");
  ASSERT_TRUE(pumpUntil([&] { return presenter_.current() != nullptr; }, std::chrono::seconds(60)));
  EXPECT_EQ(presenter_.journal.back().title, "Replace 1 existing disk file?");
  ASSERT_TRUE(presenter_.press("Replace"));
  ASSERT_TRUE(finished(page));
  ASSERT_TRUE(page->result()->success);
  EXPECT_EQ(winsim::sha256File(restored), original);
  EXPECT_FALSE(appState().isRestoreRunning(setId));
}

}  // namespace
}  // namespace corvane::ui::testing
