// The SQL Server wizard end to end on the simulated server SRV01: the
// wizard finds the instance, tests and stores a SQL login, and saves a set
// of two databases; Backup Now on its card runs the real SQL runner as that
// login; the restore service lists the point, and the SQL restore runner
// puts both databases back into the instance page for page.
#include <gtest/gtest.h>

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "core/sim_root.h"
#include "services/sql/sql_restore_runner.h"
#include "sql/sql_state.h"
#include "srv_layout.h"
#include "ui/screens/server_backup/server_backup_e2e_test_fixture.h"
#include "ui/screens/server_backup/sql_backup_wizard.h"

namespace corvane::ui::testing {
namespace {

using SqlWizardEndToEnd = ServerBackupOnSim<SrvSimLayer>;

TEST_F(SqlWizardEndToEnd, TwoDatabasesWithASqlLoginAreBackedUpAndRestoredPageForPage) {
  sim().addDatabase("Sales", 48);
  sim().addDatabase("Orders", 24);
  sim().writePages("Sales", 3, 10, 21);
  sim().writePages("Orders", 0, 6, 22);
  auto pagesOf = [&](const std::string& db) {
    const srvsim::SimInstance in = srvsim::SqlInstanceStore(sim().root(), "MSSQLSERVER").read();
    const srvsim::SimDatabase* d = in.findDatabase(db);
    return d ? winsim::sha256File(sim().mapped(d->dataFile()->physical)) : std::string("missing");
  };
  const std::string sales = pagesOf("Sales"), orders = pagesOf("Orders");

  auto* wizard = openWizard<SqlBackupWizard>(QStringLiteral("sql"));
  ASSERT_NE(wizard, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return !wizard->loading(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(wizard->selectedInstance().has_value());
  EXPECT_EQ(wizard->selectedInstance()->connectionTarget, "SRV01");
  next(QStringLiteral("sqlWizard"));
  click(QStringLiteral("sqlWizard.auth.sql.button"));
  type(QStringLiteral("sqlWizard.login"), QString::fromUtf8(srvsim::kSrvSqlLogin));
  type(QStringLiteral("sqlWizard.password"), QString::fromUtf8(srvsim::kSrvSqlPassword));
  click(QStringLiteral("sqlWizard.test"));
  ASSERT_TRUE(pumpUntil([&] { return !wizard->testing(); }, std::chrono::seconds(60)));
  EXPECT_EQ(find<QLabel>(QStringLiteral("sqlWizard.testMessage"))->text(), "Connected successfully");
  next(QStringLiteral("sqlWizard"));
  click(QStringLiteral("sqlWizard.allDatabases"));
  type(QStringLiteral("sqlWizard.databases"), QStringLiteral("Sales, Orders"));
  click(QStringLiteral("sqlWizard.type.full.button"));
  next(QStringLiteral("sqlWizard"));  // databases
  next(QStringLiteral("sqlWizard"));  // destination: this account's cloud
  next(QStringLiteral("sqlWizard"));  // schedule
  next(QStringLiteral("sqlWizard"));  // review: save
  const std::optional<BackupSet> set = savedSet("sql");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->typeMetadata()->value("credential_id", ""), "sql:SRV01");

  const std::size_t callsBefore = sim().journalOf("sqlcmd").size();
  ASSERT_EQ(backUpNow(set->id()), "completed") << lastError_;
  // Every call of the run logged in as the wizard's login.
  const std::vector<winsim::Json> calls = sim().journalOf("sqlcmd");
  ASSERT_GT(calls.size(), callsBefore);
  bool backedUp = false;
  for (std::size_t i = callsBefore; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i]["extras"].value("login", ""), srvsim::kSrvSqlLogin) << calls[i].dump();
    backedUp = backedUp || calls[i].dump().find("BACKUP DATABASE") != std::string::npos;
  }
  EXPECT_TRUE(backedUp);

  const std::vector<ManifestInfo> points = restorePoints(*set);
  ASSERT_EQ(points.size(), 1u);
  ASSERT_TRUE(points.front().destinationIndex.has_value());

