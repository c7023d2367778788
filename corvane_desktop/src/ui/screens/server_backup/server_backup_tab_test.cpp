// The Server Backup tab through its widgets: the workload cards by width
// and detection, the set cards (stale machines, a mirror, a running set),
// Backup Now through the Backup page's run gate (a mirror, a locked key, a
// set already running), Delete of a running set refused, and the log.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "ui/screens/server_backup/server_backup_test_fixture.h"
#include "ui/screens/server_backup/server_card_grid.h"
#include "ui/screens/server_backup/server_set_card.h"
#include "ui/testkit/gated_runner.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/notice_box.h"

namespace corvane::ui::testing {
namespace {

class ServerBackupTabTest : public ServerBackupTest {
 protected:
  BackupSet hypervSet(const std::string& id, std::vector<std::string> ids, std::vector<std::string> names) {
    Json m = Json::object();
    m["vm_ids"] = ids;
    m["vm_names"] = names;
    return BackupSet({.id = id, .name = "VMs " + id, .backupType = "hyperv", .typeMetadata = m,
                      .scheduleType = "weekly", .scheduleTime = "02:00",
                      .destinations = {DestinationConfig(BackupDestination::localPc, (scratch_ / "dest").string())}});
  }
};

TEST_F(ServerBackupTabTest, CardsWrapAt700AndShowDetection) {
  probe_.sql = false;
  auto* tab = openTab();
  EXPECT_FALSE(find(QStringLiteral("serverBackup.setsTitle"))->isVisible());
  const auto& cards = tab->grid()->cards();
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(cards[0]->statusText(), "Ready");
  EXPECT_EQ(cards[1]->statusText(), "No SQL Server detected");
  EXPECT_EQ(cards[3]->statusText(), "wbadmin not available");
  // The grid's placing at 701 and 700 px, on a grid of its own.
  ServerCardGrid grid;
  for (int i = 0; i < 4; ++i)
    grid.addCard(new WorkloadCard(QStringLiteral("c%1").arg(i), QStringLiteral("dns"), QStringLiteral("T"),
                                  QStringLiteral("Description")));
  grid.show();  // a hidden widget hears of its new size only when shown
  grid.resize(701, grid.heightForWidth(701));
  EXPECT_EQ(grid.cards()[0]->width(), 342);
  EXPECT_EQ(grid.cards()[1]->y(), grid.cards()[0]->y());
  EXPECT_EQ(grid.cards()[1]->x(), 342 + 16);
  EXPECT_GT(grid.cards()[2]->y(), grid.cards()[0]->y());
  grid.resize(700, grid.heightForWidth(700));
  EXPECT_EQ(grid.cards()[0]->width(), 560);
  EXPECT_GT(grid.cards()[1]->y(), grid.cards()[0]->y());
  app().window().resize(1120, 720);
  pump();
  shot(&app().window(), QStringLiteral("tab_empty"));
  // A workload that was not detected still opens its wizard.
  QTest::mouseClick(cards[1], Qt::LeftButton);
  pump();
  EXPECT_NE(find(QStringLiteral("sqlWizard")), nullptr);
}

TEST_F(ServerBackupTabTest, StaleMachinesMirrorsAndRunningSets) {
  probe_.vms = {HypervVmInfo{.id = "b", .name = "B", .state = "Running"}};
  // A set mirrored from another device, as the synchronisation stores it.
  db_.saveBackupSet(BackupSet({.id = "1700000000004", .name = "Other host image", .backupType = "bmr",
                               .scheduleType = "weekly", .owningDeviceId = std::string("other-device"),
                               .isRemoteMirror = true}));
  // A set made here that another installation took over, as a run that
  // read the set's owner record leaves it.
  db_.saveBackupSet(BackupSet({.id = "1700000000006", .name = "Web farm", .backupType = "hyperv",
                               .scheduleType = "daily"}));
  ASSERT_TRUE(db_.giveUpSetTakenOver("1700000000006", "2026-03-01T10:20:00.000Z", std::string("other-device")));
  openTab();
  appState().addBackupSet(hypervSet("1700000000001", {"a", "b", "c"}, {"A", "B"}));
  appState().addBackupSet(hypervSet("1700000000002", {"x"}, {"X"}));
  BackupSet sql({.id = "1700000000003", .name = "Orders DB", .backupType = "sql", .scheduleType = "daily",
                 .lastRunLogPath = (scratch_ / "missing.log").string()});
  appState().addBackupSet(sql);
  appState().addBackupSet(BackupSet({.id = "1700000000005", .name = "plain files"}));
  pump();
  EXPECT_TRUE(find(QStringLiteral("serverBackup.setsTitle"))->isVisible());
  EXPECT_EQ(tab_->setCards().size(), 5u);
  // The taken-over set's card says so, as on the Files tab; a set that was
  // never this machine's has no such line.
  const QLabel* takenOver = find<QLabel>(QStringLiteral("serverSet.1700000000006.takenOver"));
  EXPECT_TRUE(takenOver->isVisible());
  EXPECT_TRUE(takenOver->text().startsWith(QStringLiteral("Taken over by another device on "))) << takenOver->text().toStdString();
  EXPECT_TRUE(takenOver->text().endsWith(QStringLiteral(": this machine no longer runs it."))) << takenOver->text().toStdString();
  EXPECT_FALSE(find<QPushButton>(QStringLiteral("serverSet.1700000000006.run"))->isEnabled());
  EXPECT_FALSE(find(QStringLiteral("serverSet.1700000000004.takenOver"))->isVisible());
  EXPECT_FALSE(find(QStringLiteral("serverSet.1700000000003.takenOver"))->isVisible());
  EXPECT_EQ(find<Chip>(QStringLiteral("serverSet.1700000000001.stale"))->text(), "2 of 3 VMs missing");
  EXPECT_EQ(find<Chip>(QStringLiteral("serverSet.1700000000002.stale"))->text(), "VM not found");
  EXPECT_TRUE(find<Chip>(QStringLiteral("serverSet.1700000000004.mirror"))->isVisible());
  EXPECT_FALSE(find<QPushButton>(QStringLiteral("serverSet.1700000000004.run"))->isEnabled());
  // Another device's set may be taken over; this machine's own are not offered it.
  EXPECT_TRUE(find<QPushButton>(QStringLiteral("serverSet.1700000000004.takeOver"))->isVisible());
  EXPECT_FALSE(find<QPushButton>(QStringLiteral("serverSet.1700000000003.takeOver"))->isVisible());
  EXPECT_TRUE(find<QPushButton>(QStringLiteral("serverSet.1700000000003.log"))->isVisible());
  EXPECT_FALSE(find<QPushButton>(QStringLiteral("serverSet.1700000000001.log"))->isVisible());
  EXPECT_EQ(find<QLabel>(QStringLiteral("serverSet.1700000000003.summary"))->text(), "SQL Server · daily · Never run");
  // The whole tab, every card in view: two stale chips and the mirror.
  shoot(tab_, QStringLiteral("server_backup/tab_sets"), QSize(1120, 1000));
  click(QStringLiteral("serverSet.1700000000003.log"));
  ASSERT_FALSE(presenter_.messages.empty());
  EXPECT_TRUE(presenter_.messages.back().text.startsWith(QStringLiteral("Could not open log. File path: ")));
  // An empty host list shows no stale chip.
  probe_.vms = {};
  appState().refreshHypervVMs();
  pump();
  EXPECT_FALSE(find(QStringLiteral("serverSet.1700000000001.stale"))->isVisible());
}

TEST_F(ServerBackupTabTest, RunningSetShowsCancelAndItsDeleteIsRefused) {
  auto gate = std::make_shared<RunGate>();
  RunnerKind held = gatedFileRunner(gate);
  held.backupType = "hyperv";
  runners_.add(held);
  useWorkerThreads();
  openTab();
  appState().addBackupSet(hypervSet("1700000000006", {"b"}, {"B"}));
  pump();
  click(QStringLiteral("serverSet.1700000000006.run"));
  ASSERT_TRUE(pumpUntil([&] { return gate->started.load() == 1; }));
  ASSERT_FALSE(presenter_.messages.empty());
  EXPECT_EQ(presenter_.messages.front().text, "Backup started: VMs 1700000000006");
  EXPECT_TRUE(find(QStringLiteral("serverSet.1700000000006.cancel"))->isVisible());
  EXPECT_FALSE(find(QStringLiteral("serverSet.1700000000006.run"))->isVisible());
  EXPECT_TRUE(find(QStringLiteral("serverSet.1700000000006.delete"))->isVisible());
  EXPECT_TRUE(find<ServerSetCard>(QStringLiteral("serverSet.1700000000006"))->running());
  shot(&app().window(), QStringLiteral("tab_running"));
  // Delete while it runs: the dialog, then the state's refusal in the page's
  // notice until dismissed; the set stays.
  click(QStringLiteral("serverSet.1700000000006.delete"));
  ASSERT_NE(presenter_.current(), nullptr);
  QStringList buttons;
  for (auto* b : presenter_.current()->findChildren<QPushButton*>()) buttons << b->text();
  const QString confirm = buttons.contains(QStringLiteral("Delete")) ? QStringLiteral("Delete") : buttons.last();
  ASSERT_TRUE(presenter_.press(confirm)) << buttons.join(",").toStdString();
  pump();
  const auto* notice = find<NoticeBox>(QStringLiteral("serverBackup.notice"));
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->title(), QStringLiteral("Nothing was deleted"));
  EXPECT_TRUE(notice->text().contains(QStringLiteral("is running"))) << notice->text().toStdString();
  shot(&app().window(), QStringLiteral("tab_delete_refused"));
  bool stays = false;
  for (const auto& s : appState().backupSets()) stays = stays || s.id() == "1700000000006";
  EXPECT_TRUE(stays);
  // Cancel asks first; "Cancel backup" stops the run.
  click(QStringLiteral("serverSet.1700000000006.cancel"));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel backup")));
  ASSERT_TRUE(pumpUntil([&] { return !appState().isSetRunning("1700000000006"); }));
  EXPECT_TRUE(find(QStringLiteral("serverSet.1700000000006.run"))->isVisible());
}

// Backup Now takes the Files tab's road: each check stops the run with its
// own message before anything is written, and only a set that passes them
// all starts.
TEST_F(ServerBackupTabTest, BackupNowPassesTheRunGate) {
  auto gate = std::make_shared<RunGate>();
  RunnerKind held = gatedFileRunner(gate);
  held.backupType = "hyperv";
  runners_.add(held);
  useWorkerThreads();
  db_.saveBackupSet(BackupSet({.id = "1700000000004", .name = "Other host VMs", .backupType = "hyperv",
                               .scheduleType = "weekly", .owningDeviceId = std::string("other-device"),
                               .isRemoteMirror = true}));
  openTab();
  appState().addBackupSet(hypervSet("1700000000007", {"b"}, {"B"}));
  pump();
  auto jobs = [&] { return db_.getBackupJobs(50).size(); };
  auto topDialog = [&] { return presenter_.current() ? presenter_.current()->objectName() : QString(); };

  // A mirror: its button is off, and the card's request is refused all the same.
  EXPECT_FALSE(find<QPushButton>(QStringLiteral("serverSet.1700000000004.run"))->isEnabled());
  emit find<ServerSetCard>(QStringLiteral("serverSet.1700000000004"))->runNow();
  pump();
  ASSERT_FALSE(presenter_.messages.empty());
  EXPECT_EQ(presenter_.messages.back().text, "\"Other host VMs\" is owned by another device — run it there.");
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::error);
  EXPECT_EQ(jobs(), 0u);

