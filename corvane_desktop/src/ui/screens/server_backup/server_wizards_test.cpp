// The four server wizards driven through their widgets in the real window
// with the machine's seams answered by the test: each step's rule, what the
// saved set holds, the SQL login in the vault, a vault that cannot be
// written, and a wizard closed while it detects.
#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtTest/QTest>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <fstream>
#include <future>

#include "ui/screens/server_backup/bmr_backup_wizard.h"
#include "ui/screens/server_backup/hyperv_backup_wizard.h"
#include "ui/screens/server_backup/server_backup_test_fixture.h"
#include "ui/screens/server_backup/sql_backup_wizard.h"
#include "ui/screens/server_backup/system_state_backup_wizard.h"
#include "ui/wizard/wizard_scanning_placeholder.h"

namespace corvane::ui::testing {
namespace {

using ServerWizardsTest = ServerBackupTest;

// Returns a copy of the first set of the type, so it stays valid when the state's list changes.
// Each test saves at most one set of a type.
std::optional<BackupSet> savedSet(AppState& state, const std::string& type) {
  for (const auto& s : state.backupSets())
    if (s.backupType() == type) return s;
  return std::nullopt;
}

TEST_F(ServerWizardsTest, SqlWithASqlLoginStoresTheLoginAndTheSet) {
  auto* wizard = openWizard<SqlBackupWizard>(QStringLiteral("sql"));
  ASSERT_NE(wizard, nullptr);
  // Without useWorkerThreads() the instance list has already answered by the time the wizard is
  // open, so there is no scanning state to wait out.
  EXPECT_FALSE(wizard->loading());
  EXPECT_EQ(find<QLabel>(QStringLiteral("sqlWizard.instance.1.target"))->text(), "SRV01\\SQLEXPRESS");
  // The default instance is chosen without a click, although the list also holds a named one in
  // row 1.
  EXPECT_EQ(wizard->selectedInstance()->instanceName, "MSSQLSERVER");
  shot(wizard, QStringLiteral("sql_1_instances"));
  next(QStringLiteral("sqlWizard"));
  click(QStringLiteral("sqlWizard.auth.sql.button"));
  // Choosing the SQL login blocks the step until a login and a password are typed.
  EXPECT_FALSE(wizard->primaryButton()->isEnabled());
  auto* login = find<QLineEdit>(QStringLiteral("sqlWizard.login"));
  auto* password = find<QLineEdit>(QStringLiteral("sqlWizard.password"));
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  login->setFocus();
  QTest::keyClicks(login, QStringLiteral("backup_op"));
  password->setFocus();
  QTest::keyClicks(password, QStringLiteral("s3cret pass"));
  pump();
  // Both fields filled are enough to go on; the connection test below is optional.
  EXPECT_TRUE(wizard->primaryButton()->isEnabled());
  click(QStringLiteral("sqlWizard.test"));
  // The test's answer comes back through the event loop, so the label can be read only once
  // testing() is false.
  pumpUntil([&] { return !wizard->testing(); });
  EXPECT_EQ(find<QLabel>(QStringLiteral("sqlWizard.testMessage"))->text(), "Connected successfully");
  shot(wizard, QStringLiteral("sql_2_auth_tested"));
  // Typing after a test removes its result.
  QTest::keyClicks(password, QStringLiteral("!"));
  pump();
  EXPECT_FALSE(find<QLabel>(QStringLiteral("sqlWizard.testMessage"))->isVisible());
  // Takes the extra character away again, so the password saved is the one checked in the vault at
  // the end.
  QTest::keyClick(password, Qt::Key_Backspace);
  next(QStringLiteral("sqlWizard"));
  click(QStringLiteral("sqlWizard.allDatabases"));
  // With "all databases" switched off and no name typed, there would be nothing to back up, so the
  // step is blocked.
  EXPECT_FALSE(wizard->primaryButton()->isEnabled());
  auto* names = find<QLineEdit>(QStringLiteral("sqlWizard.databases"));
  names->setFocus();
  QTest::keyClicks(names, QStringLiteral(" Sales , ,HR,"));
  pump();
  EXPECT_TRUE(wizard->primaryButton()->isEnabled());
  // The log type changes the later steps too: the schedule's subtitle turns into the hourly
  // warning, and the suggested name ends in "(log)".
  click(QStringLiteral("sqlWizard.type.log.button"));
  shot(wizard, QStringLiteral("sql_3_databases"));
  next(QStringLiteral("sqlWizard"));
  shot(wizard, QStringLiteral("sql_4_destination"));
  next(QStringLiteral("sqlWizard"));
  shot(wizard, QStringLiteral("sql_5_schedule"));
  EXPECT_EQ(find<QLabel>(QStringLiteral("sqlWizard.stepSubtitle"))->text(),
            "Log backups run at most hourly (the shortest schedule). Don't go higher than hourly unless you accept "
            "point-in-time recovery loss.");
  next(QStringLiteral("sqlWizard"));
  // Two names are left of the typed text once its blanks are dropped, hence "2 DBs".
  EXPECT_EQ(find<QLineEdit>(QStringLiteral("wizard.review.name"))->text(), "SQL MSSQLSERVER — 2 DBs (log)");
  shot(wizard, QStringLiteral("sql_6_review"));
  next(QStringLiteral("sqlWizard"));
  // The save finishes after the click, so the test waits for the set. The assertion also guards
  // the dereference on the next line.
  ASSERT_TRUE(pumpUntil([&] { return savedSet(appState(), "sql").has_value(); }));
  const BackupSet set = *savedSet(appState(), "sql");
  // The id joins a fixed millisecond time and this installation's id, which lets the test compare
  // it exactly.
  EXPECT_EQ(set.id(), "1800000000000-" + *LocalDb().installation());
  EXPECT_EQ(set.name(), "SQL MSSQLSERVER — 2 DBs (log)");
  // The instance is the default one, so the vault key is "sql:" and the bare host name. The
  // metadata holds this key and neither the login nor the password.
  EXPECT_EQ(set.typeMetadata()->dump(),
            R"({"instance_name":"MSSQLSERVER","service_name":"MSSQLSERVER","connection_target":"SRV01",)"
            R"("auth_mode":"sql","credential_id":"sql:SRV01","all_user_databases":false,"databases":["Sales","HR"],)"
            R"("sql_backup_type":"log"})");
  // The schedule step was passed without a change, so these are the SQL wizard's defaults.
  EXPECT_EQ(set.scheduleType(), "daily");
  EXPECT_EQ(set.scheduleTime(), "01:00");
  // The login was written to disk before the set existed: a fresh vault reads it.
  CredentialVaultConfig config;
  // Has to be the folder the fixture's own vault writes to, or the fresh vault would find nothing.
  config.folder = scratch_ / "credentials";
  config.hostName = [] { return std::string("SRV01"); };
  const auto stored = CredentialVault(config).readCredential("sql:SRV01");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->username, "backup_op");
  EXPECT_EQ(stored->password, "s3cret pass");
}

TEST_F(ServerWizardsTest, AVaultThatCannotBeWrittenFailsTheSaveWithAMessage) {
  // A file where the vault's folder should be: the write fails.
  std::filesystem::create_directories(scratch_);
  { std::ofstream(scratch_ / "blocked") << "x"; }
  CredentialVaultConfig config;
  config.folder = scratch_ / "blocked" / "credentials";
  config.hostName = [] { return std::string("SRV01"); };
  // Replacing the fixture's vault destroys the old one, so the port must be pointed at the new one
  // before a wizard is opened with it.
  vault_ = std::make_unique<CredentialVault>(config);
  ports_.vault = vault_.get();
  auto* wizard = openWizard<SqlBackupWizard>(QStringLiteral("sql"));
  next(QStringLiteral("sqlWizard"));
  click(QStringLiteral("sqlWizard.auth.sql.button"));
  QTest::keyClicks(find<QLineEdit>(QStringLiteral("sqlWizard.login")), QStringLiteral("sa"));
  QTest::keyClicks(find<QLineEdit>(QStringLiteral("sqlWizard.password")), QStringLiteral("pw"));
  pump();
  // From the authentication step the five presses lead to databases, destination, schedule and
  // review, and the fifth one saves.
  for (int i = 0; i < 5; ++i) next(QStringLiteral("sqlWizard"));
  ASSERT_TRUE(pumpUntil([&] { return !wizard->busy(); }));
  auto* failure = find<QLabel>(QStringLiteral("wizard.review.failure"));
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->isVisible());
  EXPECT_TRUE(failure->text().startsWith(QStringLiteral("Could not save: "))) << failure->text().toStdString();
  // The login is stored before the set, so a failed vault write leaves no set that refers to a
  // missing login.
  EXPECT_FALSE(savedSet(appState(), "sql").has_value());
  // The wizard stays open with its button enabled, so the user can try again without typing
  // everything anew.
  EXPECT_TRUE(wizard->isVisible());
  EXPECT_TRUE(wizard->primaryButton()->isEnabled());
  shot(wizard, QStringLiteral("sql_save_failed"));
}

