// The run of the SQL Server restore page: its request and RestoreRunSpec,
// the restoring panel and the result panel.
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "common/errors.h"
#include "runtime/run_log.h"
#include "services/orchestration/sql_restore_road.h"
#include "services/restore/destination_backends.h"
#include "services/restore/real_restore_runner.h"
#include "ui/helpers/formats.h"
#include "ui/helpers/restore_point_marks.h"
#include "ui/helpers/restore_run.h"
#include "ui/platform/log_opener.h"
#include "ui/screens/server_restore/sql_restore_rules.h"
#include "ui/screens/server_restore/sql_restore_screen.h"
#include "ui/screens/server_restore/sql_restore_widgets.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/circular_progress.h"
#include "ui/widgets/tinted_box.h"

namespace corvane::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

using Spec = RestoreRunSpec<SqlRestoreProgress, SqlRestoreResult>;

// The backend of the destination the restore point was listed from (the
// set's first when the index is unknown or out of range).
std::shared_ptr<BackupBackend> backendOfPoint(const ManifestInfo& point) {
  const auto& destinations = point.backupSet.destinations();
  // This check is what makes the fallback to index 0 valid: an empty list has no element 0.
  if (destinations.empty()) throw StateError("The backup set of this restore point has no destination.");
  std::size_t index = point.destinationIndex.value_or(0);
  if (index >= destinations.size()) index = 0;
  return installedDestinationBackendFactory()(destinations[index]);
}

}  // namespace

// Holds the page's access to the runners as two functions, so a caller can hand in others through
// openSqlRestore. Neither lambda captures anything, so they do not depend on the life of the page.
SqlRestoreSeams SqlRestoreSeams::real() {
  SqlRestoreSeams ports;
  ports.list = [](const std::string& userId, const std::vector<BackupSet>& sets) {
    return RealRestoreRunner(userId, sets).listManifests(FileEntries::skip);
  };
  ports.run = [](const SqlRestoreRequest& request, const CancellationToken& token,
                 const std::function<void(const SqlRestoreProgress&)>& report,
                 std::vector<SqlDatabaseRestoreReport>& finishedBeforeCancel) {
    // The runner is made anew for each run and lives only in this call. The backend and the set
    // come from request.point, even when manifestKey is the key of another point, as in a chain
    // run.
    SqlRestoreRunner runner(backendOfPoint(request.point), request.point.backupSet, request.userId,
                            request.manifestKey, request.options);
    try {
      return runner.restore(report, token);
    } catch (const BackupCancelledException&) {
      // The runner is destroyed as the exception leaves, so its finished reports are copied out
      // first. The rethrow lets the caller still see a cancel; other exceptions pass through and
      // leave the list untouched.
      finishedBeforeCancel = runner.finishedBeforeCancel();
      throw;
    }
  };
  return ports;
}

// Only lays out the widgets. drawRestoring fills the ring and the two lines through the members
// set here without testing them for null, so this has to run before it.
QWidget* SqlRestoreScreen::buildRestoring() {
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("sqlRestore.restoring"));
  auto* layout = new QVBoxLayout(panel);
  layout->addStretch();
  ring_ = new CircularProgress(context().bridge, AppTheme::brand(), 80);
  ring_->setObjectName(QStringLiteral("sqlRestore.ring"));
  layout->addWidget(ring_, 0, Qt::AlignHCenter);
  line_ = new QLabel;
  line_->setObjectName(QStringLiteral("sqlRestore.restoringLine"));
  line_->setFont(AppTheme::font(16, QFont::DemiBold));
  layout->addWidget(line_, 0, Qt::AlignHCenter);
  counts_ = new QLabel;
  counts_->setObjectName(QStringLiteral("sqlRestore.chunksLine"));
  counts_->setProperty("muted", true);
  layout->addWidget(counts_, 0, Qt::AlignHCenter);
  cancelRestore_ = new QPushButton(QStringLiteral("Cancel restore"));
  cancelRestore_->setObjectName(QStringLiteral("sqlRestore.cancelRestore"));
  cancelRestore_->setProperty("danger", true);
  cancelRestore_->setIcon(QIcon(iconPixmap(QStringLiteral("stop"), 16, AppTheme::error())));
  layout->addWidget(cancelRestore_, 0, Qt::AlignHCenter);
  layout->addStretch();
  return panel;
}