  // A locked key: the blocker, and nothing runs.
  keys_->setPassphrase("correct horse battery staple");
  keys_->lock();
  click(QStringLiteral("serverSet.1700000000007.run"));
  ASSERT_TRUE(pumpUntil([&] { return topDialog() == "encryption.lockedBlocker"; }));
  shot(presenter_.current(), QStringLiteral("locked_blocker"));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel")));
  pump();
  EXPECT_EQ(gate->started.load(), 0);
  EXPECT_EQ(jobs(), 0u);
  EXPECT_FALSE(appState().isSetRunning("1700000000007"));

  // Unlocked: it starts and says so; a second press while it runs is refused.
  keys_->unlock("correct horse battery staple");
  click(QStringLiteral("serverSet.1700000000007.run"));
  ASSERT_TRUE(pumpUntil([&] { return gate->started.load() == 1; }));
  ASSERT_TRUE(pumpUntil([&] { return presenter_.messages.back().text == "Backup started: VMs 1700000000007"; }));
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::success);
  emit find<ServerSetCard>(QStringLiteral("serverSet.1700000000007"))->runNow();
  pump();
  EXPECT_EQ(presenter_.messages.back().text, "\"VMs 1700000000007\" is already running");
  EXPECT_EQ(jobs(), 1u);
  gate->open = true;
  ASSERT_TRUE(pumpUntil([&] { return !appState().isSetRunning("1700000000007"); }));
}

}  // namespace
}  // namespace corvane::ui::testing