TEST_F(ServerWizardsTest, WindowsAuthenticationStoresNoLoginAndABlankNameTakesTheSuggestion) {
  auto* wizard = openWizard<SqlBackupWizard>(QStringLiteral("sql"));
  // Starting at the instance list, five presses pass authentication, databases, destination and
  // schedule and stop at the review, with every default kept.
  for (int i = 0; i < 5; ++i) next(QStringLiteral("sqlWizard"));
  auto* name = find<QLineEdit>(QStringLiteral("wizard.review.name"));
  // Selecting the suggested name first makes the typed blanks replace it instead of being added to
  // it.
  name->selectAll();
  QTest::keyClicks(name, QStringLiteral("   "));
  next(QStringLiteral("sqlWizard"));
  ASSERT_TRUE(pumpUntil([&] { return savedSet(appState(), "sql").has_value(); }));
  const BackupSet set = *savedSet(appState(), "sql");
  EXPECT_EQ(set.name(), "SQL MSSQLSERVER — all DBs (full)");
  EXPECT_FALSE(set.typeMetadata()->contains("credential_id"));
  // Windows authentication has nothing to keep, so the vault must stay empty as well as the key
  // being absent from the metadata.
  EXPECT_TRUE(vault_->listAll().empty());
  (void)wizard;
}

