// The job history over the real state and its stored job rows: the chips
// and their exact matches, the table's cells, the empty state, the detail
// with its ten tiles and error box and the way back with the filters kept,
// the list following a change of the state, and the CSV export (quoting,
// formula guard, read back by a parser; replacing a file asks first).
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "ui/screens/history/history_export.h"
#include "ui/screens/history/history_rules.h"
#include "ui/screens/history/history_screen.h"
#include "ui/screens/history/history_table.h"
#include "ui/screens/history/job_detail.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"
#include "ui/widgets/status_badge.h"

// Stands in the global namespace because GoogleTest looks PrintTo up through the argument's type,
// and QString lives there. A failed comparison then prints the text in quotes.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace corvane::ui::testing {
namespace {

// An RFC 4180 reader: quoted fields with doubled quotes, CRLF between records.
std::vector<QStringList> parseCsv(const QString& text) {
  std::vector<QStringList> records;
  QStringList fields;
  QString field;
  // True between an opening quote and its closing one; commas and line breaks are plain text in
  // that span.
  bool quoted = false;
  for (int i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (quoted) {
      // Two quotes in a row inside a quoted field stand for one, and the second is skipped. The
      // input "a""b" with its outer quotes reads as a"b.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields << field;
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // The CRLF ends the last field and the record together, and ++i steps over the line feed. A
      // lone carriage return or line feed outside quotes falls to the last branch and is kept as
      // text.
      fields << field;
      field.clear();
      records.push_back(fields);
      fields.clear();
      ++i;
    } else {
      field += c;
    }
  }
  // Whatever follows the last CRLF is still in field or fields at this point and never reaches
  // records. The check does not stop the function, so the caller still gets the finished records.
  EXPECT_TRUE(field.isEmpty() && fields.isEmpty()) << "the last record ends with CRLF";
  return records;
}

// Runs the screen against a real database and application. A test seeds its jobs, calls open(),
// then clicks and types on the real widgets and reads back what they show. The order matters, as
// open() starts the application on what the database holds by then.
class HistoryTest : public UiTest {
 protected:
  // The base class goes first because db_ comes from it. The setting is stored before open()
  // starts the application.
  void SetUp() override {
    UiTest::SetUp();
    db_.saveSetting("service_install_offered", "1");
  }
  // Holds the fields that the tests vary; seed() gives the others fixed values.
  struct Seed {
    std::string id;
    std::string set;
    std::string type;
    std::string status;
    std::string started;  // local "YYYY-MM-DDTHH:MM:SS.mmm" or with "Z"
    std::int64_t seconds = 0;
    double dedup = 0;
    std::optional<std::string> error{};
  };
  // The fixed values make the expected texts the same for every seeded job: 12 of 14 files, 3 *
  // 1024 * 1024 bytes as "3.0 MB", 1536 bytes as "1.5 KB", and 40 chunks made up of 9 new and 31
  // deduped.
  void seed(const std::vector<Seed>& seeds) {
    for (const Seed& s : seeds) {
      BackupJobFields f;
      f.id = s.id;
      f.backupSetId = "set-" + s.id;
      f.backupSetName = s.set;
      f.jobType = s.type;
      f.status = s.status;
      // The result is dereferenced at once, so a seed's time must be in a form that parse()
      // accepts.
      f.startedAt = *IsoTime::parse(s.started);
      f.durationSeconds = s.seconds;
      f.dedupSavingsPercent = s.dedup;
      f.errorMessage = s.error;
      f.filesProcessed = 12;
      f.filesTotal = 14;
      f.bytesProcessed = 3 * 1024 * 1024;
      f.bytesUploaded = 1536;
      f.chunksTotal = 40;
      f.chunksNew = 9;
      f.chunksDeduped = 31;
      db_.saveBackupJob(BackupJob(f));
    }
  }
  // The usual history: newest first by start time.
  void seedUsual() {
    // The tests pick these rows by position, so their order is part of the expectations. Between
    // them they bring a name with a comma and quotes, a type that has no chip, a UTC time with
    // microseconds, a status in another letter case, and savings of zero and below zero.
    seed({
        {"1772528700000", "Documents", "incremental", "completed", "2026-03-03T09:05:00.000", 59, 12.46},
        {"1772442000000", "Mail, \"quoted\"", "incremental", "failed", "2026-03-02T09:00:00.000", 61, 0,
         std::string("Destination not writable: /mnt/backup")},
        {"1772355600000", "Hyper-V host", "hyperv", "completed", "2026-03-01T09:00:00.123456Z", 3700, 33.5},
        {"1772269200000", "Photos", "incremental", "Completed", "2026-02-28T09:00:00.000", 5, -1},
        {"1772182800000", "Docs", "incremental", "cancelled", "2026-02-27T09:00:00.000", 0, 0},
    });
  }
  // Starts the application only when it is not running yet, then builds a new page on its context.
  HistoryScreen* open() {
    if (!app_) startApp();
    page_ = new HistoryScreen(app().pages());
    // A closed page deletes itself. page_ is a QPointer and turns null when that happens, so
    // TearDown() does not delete it twice.
    page_->setAttribute(Qt::WA_DeleteOnClose);
    page_->resize(1000, 700);
    page_->show();
    pump();
    return page_;
  }
  // The page was built on the application's context, so it goes before the base class tears down.
  // If no page was opened the pointer is null, and deleting null does nothing.
  void TearDown() override {
    delete page_.data();
    UiTest::TearDown();
  }
  // Sends a real mouse click, so the button's own toggling takes part in the test. A missing chip
  // ends this helper only; the calling test goes on with a recorded failure.
  void chip(const QString& name) {
    auto* b = page_->findChild<QPushButton*>(name);
    ASSERT_NE(b, nullptr) << name.toStdString();
    QTest::mouseClick(b, Qt::LeftButton);
    pump();
  }
  // Empty when the table is hidden, which is the case in the empty state and also while the detail
  // replaces the list.
  std::vector<QStringList> rows() const {
    std::vector<QStringList> out;
    if (!page_->table()->isVisibleTo(page_)) return out;
    for (HistoryRow* r : page_->table()->rows()) out.push_back(r->cells());
    return out;
  }
  // The backup set's name is the first column.
  QStringList names() const {
    QStringList out;
    for (const auto& r : rows()) out << r[0];
    return out;
  }
  bool emptyShown() const { return page_->findChild<QWidget*>(QStringLiteral("history.empty"))->isVisibleTo(page_); }
  void shot(const QString& name) { shoot(page_, QStringLiteral("history/") + name, QSize(1000, 700)); }