// Lays out the panel without content: showResult and showFailure both fill the same summary
// widgets, and only showResult adds tiles to reportTiles_. They write through the members set
// here, so this has to run before either.
QWidget* SqlRestoreScreen::buildResult() {
  auto* panel = new QWidget;
  panel->setObjectName(QStringLiteral("sqlRestore.result"));
  QVBoxLayout* column = sqlCentredColumn(panel, spacing::m);
  summaryBox_ = new QFrame;
  summaryBox_->setObjectName(QStringLiteral("sqlRestore.summary"));
  auto* summaryRow = new QHBoxLayout(summaryBox_);
  summaryRow->setContentsMargins(spacing::l, spacing::l, spacing::l, spacing::l);
  summaryIcon_ = new QLabel;
  summaryRow->addWidget(summaryIcon_, 0, Qt::AlignTop);
  auto* summaryHolder = new QVBoxLayout;
  summaryRow->addLayout(summaryHolder, 1);
  column->addWidget(summaryBox_);
  resultLacks_ = restorePointNoteBox(QStringLiteral("sqlRestore.resultLacks"));
  column->addWidget(resultLacks_);
  summaryTitle_ = new QLabel;
  summaryTitle_->setObjectName(QStringLiteral("sqlRestore.summaryTitle"));
  summaryTitle_->setFont(AppTheme::font(16, QFont::DemiBold));
  summaryLine_ = new QLabel;
  summaryLine_->setObjectName(QStringLiteral("sqlRestore.summaryLine"));
  summaryLine_->setWordWrap(true);
  summaryLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  reportTiles_ = new QVBoxLayout;
  column->addLayout(reportTiles_);
  auto* actions = new QHBoxLayout;
  actions->addStretch();
  auto* log = new QPushButton(QStringLiteral("View diagnostic log"));
  log->setObjectName(QStringLiteral("sqlRestore.viewLog"));
  viewLog_ = log;
  connect(log, &QPushButton::clicked, this, [this] {
    // The path is read at the click, not when the button is connected, so it is the one set by the
    // last showResult; showFailure clears it.
    if (!logPath_.empty()) (void)openRunLog(context().urls, logPath_);
  });
  auto* done = new QPushButton(QStringLiteral("Done"));
  done->setObjectName(QStringLiteral("sqlRestore.done"));
  done->setProperty("filled", true);
  connect(done, &QPushButton::clicked, this, [this] { context().presenter.closePage(this); });
  actions->addWidget(log);
  actions->addWidget(done);
  column->addLayout(actions);
  column->addStretch();
  // The summary box is made when the colour is known; keep its texts here.
  summaryHolder->addWidget(summaryTitle_);
  summaryHolder->addWidget(summaryLine_);
  return panel;
}