TEST_F(ServerWizardsTest, AWizardClosedWhileDetectingSavesNothing) {
  auto release = std::make_shared<std::promise<void>>();
  // A shared future can be copied, which a lambda held in a std::function needs; a plain future
  // could only be moved.
  std::shared_future<void> gate = release->get_future().share();
  ports_.listSqlInstances = [gate] {
    gate.wait();
    return std::vector<SqlInstanceInfo>{{"MSSQLSERVER", "MSSQLSERVER", "SRV01", true}};
  };
  // Needed with the gate: the promise is set further down on this same thread, so a detection run
  // here would wait forever.
  useWorkerThreads();
  auto* wizard = openWizard<SqlBackupWizard>(QStringLiteral("sql"));
  EXPECT_TRUE(wizard->loading());
  EXPECT_TRUE(find(QStringLiteral("wizard.scanning"))->isVisible());
  shot(wizard, QStringLiteral("sql_1_scanning"));
  click(QStringLiteral("sqlWizard.cancel"));
  // Opened only after the cancel, so the answer arrives for a wizard that is already closed. It
  // must neither bring the wizard back nor save a set.
  release->set_value();
  pump();
  // Gives the closing time to finish before the wizard is looked up by name.
  advance(std::chrono::milliseconds(100));
  EXPECT_EQ(find(QStringLiteral("sqlWizard")), nullptr);
  EXPECT_FALSE(savedSet(appState(), "sql").has_value());
}