  // The live databases change; the restore puts the backed-up pages back.
  sim().writePages("Sales", 0, 20, 91);
  sim().writePages("Orders", 2, 4, 92);
  ASSERT_NE(pagesOf("Sales"), sales);
  SqlRestoreOptions options;
  options.replaceExisting = true;
  SqlRestoreRunner runner(buildDestinationBackend(set->destinations()[*points.front().destinationIndex]), *set,
                          userId(), points.front().key, options);
  const SqlRestoreResult result = runner.restore();
  ASSERT_TRUE(result.success) << (result.reports.empty() ? std::string() : result.reports.front().error.value_or(""));
  ASSERT_EQ(result.reports.size(), 2u);
  EXPECT_EQ(pagesOf("Sales"), sales);
  EXPECT_EQ(pagesOf("Orders"), orders);
}

// The databases step offers what the instance holds (the user databases,
// listed with the wizard's login, any name): ticking fills the typed list,
// unticking takes a name out, and a name can still be typed beside them.
TEST_F(SqlWizardEndToEnd, TheDatabasesStepOffersTheInstancesDatabasesToPick) {
  sim().addDatabase("Sales", 8);
  sim().addDatabase("Orders", 8);
  sim().addDatabase("Z\u00fcrich Ops", 8);
  auto* wizard = openWizard<SqlBackupWizard>(QStringLiteral("sql"));
  ASSERT_NE(wizard, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return !wizard->loading(); }, std::chrono::seconds(60)));
  next(QStringLiteral("sqlWizard"));
  click(QStringLiteral("sqlWizard.auth.sql.button"));
  type(QStringLiteral("sqlWizard.login"), QString::fromUtf8(srvsim::kSrvSqlLogin));
  type(QStringLiteral("sqlWizard.password"), QString::fromUtf8(srvsim::kSrvSqlPassword));
  next(QStringLiteral("sqlWizard"));
  click(QStringLiteral("sqlWizard.allDatabases"));
  const auto detected = [&] {
    QStringList names;
    for (auto* box : find<QWidget>(QStringLiteral("sqlWizard.detected"))->findChildren<QCheckBox*>())
      names << box->text();
    return names;
  };
  ASSERT_TRUE(pumpUntil([&] { return detected().size() == 3; }, std::chrono::seconds(60)))
      << find<QLabel>(QStringLiteral("sqlWizard.detected.status"))->text().toStdString();
  QStringList listed = detected();
  listed.sort();
  EXPECT_EQ(listed, (QStringList{"Orders", "Sales", QStringLiteral("Z\u00fcrich Ops")}));
  const auto box = [&](const QString& name) {
    for (auto* b : find<QWidget>(QStringLiteral("sqlWizard.detected"))->findChildren<QCheckBox*>())
      if (b->text() == name) return b;
    return static_cast<QCheckBox*>(nullptr);
  };
  auto* names = find<QLineEdit>(QStringLiteral("sqlWizard.databases"));
  EXPECT_FALSE(wizard->primaryButton()->isEnabled());
  box(QStringLiteral("Z\u00fcrich Ops"))->click();
  box(QStringLiteral("Sales"))->click();
  pump();
  EXPECT_EQ(names->text(), QStringLiteral("Z\u00fcrich Ops, Sales"));
  EXPECT_TRUE(wizard->primaryButton()->isEnabled());
  shot(wizard, QStringLiteral("sql_databases_detected"));
  box(QStringLiteral("Z\u00fcrich Ops"))->click();
  pump();
  EXPECT_EQ(names->text(), QStringLiteral("Sales"));
  type(QStringLiteral("sqlWizard.databases"), QStringLiteral(", HR, Orders"));  // typing stays possible
  EXPECT_TRUE(box(QStringLiteral("Orders"))->isChecked());
  EXPECT_TRUE(box(QStringLiteral("Sales"))->isChecked());
  EXPECT_EQ(wizard->databaseList(), (QStringList{"Sales", "HR", "Orders"}));
}

}  // namespace
}  // namespace corvane::ui::testing