// Does nothing when no database is selected, the target is blank or a restore is already on.
// Otherwise it copies the page's choices into a request, so later edits on the page do not reach
// the run, and starts it with one callback each for cancel, result and error.
void SqlRestoreScreen::runRestore() {
  const std::string target = target_->text().trimmed().toStdString();
  if (selected_.empty() || target.empty() || restoring_) return;

  SqlRestoreRequest request{.point = point_, .manifestKey = point_.key,
                            .userId = state().settings().storagePrefixId(), .options = {}};
  request.options.targetInstance = target;
  request.options.replaceExisting = replace_->isChecked();
  request.options.databases = selected_;
  std::vector<SqlFileMoveInput> rows;
  for (const auto& row : moves_) {
    rows.push_back({row->database, row->logical->text().toStdString(), row->path->text().toStdString()});
  }
  if (auto moves = buildSqlFileMoves(rows)) request.options.moves = *moves;
  // The runner builds each database's chain itself; a chain run hands it the
  // stop point to reach and, for a log stop point, the picked moment.
  const bool chain = chainMode_ && stopPoint_ && !candidatesError_ && candidates_.size() >= 2;
  // When any condition above fails, for example with only one candidate, the request keeps the key
  // of point_ and carries no stop time.
  if (chain) {
    request.manifestKey = stopPoint_->key;
    // The picked moment is dropped for a full or differential stop point, even when one is still
    // set on the page.
    if (useStopAt_ && stopAt_ && sqlBackupTypeOf(*stopPoint_) == "log") request.options.stopAt = fromQDateTime(*stopAt_);
  }
  // Copied because the result callback runs later and must compare the reports with what was asked
  // for, not with a selection changed since.
  const std::set<std::string> selected = selected_;
  // The point whose databases the run restores: what it lacks is said after.
  const ManifestInfo reached = chain ? *stopPoint_ : point_;

  // The SqlRestoreRunSpec part is assigned first and `run` is added to it below. That part is made
  // from point_ even in a chain run, where the request names the stop point's key.
  Spec spec;
  // The registration and the progress record are the command line's too.
  static_cast<SqlRestoreRunSpec&>(spec) = sqlRestoreRunSpec(point_);
  // The run function fills this list on a cancel and the cancel callback reads it afterwards.
  // Shared ownership keeps it alive once runRestore has returned.
  auto finishedBeforeCancel = std::make_shared<std::vector<SqlDatabaseRestoreReport>>();
  // A local copy lets the lambda below capture the function instead of the page.
  auto run = sqlPorts_.run;
  spec.run = [run, request, finishedBeforeCancel](const CancellationToken& token, const Spec::Report& report) {
    return run(request, token, report, *finishedBeforeCancel);
  };
  startServerRun<SqlRestoreProgress, SqlRestoreResult>(
      std::move(spec), progress_, result_,
      [this, finishedBeforeCancel] {
        context().presenter.showMessage(q(sqlCancelMessage(*finishedBeforeCancel)), MessageKind::neutral,
                                        std::chrono::seconds(4));
      },
      [this, selected, reached](const SqlRestoreResult& result) {
        // Said before the result panel is laid out, so it is laid out with it.
        showRestorePointNote(resultLacks_, restorePointLacksSentence(reached));
        showResult(result, selected);
      },
      [this](const std::string& error) { showFailure(error); });
}

void SqlRestoreScreen::drawRestoring() {
  if (!progress_) {
    ring_->setFraction(0);
    line_->setText(QStringLiteral("Starting restore…"));
    counts_->clear();
    return;
  }
  const SqlRestoreProgress& p = *progress_;
  // A total of 0 would divide by zero, so it counts as no progress. The clamp keeps the ring at
  // full when the count passes the total.
  const double fraction = p.chunkTotal < 1 ? 0.0 : std::clamp(double(p.chunksDone) / double(p.chunkTotal), 0.0, 1.0);
  ring_->setFraction(fraction);
  line_->setText(QStringLiteral("Restoring %1").arg(q(p.database)));
  // The percentage comes from the clamped fraction, the counts do not: 37 of 150 reads "37 of 150
  // chunks (24.7%)", while 160 of 150 would read 100.0%.
  counts_->setText(QStringLiteral("%1 of %2 chunks (%3%)")
                       .arg(p.chunksDone)
                       .arg(p.chunkTotal)
                       .arg(fraction * 100.0, 0, 'f', 1));
}

namespace {

// Makes the card of one report, whether it came from the runner or was added by sqlResultView.
// `index` goes into the object names, so each tile and its line can be found on their own.
QWidget* reportTile(int index, const SqlDatabaseRestoreReport& r) {
  auto* tile = new QFrame;
  tile->setObjectName(QStringLiteral("sqlRestore.report.%1").arg(index));
  tile->setProperty("card", true);
  auto* row = new QHBoxLayout(tile);
  row->setContentsMargins(spacing::l, spacing::m, spacing::l, spacing::m);  // icons under the summary's
  row->addWidget(iconLabel(r.ok ? QStringLiteral("check_circle") : QStringLiteral("error"), 20,
                           r.ok ? AppTheme::success() : AppTheme::error()));
  auto* texts = new QVBoxLayout;
  auto* nameRow = new QHBoxLayout;
  auto* name = new QLabel(q(r.name));
  name->setFont(AppTheme::font(14, QFont::DemiBold));
  nameRow->addWidget(name);
  // sqlResultView sets "-" for a selected database without a report; there is no type to show, so
  // no chip is made.
  if (r.backupType != "-") nameRow->addWidget(new Chip(q(r.backupType).toUpper(), sqlTypeColour(r.backupType)));
  nameRow->addStretch();
  texts->addLayout(nameRow);
  // An ok restore that ended earlier than asked says where.
  auto* line = new QLabel(r.ok ? QStringLiteral("Restored %1").arg(formatSize(r.bytesWritten, SizeStyle::sqlRestore)) +
                                     (r.note ? QStringLiteral(" — %1").arg(q(*r.note)) : QString())
                               : QStringLiteral("Failed: %1").arg(q(r.error.value_or("unknown error"))));
  line->setObjectName(QStringLiteral("sqlRestore.report.%1.line").arg(index));
  line->setWordWrap(true);
  if (!r.ok) line->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::error().name()));
  texts->addWidget(line);
  row->addLayout(texts, 1);
  return tile;
}

}  // namespace

