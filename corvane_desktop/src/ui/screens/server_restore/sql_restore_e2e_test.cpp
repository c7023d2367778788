// The SQL Server restore page end to end on the simulated server SRV01: the
// real SQL backup runner stores a full, a differential and two logs of two
// databases while their pages change; the databases are then dropped from
// the server. Driven through its widgets with the real listing and the real
// restore runner, the page brings back (a) the chain up to a moment inside
// the second log, picked as a date then a time, whose pages then equal the
// stand-in's own snapshot of the source at that moment, and (b) one
// database from a single restore point with its data file moved, which
// SQL Server then writes at the new path.
#include <gtest/gtest.h>

#include <QtTest/QTest>
#include <QtWidgets/QCalendarWidget>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QTimeEdit>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>

#include "core/sim_clock.h"
#include "services/jobs/job_backends.h"
#include "services/restore/real_restore_runner.h"
#include "services/sql/sql_backup_runner.h"
#include "sql/sql_engine.h"
#include "sql/sql_state.h"
#include "ui/screens/server_restore/sql_restore_screen.h"
#include "ui/testkit/card_fit.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/sim_host_layers.h"
#include "ui/widgets/chip.h"

// Test failures name texts instead of their bytes.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace corvane::ui::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;

// Monday 2 March 2026, 10:00 UTC. The window tests run with TZ=UTC, so the
// pickers' local time and the simulated server's time agree.
const SystemTime kT0 = std::chrono::system_clock::from_time_t(1772445600);
constexpr const char* kInstance = "MSSQLSERVER";

class SqlRestoreOnServer : public ScreensOnSim<SrvSimLayer> {
 protected:
  void SetUp() override {
    ScreensOnSim::SetUp();
    if (HasFatalFailure()) return;
    useWorkerThreads();
    startApp();
    destination_ = localDestination("sql");
    set_ = setOfType("full");
    appState().addBackupSet(set_);
    pump();
  }

  BackupSet setOfType(const std::string& type) const {
    BackupSetFields f;
    f.id = "1700000000500";
    f.name = "SRV01 databases";
    f.backupType = "sql";
    f.typeMetadata = Json{{"connection_target", "SRV01"}, {"sql_backup_type", type}, {"databases", {"Sales", "Hr"}}};
    f.scheduleType = "manual";
    f.destinations = {destination_};
    return BackupSet(f);
  }
  srvsim::SqlSimContext server() {
    srvsim::SqlSimContext ctx;
    ctx.hostRoot = sim().root();
    ctx.computerName = "SRV01";
    return ctx;
  }
  void clockAt(SystemTime t) {
    sim().updateHost([&](winsim::Json& h) { h["clock"] = winsim::Json{{"frozen", winsim::isoTime(t)}}; });
  }
  void writeAt(const std::string& db, std::int64_t first, std::int64_t count, SystemTime at, std::uint64_t seed) {
    srvsim::writePages(server(), kInstance, srvsim::PageWrite{db, first, count, at, seed});
  }
  // One run of the SQL backup runner at the simulated moment `at`.
  void backUp(const std::string& type, SystemTime at) {
    clockAt(at);
    const BackupSet run = setOfType(type);
    SqlBackupRunner runner(run, userId(), {SqlBackupDestination{"Local PC", buildDestinationBackend(run.destinations()[0])}},
                           4);
    const RunnerResult result = runner.run({});
    ASSERT_TRUE(result.success) << type << ": " << result.errorMessage.value_or("");
  }
  // The data file's path as the server records it; empty without the database.
  std::string dataPathOf(const std::string& db) {
    const srvsim::SimInstance in = srvsim::SqlInstanceStore(sim().root(), kInstance).read();
    const srvsim::SimDatabase* d = in.findDatabase(db);
    return d && d->dataFile() ? d->dataFile()->physical : std::string();
  }
  std::string digestOf(const std::string& db) {
    const std::string path = dataPathOf(db);
    return path.empty() ? std::string("missing") : sim().sha256(sim().mapped(path));
  }
  std::string stateOf(const std::string& db) {
    const srvsim::SimInstance in = srvsim::SqlInstanceStore(sim().root(), kInstance).read();
    const srvsim::SimDatabase* d = in.findDatabase(db);
    return d ? d->state : "missing";
  }
  // The stand-in's view of the database's pages at a moment.
  std::string snapshotAt(const std::string& db, SystemTime at) {
    const fs::path out = scratch() / (db + "-" + std::to_string(winsim::epochMs(at)) + ".mdf");
    srvsim::snapshotAt(server(), kInstance, db, std::nullopt, at, out);
    return sim().sha256(out);
  }
  // DROP DATABASE as SQL Server does it: the catalog entry and its files go.
  void drop(const std::string& db) {
    srvsim::SqlInstanceStore(sim().root(), kInstance).update([&](srvsim::SimInstance& in) {
      const srvsim::SimDatabase* d = in.findDatabase(db);
      ASSERT_NE(d, nullptr) << db;
      for (const srvsim::SqlDbFile& f : d->files) fs::remove(sim().mapped(f.physical));
      fs::remove(srvsim::undoPath(sim().root(), in.name, d->id));
      in.databases.erase(in.databases.begin() + (d - in.databases.data()));
    });
    ASSERT_EQ(stateOf(db), "missing");
  }
  // The set's restore points as the restore wizard lists them, oldest first.
  std::vector<ManifestInfo> restorePoints() {
    RealRestoreRunner::Options options;
    options.backendFactory = [](const DestinationConfig& d) { return buildDestinationBackend(d); };
    std::vector<ManifestInfo> points = RealRestoreRunner(userId(), {set_}, options).listManifests();
    std::sort(points.begin(), points.end(),
              [](const ManifestInfo& a, const ManifestInfo& b) { return a.completedAt.time < b.completedAt.time; });
    return points;
  }