// Until their detection answers, the Hyper-V, bare-metal and System State
// wizards show the scanning panel with its sonar running, and none of them
// lets the user past it (a System State set saved then would record no role).
TEST_F(ServerWizardsTest, EachWizardScansUntilItsDetectionAnswers) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = release->get_future().share();
  // The fixture's own answer is copied into the lambda before the port is overwritten, so the
  // gated version can still give it once released.
  ports_.listVolumes = [gate, volumes = ports_.listVolumes] {
    gate.wait();
    return volumes();
  };
  ports_.detectRoles = [gate, roles = ports_.detectRoles] {
    gate.wait();
    return roles();
  };
  // Opened by the end of the test whatever it found, so no worker stays blocked.
  struct Release {
    std::shared_ptr<std::promise<void>> promise;
    ~Release() { promise->set_value(); }
  } releaseAtEnd{release};
  useWorkerThreads();
  openTab();
  struct Case {
    const char* workload;
    const char* shot;
  };
  // Only the first two have a gate. The Hyper-V wizard asks for its list after the first frame, so
  // it is still scanning when it is looked at here.
  for (const Case& c : {Case{"bmr", "bmr_0_scanning"}, Case{"sysstate", "sysstate_0_scanning"},
                        Case{"hyperv", "hyperv_0_scanning"}}) {
    SCOPED_TRACE(c.workload);
    // A QPointer turns null when the wizard is deleted, so it can still be tested after the
    // cancel.
    QPointer<WizardShell> wizard = tab_->openWizard(QString::fromLatin1(c.workload));
    pump();
    ASSERT_FALSE(wizard.isNull());
    // Searched from this wizard and not from the window, so a panel left from the case before
    // cannot be found by mistake.
    auto* scanning = wizard->findChild<WizardScanningPlaceholder*>(QStringLiteral("wizard.scanning"));
    ASSERT_NE(scanning, nullptr);
    EXPECT_TRUE(scanning->isVisible());
    EXPECT_TRUE(scanning->sonar()->running());
    EXPECT_FALSE(wizard->primaryButton()->isEnabled());
    shot(wizard, QString::fromLatin1(c.shot));
    click(wizard->objectName() + QStringLiteral(".cancel"));
    pump();
    // Closing may have deleted the wizard or only hidden it so far; either counts as closed.
    EXPECT_TRUE(wizard.isNull() || !wizard->isVisible());
  }
}