// Fills the result panel from a finished run. sqlResultView decides on success, so a run the
// runner calls successful still reads as one with errors when a selected database has no report.
// The texts and tiles are set before drawPanels, which comes last.
void SqlRestoreScreen::showResult(const SqlRestoreResult& result, const std::set<std::string>& selected) {
  const SqlResultView view = sqlResultView(result, selected);
  // The runner's own result is stored; the reports added for missing databases exist only in
  // `view`.
  result_ = result;
  logPath_ = result.logPath;
  summaryTitle_->setText(view.success ? QStringLiteral("Restore completed")
                                      : QStringLiteral("Restore completed with errors"));
  paintSummary(view.success ? AppTheme::success() : AppTheme::error());
  QString line = QStringLiteral("Restored to %1").arg(q(result.connectionTarget));
  if (!view.missing.empty()) {
    QStringList names;
    for (const std::string& n : view.missing) names << q(n);
    line += QStringLiteral("\nNot in the restore point reached, so not restored: %1").arg(names.join(QStringLiteral(", ")));
  }
  summaryLine_->setText(line);
  viewLog_->setVisible(!logPath_.empty());
  int i = 0;
  for (const SqlDatabaseRestoreReport& r : view.reports) reportTiles_->addWidget(reportTile(i++, r));
  drawPanels();
}

// Tints the box, icon and title in one colour. The icon is chosen by comparing `colour` with
// AppTheme::success(), so any other colour gets the error icon.
void SqlRestoreScreen::paintSummary(const QColor& colour) {
  QColor fill = colour;
  fill.setAlphaF(0.08);
  QColor edge = colour;
  edge.setAlphaF(0.4);
  // The dot in the object name is escaped because a style sheet selector would otherwise end the
  // name there. HexArgb keeps the alpha, which the default format of name() drops; 0.4 becomes 66
  // in hex.
  summaryBox_->setStyleSheet(QStringLiteral("#sqlRestore\\.summary { background: %1; border: 1px solid %2; border-radius: 8px; }")
                                 .arg(fill.name(QColor::HexArgb), edge.name(QColor::HexArgb)));
  summaryIcon_->setPixmap(iconPixmap(colour == AppTheme::success() ? QStringLiteral("check_circle") : QStringLiteral("error"),
                                     24, colour));
  summaryTitle_->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
}

// Shows an error in the same panel as a result, with its text as the summary line. No tiles are
// added and result_ is not set here, so failed_ is what records how the run ended.
void SqlRestoreScreen::showFailure(const std::string& error) {
  logPath_.clear();
  summaryTitle_->setText(QStringLiteral("Restore failed"));
  paintSummary(AppTheme::error());
  summaryLine_->setText(q(error));
  // The empty sentence replaces any earlier note; what a point lacks is told only after a run that
  // gave a result.
  showRestorePointNote(resultLacks_, {});
  viewLog_->setVisible(false);  // a raised error hands back no log path
  failed_ = true;
  drawPanels();
}

// Given ports are moved into the page; without them the two-argument constructor is used. The
// returned pointer is the page just pushed to the presenter.
SqlRestoreScreen* openSqlRestore(PageContext& context, const ManifestInfo& restorePoint,
                                 std::optional<SqlRestoreSeams> ports) {
  auto* page = ports ? new SqlRestoreScreen(context, restorePoint, std::move(*ports))
                     : new SqlRestoreScreen(context, restorePoint);
  // The title is read from the page itself, so it has to be set by the time the constructor
  // returns.
  context.presenter.push(page, page->windowTitle());
  return page;
}

}  // namespace corvane::ui