  // The page pushed as the routing pushes it, with its real ports, once its
  // chain candidates are listed.
  void openPage(const ManifestInfo& point) {
    page_ = openSqlRestore(app().pages(), point);
    pump();
    ASSERT_TRUE(pumpUntil([&] { return !shown("sqlRestore.pointLoading"); }, std::chrono::seconds(30)));
  }
  template <class W = QWidget>
  W* on(const char* name) const {
    W* w = page_ ? page_->findChild<W*>(QString::fromLatin1(name)) : nullptr;
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  bool shown(const char* name) const {
    QWidget* w = page_ ? page_->findChild<QWidget*>(QString::fromLatin1(name)) : nullptr;
    return w && w->isVisibleTo(page_);
  }
  QString text(const char* name) const {
    auto* label = on<QLabel>(name);
    return label ? label->text() : QString();
  }
  void press(const char* name) {
    auto* button = on<QAbstractButton>(name);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisibleTo(page_) && button->isEnabled()) << name;
    // Near the left edge: a radio button or check box takes clicks on its
    // indicator and text only, not across the whole row it spans.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(std::min(8, button->width() / 2), button->height() / 2));
    pump();
  }
  void type(const char* name, const QString& value) {
    auto* field = on<QLineEdit>(name);
    ASSERT_NE(field, nullptr);
    field->setFocus();
    QTest::keyClicks(field, value);
    pump();
  }
  int panel() const { return page_->findChild<QStackedWidget*>()->currentIndex(); }
  // Presses the run button and waits for the result panel, moving virtual
  // time so that the paced progress reaches the page.
  void runToResult() {
    press("sqlRestore.run");
    ASSERT_TRUE(pumpUntil(
        [&] {
          advance(std::chrono::milliseconds(100));
          return page_ && panel() == 2 && !appState().hasActiveRestores();
        },
        std::chrono::seconds(180)));
  }

  DestinationConfig destination_{BackupDestination::localPc, std::string()};
  BackupSet set_{BackupSetFields{}};
  QPointer<SqlRestoreScreen> page_;
};