TEST_F(ServerWizardsTest, BareMetalKeepsTheSystemVolumeAndRefusesADestinationInsideTheImage) {
  auto* wizard = openWizard<BmrBackupWizard>(QStringLiteral("bmr"));
  auto* c = find<QAbstractButton>(QStringLiteral("bmrWizard.volume.0.button"));
  // The system volume is checked and locked: an image without it could not bring the machine back,
  // so the user cannot leave it out.
  EXPECT_TRUE(c->isChecked());
  EXPECT_FALSE(c->isEnabled());
  EXPECT_NE(find(QStringLiteral("bmrWizard.volume.0.required")), nullptr);
  EXPECT_EQ(find(QStringLiteral("bmrWizard.volume.1.label")), nullptr);
  click(QStringLiteral("bmrWizard.volume.1.button"));
  shot(wizard, QStringLiteral("bmr_1_volumes"));
  next(QStringLiteral("bmrWizard"));
  shot(wizard, QStringLiteral("bmr_2_notes"));
  next(QStringLiteral("bmrWizard"));
  // Google Drive is not offered as a destination for a bare-metal image.
  EXPECT_EQ(find(QStringLiteral("wizard.destinations.google_drive")), nullptr);
  click(QStringLiteral("wizard.destinations.local_pc.check"));
  auto* path = find<QLineEdit>(QStringLiteral("wizard.destinations.local_pc.path"));
  // D: was added to the image in the first step, so a folder on it is refused and the step stays
  // blocked until the path names another volume.
  QTest::keyClicks(path, QStringLiteral("D:\\Backups"));
  pump();
  EXPECT_FALSE(wizard->primaryButton()->isEnabled());
  EXPECT_TRUE(find<QLabel>(QStringLiteral("wizard.destinations.refusal"))->isVisible());
  shot(wizard, QStringLiteral("bmr_3_refused"));
  path->selectAll();
  // E: is not one of the chosen volumes, so the refusal goes and the button is enabled again.
  QTest::keyClicks(path, QStringLiteral("E:\\Backups"));
  pump();
  EXPECT_TRUE(wizard->primaryButton()->isEnabled());
  shot(wizard, QStringLiteral("bmr_3_destination"));
  next(QStringLiteral("bmrWizard"));
  shot(wizard, QStringLiteral("bmr_4_schedule"));
  next(QStringLiteral("bmrWizard"));
  EXPECT_EQ(find<QLineEdit>(QStringLiteral("wizard.review.name"))->text(), "BMR — SRV01");
  shot(wizard, QStringLiteral("bmr_5_review"));
  next(QStringLiteral("bmrWizard"));
  ASSERT_TRUE(pumpUntil([&] { return savedSet(appState(), "bmr").has_value(); }));
  const BackupSet set = *savedSet(appState(), "bmr");
  EXPECT_EQ(set.typeMetadata()->dump(),
            R"({"volumes":["C:","D:"],"critical_volumes":["C:"],"image_format":"wbadmin_vhdx"})");
  // For an image the file count holds the number of volumes chosen.
  EXPECT_EQ(set.fileCount(), 2);
  EXPECT_EQ(set.totalSizeBytes(), 360'000'000'000);
  EXPECT_EQ(set.scheduleType(), "weekly");
  EXPECT_EQ(set.scheduleDayOfWeek(), 7);
  // The test adds only the local folder; the other destination was chosen without a click.
  ASSERT_EQ(set.destinations().size(), 2u);
}

TEST_F(ServerWizardsTest, SystemStateOnADomainControllerRecordsItsRoles) {
  auto* wizard = openWizard<SystemStateBackupWizard>(QStringLiteral("sysstate"));
  // The rows carry their state as a dynamic property, so the test can read it without comparing
  // icons or colours.
  EXPECT_TRUE(find(QStringLiteral("sysstateWizard.component.4"))->property("included").toBool());
  EXPECT_FALSE(find(QStringLiteral("sysstateWizard.component.7"))->property("included").toBool());
  shot(wizard, QStringLiteral("sysstate_1_components"));
  next(QStringLiteral("sysstateWizard"));
  shot(wizard, QStringLiteral("sysstate_2_destination"));
  next(QStringLiteral("sysstateWizard"));
  shot(wizard, QStringLiteral("sysstate_3_schedule"));
  next(QStringLiteral("sysstateWizard"));
  // The review shows the same summary as the rules give, so the DNS role has no word here although
  // the saved metadata records it.
  EXPECT_EQ(find<QLabel>(QStringLiteral("wizard.review.row.0.value"))->text(), "Boot, Registry, System, COM+, AD");
  shot(wizard, QStringLiteral("sysstate_4_review"));
  next(QStringLiteral("sysstateWizard"));
  ASSERT_TRUE(pumpUntil([&] { return savedSet(appState(), "sysstate").has_value(); }));
  const BackupSet set = *savedSet(appState(), "sysstate");
  EXPECT_EQ(set.name(), "System State — SRV01");
  EXPECT_EQ(set.typeMetadata()->dump(),
            R"({"roles_detected":{"active_directory":true,"iis":false,"certificate_services":false,"dns":true,)"
            R"("hyperv":false}})");
  EXPECT_EQ(set.scheduleTime(), "03:00");
}

TEST_F(ServerWizardsTest, HypervPresetsAndCustomChoices) {
  HypervVmInfo web{.id = "vm-1", .name = "Web", .state = "Running", .memoryMb = 4096, .processorCount = 2};
  web.disks = {HypervDiskInfo{.sizeBytes = 1536}};
  HypervVmInfo db{.id = "vm-2", .name = "Db", .state = "Off", .memoryMb = 8192, .processorCount = 4};
  db.disks = {HypervDiskInfo{.sizeBytes = 1024}, HypervDiskInfo{.sizeBytes = 2048}};
  // The fixture's probe answers with these VMs, so they must be set before the wizard asks for the
  // host's list.
  probe_.vms = {web, db};
  auto* wizard = openWizard<HypervBackupWizard>(QStringLiteral("hyperv"));
  // The host's list is asked for after the first frame.
  advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(pumpUntil([&] { return !wizard->loading(); }));
  EXPECT_FALSE(find(QStringLiteral("wizard.scanning"))->isVisible());
  // No VM is chosen at the start, so the first step is blocked even though the list has arrived.
  EXPECT_FALSE(wizard->primaryButton()->isEnabled());
  // The second VM's disks are 1024 and 2048 bytes: 3072 in all, or 3.0 KB.
  EXPECT_EQ(wizard->findChild<QLabel*>(QStringLiteral("hypervWizard.vm.vm-2.description"))->text(),
            "Gen 2 · 4 vCPU · 8192 MB RAM · 2 disks · 3.0 KB");
  click(QStringLiteral("hypervWizard.vm.vm-1.button"));
  click(QStringLiteral("hypervWizard.vm.vm-2.button"));
  shot(wizard, QStringLiteral("hyperv_1_vms"));
  next(QStringLiteral("hypervWizard"));
  shot(wizard, QStringLiteral("hyperv_2_options"));
  next(QStringLiteral("hypervWizard"));
  shot(wizard, QStringLiteral("hyperv_3_destination"));
  next(QStringLiteral("hypervWizard"));
  shot(wizard, QStringLiteral("hyperv_4_schedule"));
  click(QStringLiteral("hypervWizard.preset.custom.button"));
  click(QStringLiteral("hypervWizard.kind.full_only.button"));
  // The synthetic full belongs to an incremental chain, so its option is hidden once only full
  // backups are made.
  EXPECT_FALSE(find(QStringLiteral("hypervWizard.syntheticFull"))->isVisible());
  shot(wizard, QStringLiteral("hyperv_4_schedule_custom"));
  click(QStringLiteral("hypervWizard.preset.aggressive.button"));
  // Picking a preset takes back the custom choice: the kind was "full_only" a moment ago and is
  // the chain again.
  EXPECT_EQ(wizard->choices().backupKind, "incremental_chain");
  next(QStringLiteral("hypervWizard"));
  EXPECT_EQ(find<QLineEdit>(QStringLiteral("wizard.review.name"))->text(), "Hyper-V: 2 VMs");
  shot(wizard, QStringLiteral("hyperv_5_review"));
  next(QStringLiteral("hypervWizard"));
  ASSERT_TRUE(pumpUntil([&] { return savedSet(appState(), "hyperv").has_value(); }));
  const BackupSet set = *savedSet(appState(), "hyperv");
  // The preset supplies the intervals and the chain length of 24. The ids and names are in the
  // same order, so each name can be matched to its id by position.
  EXPECT_EQ(set.typeMetadata()->dump(),
            R"({"vm_ids":["vm-1","vm-2"],"vm_names":["Web","Db"],"application_aware":true,"retain_versions":30,)"
            R"("backup_kind_schedule":"incremental_chain","full_interval":"daily","incremental_interval":"hourly",)"
            R"("synthetic_full_on_chain_cap":true,"hyperv_rpo_preset":"aggressive","chain_length":24})");
  EXPECT_EQ(set.scheduleType(), "daily");
  // For Hyper-V the file count is the number of VMs and the size is the sum of all their disks,
  // 4608 bytes here.
  EXPECT_EQ(set.fileCount(), 2);
  EXPECT_EQ(set.totalSizeBytes(), 1536 + 1024 + 2048);
}

}  // namespace
}  // namespace corvane::ui::testing