  QPointer<HistoryScreen> page_;
};

TEST_F(HistoryTest, TableCellsNewestFirst) {
  seedUsual();
  open();
  const auto r = rows();
  ASSERT_EQ(r.size(), 5u);
  // The stored "completed" reads "Success" on the badge, and 12.46 is rounded to "12%".
  EXPECT_EQ(r[0], QStringList({"Documents", "incremental", "Success", "3/3 09:05", "59s", "1.5 KB", "12%"}));
  // 61 seconds read as "1m 1s", and a saving of 0 gives the dash instead of "0%".
  EXPECT_EQ(r[1], QStringList({"Mail, \"quoted\"", "incremental", "Failed", "3/2 09:00", "1m 1s", "1.5 KB",
                               QString::fromUtf8("—")}));
  EXPECT_EQ(r[2][3], "3/1 09:00");
  // 3700 seconds are 1 h 1 min 40 s; from an hour up the seconds are dropped.
  EXPECT_EQ(r[2][4], "1h 1m");
  EXPECT_EQ(r[2][6], "34%");  // 33.5 rounds half away from zero
  EXPECT_EQ(r[3][2], "Completed");  // an unknown status shows as itself
  // The stored saving is -1. Only values above 0 give a percentage, so it shows the same dash as
  // 0.
  EXPECT_EQ(r[3][6], QString::fromUtf8("—"));
  QLabel* dedup = page_->table()->rows()[0]->dedupLabel();
  // The colour comes from the table's style sheet, which reaches the label's palette when the
  // label is polished, so this must come before the palette is read.
  dedup->ensurePolished();
  EXPECT_EQ(dedup->palette().color(QPalette::WindowText), QColor(0x87, 0xC7, 0x2B));
  EXPECT_TRUE(page_->findChild<QPushButton*>(QStringLiteral("history.status.all"))->isChecked());
  EXPECT_TRUE(page_->findChild<QPushButton*>(QStringLiteral("history.type.all"))->isChecked());
  shot(QStringLiteral("list"));
}

TEST_F(HistoryTest, ChipsMatchExactly) {
  seedUsual();
  open();
  // One pair of filters with the names they must list, in table order; an empty list means that
  // the empty state is expected.
  struct Case {
    const char* status;
    const char* type;
    QStringList names;
  };
  const Case cases[] = {
      {"completed", "all", {"Documents", "Hyper-V host"}},  // "Completed" is not "completed"
      {"failed", "all", {"Mail, \"quoted\""}},
      {"running", "all", {}},
      {"cancelled", "all", {"Docs"}},
      {"all", "incremental", {"Documents", "Mail, \"quoted\"", "Photos", "Docs"}},
      {"completed", "incremental", {"Documents"}},
      {"all", "full", {}},
      {"all", "restore", {}},
      {"all", "all", {"Documents", "Mail, \"quoted\"", "Hyper-V host", "Photos", "Docs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + "/" + c.type);
    // The cases share one page. Both chips are clicked in each case, so no case depends on the
    // filters that the one before it left.
    chip(QStringLiteral("history.status.") + c.status);
    chip(QStringLiteral("history.type.") + c.type);
    EXPECT_EQ(names(), c.names);
    EXPECT_EQ(emptyShown(), c.names.isEmpty());
    EXPECT_EQ(page_->statusFilter(), c.status);
    EXPECT_EQ(page_->typeFilter(), c.type);
    for (const QString& v : kHistoryStatuses) {
      // Exactly one status chip may be checked, so the other chips are checked for being off as
      // well.
      EXPECT_EQ(page_->findChild<QPushButton*>("history.status." + v)->isChecked(), v == c.status);
    }
    if (std::string(c.status) == "completed" && std::string(c.type) == "incremental") shot(QStringLiteral("filtered"));
    if (std::string(c.type) == "full") shot(QStringLiteral("no_jobs_found"));
  }
  // Pressing the selected chip keeps it.
  chip(QStringLiteral("history.type.all"));
  // The last case left the type at "all", so this was a click on a chip already chosen, which a
  // checkable button alone would have switched off.
  EXPECT_TRUE(page_->findChild<QPushButton*>(QStringLiteral("history.type.all"))->isChecked());
  EXPECT_EQ(page_->findChild<QPushButton*>(QStringLiteral("history.type.full"))->toolTip(),
            "No job is stored as full: file backups are Incremental, server backups show under All");
  EXPECT_EQ(page_->findChild<QPushButton*>(QStringLiteral("history.type.restore"))->toolTip(),
            "Restores are not kept in the job history");
  EXPECT_EQ(page_->findChild<QPushButton*>(QStringLiteral("history.type.incremental"))->text(), "Incremental");
}

// Nothing is seeded, so the empty state comes from a state without jobs and not from filters that
// match none. The export button stays enabled even then.
TEST_F(HistoryTest, EmptyHistory) {
  open();
  EXPECT_TRUE(emptyShown());
  EXPECT_EQ(page_->findChild<QLabel*>(QStringLiteral("history.empty.title"))->text(), "No jobs found");
  EXPECT_EQ(page_->findChild<QLabel*>(QStringLiteral("history.empty.hint"))->text(),
            "Run a backup to see job history here.");
  EXPECT_TRUE(page_->findChild<QPushButton*>(QStringLiteral("history.export"))->isEnabled());
}

TEST_F(HistoryTest, DetailAndBackKeepTheFilters) {
  seedUsual();
  open();
  chip(QStringLiteral("history.type.incremental"));
  // Four of the five seeded jobs are incremental. The Hyper-V one drops out behind the mail job,
  // so row 1 below is still the mail job.
  ASSERT_EQ(names().size(), 4);
  QTest::mouseClick(page_->table()->rows()[1], Qt::LeftButton);
  pump();
  ASSERT_TRUE(page_->selectedJob().has_value());
  EXPECT_TRUE(page_->detail()->isVisibleTo(page_));
  EXPECT_FALSE(page_->findChild<QWidget*>(QStringLiteral("history.list"))->isVisibleTo(page_));
  EXPECT_EQ(page_->findChild<QLabel*>(QStringLiteral("history.detail.name"))->text(), "Mail, \"quoted\"");
  EXPECT_EQ(page_->findChild<QLabel*>(QStringLiteral("history.detail.id"))->text(), "Job ID: 1772442000000");
  EXPECT_EQ(page_->detail()->findChild<StatusBadge*>()->look().label, "Failed");
  // The detail writes a zero saving as "0.0%", where the table has a dash, and gives the start
  // time in full down to the milliseconds.
  const std::vector<std::pair<QString, QString>> expected = {
      {"Type", "incremental"},       {"Started", "2026-03-02 09:00:00.000"}, {"Duration", "1m 1s"},
      {"Files Processed", "12 / 14"}, {"Data Processed", "3.0 MB"},          {"Data Uploaded", "1.5 KB"},
      {"Total Chunks", "40"},        {"New Chunks", "9"},                    {"Deduped Chunks", "31"},
      {"Dedup Savings", "0.0%"}};
  EXPECT_EQ(page_->detail()->tiles(), expected);
  EXPECT_EQ(page_->detail()->errorText(), "Destination not writable: /mnt/backup");
  shot(QStringLiteral("detail"));

  // Back: the list with the same filters.
  QTest::mouseClick(page_->detail()->backButton(), Qt::LeftButton);
  pump();
  EXPECT_FALSE(page_->selectedJob().has_value());
  EXPECT_EQ(page_->typeFilter(), "incremental");
  // The count is again four, not five, so the way back did not reset the type filter.
  EXPECT_EQ(names().size(), 4);
  EXPECT_TRUE(page_->findChild<QPushButton*>(QStringLiteral("history.type.incremental"))->isChecked());

  // A UTC time with microseconds, and a saving of 12.46, in the detail.
  chip(QStringLiteral("history.type.all"));
  // With all types listed, row 2 is the Hyper-V job; under the incremental filter it would be
  // "Photos".
  QTest::mouseClick(page_->table()->rows()[2], Qt::LeftButton);
  pump();
  EXPECT_EQ(page_->detail()->tiles()[1].second, "2026-03-01 09:00:00.123456Z");
  EXPECT_EQ(page_->detail()->tiles()[2].second, "1h 1m");
  // The same detail widget showed the failed job before, so its error text must be gone now.
  EXPECT_EQ(page_->detail()->errorText(), "");
  // From here the keyboard does the work: Space presses the back button and Return opens a row.
  QTest::keyClick(page_->detail()->backButton(), Qt::Key_Space);
  pump();
  QTest::keyClick(page_->table()->rows()[0], Qt::Key_Return);
  pump();
  // The last of the ten tiles keeps one decimal, so 12.46 becomes "12.5%", while the table's cell
  // shows "12%".
  EXPECT_EQ(page_->detail()->tiles()[9].second, "12.5%");
}

// The guard comes before the quoting, so the ' ends up inside the quotes: a leading carriage
// return gets both. A leading tab gets the ' alone, since a tab does not call for quotes. An empty
// cell stays empty.
TEST(HistoryCsv, QuotingAndFormulaGuard) {
  const struct {
    const char* in;
    const char* out;
  } cells[] = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tlead", "'\tlead"},
      {"\rlead", "\"'\rlead\""},
      {"", ""},
  };
  for (const auto& c : cells) EXPECT_EQ(csvCell(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

// A run that stored its point but ended with a warning (its earlier points
// are under a key this machine no longer has) keeps its status "completed"
// and its message: the detail shows the message as a warning, never in the
// red box of a failed run.
TEST_F(HistoryTest, ACompletedRunsMessageIsAWarningNotAnError) {
  const std::string warning =
      "The earlier restore points of \"Docs\" on /mnt/backup are encrypted under an earlier key that this machine "
      "no longer has.";
  // Both jobs carry a text in the same errorMessage field and differ in their status, which
  // decides whether the detail shows it as a warning or as an error.
  seed({{"1772528700000", "Docs", "incremental", "completed", "2026-03-03T09:05:00.000", 59, 12.46, warning},
        {"1772442000000", "Mail", "incremental", "failed", "2026-03-02T09:00:00.000", 61, 0,
         std::string("Destination not writable: /mnt/backup")}});
  open();
  ASSERT_EQ(page_->table()->rows().size(), 2u);
  QTest::mouseClick(page_->table()->rows()[0], Qt::LeftButton);
  pump();
  // The two texts exclude each other: the message must appear as the warning, and the error must
  // be empty.
  EXPECT_EQ(page_->detail()->warningText().toStdString(), warning);
  EXPECT_EQ(page_->detail()->errorText(), "");
  EXPECT_TRUE(page_->findChild<QWidget*>(QStringLiteral("history.detail.warningBox"))->isVisibleTo(page_));
  EXPECT_FALSE(page_->findChild<QWidget*>(QStringLiteral("history.detail.errorBox"))->isVisibleTo(page_));
  shot(QStringLiteral("detail-warning"));

  QTest::mouseClick(page_->detail()->backButton(), Qt::LeftButton);
  pump();
  QTest::mouseClick(page_->table()->rows()[1], Qt::LeftButton);
  pump();
  // The detail widget is reused for the failed job, so this also shows that the earlier warning
  // was cleared.
  EXPECT_EQ(page_->detail()->errorText(), "Destination not writable: /mnt/backup");
  EXPECT_EQ(page_->detail()->warningText(), "");
}

TEST_F(HistoryTest, ExportWritesTheListedJobsAndAsksBeforeReplacing) {
  seed({
      {"1", "Comma, set", "incremental", "completed", "2026-03-03T09:05:00.000", 59, 12.46},
      {"2", "=cmd", "incremental", "failed", "2026-03-02T09:00:00.000", 61, 0,
       std::string("line one\nline \"two\"")},
      {"3", "+1", "incremental", "completed", "2026-03-01T09:00:00.000", 3700, 1},
      {"4", "\tTabbed", "hyperv", "completed", "2026-02-28T09:00:00.000", 5, 0},
  });
  open();
  // Leaves jobs 1 to 3 listed. Job 4 is of type "hyperv" and must be missing from the first
  // export.
  chip(QStringLiteral("history.type.incremental"));
  const QString path = QString::fromStdString((scratch_ / "out.csv").string());
  // The answer is queued before the click, so that it is there when the export asks for a path.
  presenter_.pickerAnswers.push_back(path);
  QTest::mouseClick(page_->findChild<QPushButton*>(QStringLiteral("history.export")), Qt::LeftButton);
  pump();
  ASSERT_EQ(presenter_.pickerSuggestions.size(), 1);
  // The suggested path must lie in the export folder and end with the default file name.
  EXPECT_TRUE(presenter_.pickerSuggestions[0].endsWith("/backup_history.csv"));
  EXPECT_TRUE(presenter_.pickerSuggestions[0].startsWith(historyExportFolder()));
  ASSERT_FALSE(presenter_.messages.empty());
  EXPECT_EQ(presenter_.messages.back().text, "Exported to " + QDir::toNativeSeparators(path));
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::success);

  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const auto records = parseCsv(QString::fromUtf8(file.readAll()));
  file.close();
  ASSERT_EQ(records.size(), 4u);  // the header and the three listed jobs
  EXPECT_EQ(records[0], QStringList({"Job ID", "Backup Set", "Type", "Status", "Started", "Duration", "Uploaded",
                                     "Dedup", "Error"}));
  // The export mixes the two forms: Started is the detail's full time, while Duration, Uploaded
  // and Dedup are as in the table. A job without an error ends with an empty field.
  EXPECT_EQ(records[1], QStringList({"1", "Comma, set", "incremental", "completed", "2026-03-03 09:05:00.000",
                                     "59s", "1.5 KB", "12%", ""}));
  // The guard's ' is part of the cell's data and not of the CSV quoting, so it is still there
  // after parsing.
  EXPECT_EQ(records[2][1], "'=cmd");
  // The line feed and the quotes inside the error survive the round trip, and the record is not
  // split at the line feed.
  EXPECT_EQ(records[2][8], "line one\nline \"two\"");
  EXPECT_EQ(records[3][1], "'+1");
  EXPECT_EQ(records[3][5], "1h 1m");

  // Replacing asks; "Cancel" leaves the file as it was.
  chip(QStringLiteral("history.type.all"));
  presenter_.pickerAnswers.push_back(path);
  QTest::mouseClick(page_->findChild<QPushButton*>(QStringLiteral("history.export")), Qt::LeftButton);
  pump();
  ASSERT_NE(presenter_.current(), nullptr);
  EXPECT_EQ(presenter_.journal.back().objectName, "history.replace");
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel")));
  pump();
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // All four jobs are listed now, so a write in spite of "Cancel" would have given five records
  // instead of four.
  EXPECT_EQ(parseCsv(QString::fromUtf8(file.readAll())).size(), 4u);
  // Closed again so that the export can replace the file and the same QFile object can be opened
  // once more below.
  file.close();
  // "Replace" writes all four jobs.
  presenter_.pickerAnswers.push_back(path);
  QTest::mouseClick(page_->findChild<QPushButton*>(QStringLiteral("history.export")), Qt::LeftButton);
  pump();
  ASSERT_TRUE(presenter_.press(QStringLiteral("Replace")));
  pump();
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const auto all = parseCsv(QString::fromUtf8(file.readAll()));
  // The header and four jobs: the export now includes job 4, since the type filter is back at
  // "all".
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[4][1], "'\tTabbed");
  EXPECT_EQ(presenter_.messages.back().text, "Exported to " + QDir::toNativeSeparators(path));

  // A folder that does not exist: the failure is told, nothing is written.
  presenter_.pickerAnswers.push_back(QString::fromStdString((scratch_ / "missing" / "x.csv").string()));
  // Only the last folder of the path is missing; the scratch folder itself exists, as the earlier
  // exports went there.
  QTest::mouseClick(page_->findChild<QPushButton*>(QStringLiteral("history.export")), Qt::LeftButton);
  pump();
  EXPECT_TRUE(presenter_.messages.back().text.startsWith("Export failed: "));
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::error);
}

}  // namespace
}  // namespace corvane::ui::testing