TEST_F(SqlRestoreOnServer, AChainToAMomentInsideTheSecondLogAndAMovedSinglePointAreRestoredThroughThePage) {
  clockAt(kT0);
  sim().addDatabase("Sales", 40);
  sim().addDatabase("Hr", 24);
  backUp("full", kT0 + minutes(5));
  ASSERT_FALSE(HasFatalFailure());
  writeAt("Sales", 2, 4, kT0 + minutes(8), 21);
  writeAt("Hr", 1, 2, kT0 + minutes(8), 22);
  backUp("differential", kT0 + minutes(10));
  writeAt("Sales", 12, 5, kT0 + minutes(12), 23);
  writeAt("Hr", 6, 3, kT0 + minutes(12), 24);
  backUp("log", kT0 + minutes(15));
  writeAt("Sales", 3, 6, kT0 + minutes(21), 25);
  writeAt("Hr", 20, 8, kT0 + minutes(21), 26);  // grows past the end
  writeAt("Sales", 30, 4, kT0 + minutes(23), 27);
  writeAt("Hr", 2, 2, kT0 + minutes(23), 28);
  backUp("log", kT0 + minutes(25));
  ASSERT_FALSE(HasFatalFailure());

  // The moment to reach lies between the second log's two writes.
  const SystemTime stop = kT0 + minutes(22);
  std::map<std::string, std::string> atStop, atDifferential;
  for (const char* db : {"Sales", "Hr"}) {
    atStop[db] = snapshotAt(db, stop);
    atDifferential[db] = snapshotAt(db, kT0 + minutes(10));
    ASSERT_NE(atStop[db], snapshotAt(db, kT0 + minutes(15))) << db << ": the stop must apply part of the second log";
    ASSERT_NE(atStop[db], digestOf(db)) << db << ": the stop must leave part of the second log out";
    ASSERT_NE(atStop[db], atDifferential[db]);
  }
  for (const char* db : {"Sales", "Hr"}) drop(db);
  const std::vector<ManifestInfo> points = restorePoints();
  ASSERT_EQ(points.size(), 4u);

  // (a) A chain from the full up to the second log, stopped at the moment.
  openPage(points[0]);
  ASSERT_TRUE(shown("sqlRestore.chain")) << "four restore points offer a chain";
  press("sqlRestore.chain");
  auto* stopPoint = on<QComboBox>("sqlRestore.stopPoint");
  ASSERT_NE(stopPoint, nullptr);
  ASSERT_EQ(stopPoint->count(), 4);
  EXPECT_EQ(stopPoint->currentIndex(), 0) << "the page's own point is the first stop point";
  stopPoint->setFocus();
  QTest::keyClick(stopPoint, Qt::Key_End);
  pump();
  ASSERT_EQ(stopPoint->currentIndex(), 3);
  EXPECT_TRUE(stopPoint->currentText().endsWith(QStringLiteral("  ·  LOG")));
  EXPECT_EQ(text("sqlRestore.chainSummary"), QStringLiteral("Will apply 1 full + 1 differential + 2 log backups in sequence."));
  EXPECT_FALSE(shown("sqlRestore.noFullWarning"));
  press("sqlRestore.stopAtBox");
  press("sqlRestore.stopAtButton");
  ASSERT_NE(presenter_.current(), nullptr);
  auto* calendar = presenter_.current()->findChild<QCalendarWidget*>(QStringLiteral("datePicker.calendar"));
  ASSERT_NE(calendar, nullptr);
  calendar->setSelectedDate(QDate(2026, 3, 2));
  ASSERT_TRUE(presenter_.press(QStringLiteral("OK")));
  pump();
  ASSERT_NE(presenter_.current(), nullptr) << "the time picker follows the date";
  auto* time = presenter_.current()->findChild<QTimeEdit*>(QStringLiteral("timePicker.time"));
  ASSERT_NE(time, nullptr);
  time->setTime(QTime(10, 22));
  ASSERT_TRUE(presenter_.press(QStringLiteral("OK")));
  pump();
  EXPECT_EQ(on<QPushButton>("sqlRestore.stopAtButton")->text(), QStringLiteral("Stop at 2026-03-02 10:22"));
  EXPECT_EQ(text("sqlRestore.chainSummary"), QStringLiteral("Will apply 1 full + 1 differential + 2 log backups in sequence."));
  EXPECT_EQ(on<QPushButton>("sqlRestore.run")->text(), QStringLiteral("Restore 2 databases"));
  shoot(&app().window(), QStringLiteral("sql_restore/e2e_window"));
  shoot(page_, QStringLiteral("sql_restore/e2e_chain_stop_at"), QSize(1000, 1100));
  const QStringList chainFaults = unfittedCards(page_);
  EXPECT_TRUE(chainFaults.isEmpty()) << chainFaults.join(QStringLiteral("; ")).toStdString();
  runToResult();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(text("sqlRestore.summaryTitle"), QStringLiteral("Restore completed")) << text("sqlRestore.report.0.line").toStdString();
  EXPECT_EQ(text("sqlRestore.summaryLine"), QStringLiteral("Restored to SRV01"));
  EXPECT_TRUE(shown("sqlRestore.report.1")) << "one tile per database";
  for (const char* db : {"Sales", "Hr"}) {
    EXPECT_EQ(stateOf(db), "ONLINE") << db;
    EXPECT_EQ(digestOf(db), atStop[db]) << db << " differs from the source at the stop time";
  }
  const std::vector<std::string> statements = sim().sqlStatements();
  EXPECT_NE(std::find_if(statements.begin(), statements.end(),
                         [](const std::string& s) { return s.find("STOPAT = '2026-03-02T10:22:00'") != std::string::npos; }),
            statements.end());
  shoot(page_, QStringLiteral("sql_restore/e2e_result"), QSize(1000, 600));
  const QStringList resultFaults = unfittedCards(page_);
  EXPECT_TRUE(resultFaults.isEmpty()) << resultFaults.join(QStringLiteral("; ")).toStdString();
  press("sqlRestore.done");
  EXPECT_TRUE(pumpUntil([&] { return page_.isNull() || !page_->isVisible(); }));

  // (b) Sales alone from the differential's point, its data file moved.
  const std::string recorded = dataPathOf("Sales");
  ASSERT_FALSE(recorded.empty());
  drop("Sales");
  ASSERT_FALSE(HasFatalFailure());
  openPage(points[1]);
  EXPECT_TRUE(on<QRadioButton>("sqlRestore.single")->isChecked());
  auto* hr = page_->findChild<QCheckBox*>(QStringLiteral("sqlRestore.db.1"));
  ASSERT_NE(hr, nullptr);
  ASSERT_EQ(hr->accessibleName(), QStringLiteral("Restore Hr"));
  press("sqlRestore.db.1");
  EXPECT_EQ(on<QPushButton>("sqlRestore.run")->text(), QStringLiteral("Restore 1 database"));
  press("sqlRestore.movesToggle");
  press("sqlRestore.addMove");
  EXPECT_EQ(on<QComboBox>("sqlRestore.move.0.database")->currentText(), QStringLiteral("Sales"));
  const std::string moved = "D:\\SQLData\\Moved\\Sales_copy.mdf";
  type("sqlRestore.move.0.logical", QStringLiteral("Sales"));
  type("sqlRestore.move.0.path", QString::fromStdString(moved));
  EXPECT_TRUE(on<QPushButton>("sqlRestore.movesToggle")->text().endsWith(QStringLiteral("1 file move configured")));
  auto* selectionChip = on<QWidget>("sqlRestore.tile.0")->findChild<Chip*>();
  ASSERT_NE(selectionChip, nullptr);
  EXPECT_EQ(selectionChip->text(), QStringLiteral("DIFFERENTIAL"));
  runToResult();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(text("sqlRestore.summaryTitle"), QStringLiteral("Restore completed")) << text("sqlRestore.report.0.line").toStdString();
  EXPECT_FALSE(shown("sqlRestore.report.1")) << "Hr was not selected";
  auto* resultChip = on<QWidget>("sqlRestore.report.0")->findChild<Chip*>();
  ASSERT_NE(resultChip, nullptr);
  EXPECT_EQ(resultChip->text(), QStringLiteral("DIFFERENTIAL"));
  EXPECT_EQ(resultChip->colour(), selectionChip->colour()) << "a type's chip looks the same on both panels";
  EXPECT_EQ(dataPathOf("Sales"), moved);
  ASSERT_TRUE(fs::is_regular_file(sim().mapped(moved)));
  EXPECT_EQ(sim().sha256(sim().mapped(moved)), atDifferential["Sales"]);
  EXPECT_FALSE(fs::exists(sim().mapped(recorded))) << "nothing is written at the recorded path " << recorded;
  EXPECT_EQ(stateOf("Sales"), "ONLINE");
  EXPECT_EQ(digestOf("Hr"), atStop["Hr"]) << "Hr is left as the chain restore made it";
}

}  // namespace
}  // namespace corvane::ui::testing
