// The selection panel of the SQL Server restore page: header, restore
// point and chain, databases, target, replace and file moves.
#include "ui/screens/server_restore/sql_restore_screen.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include <chrono>

#include "ui/helpers/formats.h"
#include "ui/helpers/restore_point_marks.h"
#include "ui/screens/server_restore/server_restore_frame.h"
#include "ui/screens/server_restore/sql_restore_rules.h"
#include "ui/screens/server_restore/sql_restore_widgets.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/date_pickers.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/tinted_box.h"

namespace corvane::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Uses the time the backup completed, not when it began, and so does the initial value of the stop
// time picker in pickStopAt.
QString pointDate(const ManifestInfo& m) { return formatLocalMinute(qDateTime(m.completedAt.time)); }

QString typeLabel(const std::string& type) { return q(type).toUpper(); }

}  // namespace

// Delegates with the real seams; the constructor below takes them as a parameter, so the page can
// run on other implementations of the calls it makes outward.
SqlRestoreScreen::SqlRestoreScreen(PageContext& context, ManifestInfo restorePoint, QWidget* parent)
    : SqlRestoreScreen(context, std::move(restorePoint), SqlRestoreSeams::real(), parent) {}

// restorePoint is moved into the base class, so the body reads point_ and not the parameter. The
// order matters: the source instance and the selection are worked out first, then the widgets that
// show them are built, then the selection, restoring and result panels are hosted, and drawPanels
// runs once all three exist.
SqlRestoreScreen::SqlRestoreScreen(PageContext& context, ManifestInfo restorePoint, SqlRestoreSeams ports,
                                   QWidget* parent)
    : ServerRestorePage(context,
                        {.objectName = QStringLiteral("sqlRestore"),
                         .prefix = QStringLiteral("sqlRestore"),
                         .titleStart = QStringLiteral("Restore Databases from "),
                         .host = PanelHost::stack,
                         .set = SetOf::point},
                        std::move(restorePoint), {}, parent),
      sqlPorts_(std::move(ports)) {
  // Must be set before buildSelection, which puts it in the header line and uses it as the initial
  // text of the target field.
  sourceInstance_ = sqlSourceOf(point_.manifest);
  for (const SqlDatabaseEntry& d : sqlDatabasesOf(point_.manifest)) {
    // Each restorable database starts selected. An entry without a name is stored under an empty
    // key; buildDatabases forms its key by the same rule, and the two must agree or the checkbox
    // would start unticked.
    if (d.restorable) selected_.insert(d.named ? d.name : std::string());
  }
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("sqlRestore.selection"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFocusPolicy(Qt::NoFocus);  // Tab stops at the controls, which scroll into view
  auto* content = new QWidget;
  content->setProperty("page", true);
  QVBoxLayout* column = sqlCentredColumn(content, spacing::l);
  buildSelection(column);
  column->addStretch();
  scroll->setWidget(content);
  selection_ = scroll;
  hostPanel(selection_);
  hostRestoringPanel(
      buildRestoring(),
      QStringLiteral("The restore will stop at the next chunk boundary (typically within a second). Databases that "
                     "have already been handed off to RESTORE DATABASE will continue on the SQL server side — check "
                     "sys.dm_exec_requests if you need to KILL them."));
  resultPanel_ = buildResult();
  hostPanel(resultPanel_);
  drawPanels();
}

SqlRestoreScreen::~SqlRestoreScreen() = default;

// A page can be shown many times, after being hidden or covered, so loadStarted_ limits the
// candidate load to the first show.
void SqlRestoreScreen::showEvent(QShowEvent* event) {
  Page::showEvent(event);
  if (loadStarted_) return;
  loadStarted_ = true;
  // After the first frame: queued behind the paint of the page.
  QMetaObject::invokeMethod(this, [this] { loadCandidates(); }, Qt::QueuedConnection);
}

// Builds the widgets once, in the order they appear. Texts and visibility that depend on state are
// left to drawSelection, which touches widgets from all the cards as well as run_; it must
// therefore not run until this method has finished.
void SqlRestoreScreen::buildSelection(QVBoxLayout* column) {
  // Header card.
  const auto databases = sqlDatabasesOf(point_.manifest);
  QVBoxLayout* body = nullptr;
  column->addWidget(sqlCard(QStringLiteral("sqlRestore.header"), q(point_.backupSetName), &body));
  // The three strings go in with one arg call, which fills %1 to %3 in a single pass; the count
  // then takes %4 and its noun %5. One entry ends the line with "1 database", three with "3
  // databases".
  auto* headerLine = new QLabel(QStringLiteral("Backup taken %1 · source: %2 · destination: %3 · %4 %5")
                                    .arg(pointDate(point_),
                                         sourceInstance_.empty() ? QStringLiteral("(unknown)") : q(sourceInstance_),
                                         q(point_.destination))
                                    .arg(databases.size())
                                    .arg(databases.size() == 1 ? QStringLiteral("database")
                                                               : QStringLiteral("databases")));
  headerLine->setObjectName(QStringLiteral("sqlRestore.headerLine"));
  headerLine->setProperty("muted", true);
  headerLine->setWordWrap(true);
  body->addWidget(headerLine);
  addPointNote(column);

  column->addWidget(buildPointPanel());
  column->addWidget(buildDatabases());
  column->addWidget(buildOptions());
  column->addWidget(buildFileMoves());

  auto* actions = new QHBoxLayout;
  actions->addStretch();
  auto* cancel = new QPushButton(QStringLiteral("Cancel"));
  cancel->setObjectName(QStringLiteral("sqlRestore.cancel"));
  connect(cancel, &QPushButton::clicked, this, [this] { context().presenter.closePage(this); });
  // Created without a caption: drawSelection writes the count of selected databases into it and
  // decides whether it is enabled.
  run_ = new QPushButton;
  run_->setObjectName(QStringLiteral("sqlRestore.run"));
  run_->setProperty("filled", true);
  connect(run_, &QPushButton::clicked, this, [this] { runRestore(); });
  actions->addWidget(cancel);
  actions->addWidget(run_);
  column->addLayout(actions);
}

// Creates the widgets for all the states of this card: loading, load failed, too few backups, and
// the choice between single point and chain. refreshPoint then shows the ones that fit, so nothing
// here is rebuilt when the state changes.
QWidget* SqlRestoreScreen::buildPointPanel() {
  QVBoxLayout* body = nullptr;
  QFrame* card = sqlCard(QStringLiteral("sqlRestore.point"), QStringLiteral("Restore point"), &body);
  loadingRow_ = new QWidget;
  auto* loadingLayout = new QHBoxLayout(loadingRow_);
  loadingLayout->setContentsMargins(0, 0, 0, 0);
  loadingLayout->addWidget(new Spinner(context().bridge));
  auto* loadingText = new QLabel(QStringLiteral("Loading available backups in this set…"));
  loadingText->setObjectName(QStringLiteral("sqlRestore.pointLoading"));
  loadingLayout->addWidget(loadingText, 1);
  body->addWidget(loadingRow_);

  pointError_ = new QLabel;
  pointError_->setObjectName(QStringLiteral("sqlRestore.pointError"));
  pointError_->setWordWrap(true);
  body->addWidget(pointError_);

  oneBackup_ = new QLabel(
      QStringLiteral("Only one backup exists in this set — chain restore needs at least two (a full plus one or "
                     "more diffs/logs). This restore will run in single-point mode."));
  oneBackup_->setObjectName(QStringLiteral("sqlRestore.oneBackup"));
  oneBackup_->setWordWrap(true);
  oneBackup_->setProperty("muted", true);
  body->addWidget(oneBackup_);

  // Holds both radio buttons and the stop point controls, so hiding this one widget withdraws the
  // whole chain choice.
  modeBox_ = new QWidget;
  auto* mode = new QVBoxLayout(modeBox_);
  mode->setContentsMargins(0, 0, 0, 0);
  single_ = new QRadioButton(QStringLiteral("Restore single point"));
  single_->setObjectName(QStringLiteral("sqlRestore.single"));
  // Matches a chainMode_ that is off; set before the connection on chain_ is made, so it triggers
  // no redraw.
  single_->setChecked(true);
  auto* singleNote = new QLabel(
      QStringLiteral("Just restore this backup (%1) in one shot. The same as the legacy behavior.").arg(pointDate(point_)));
  singleNote->setProperty("muted", true);
  singleNote->setWordWrap(true);
  chain_ = new QRadioButton(QStringLiteral("Restore chain"));
  chain_->setObjectName(QStringLiteral("sqlRestore.chain"));
  auto* chainNote = new QLabel(QStringLiteral(
      "Apply the most recent full + every differential and log backup up to the picked stop point, in sequence."));
  chainNote->setProperty("muted", true);
  chainNote->setWordWrap(true);
  mode->addWidget(single_);
  mode->addWidget(singleNote);
  mode->addWidget(chain_);
  mode->addWidget(chainNote);
  // The two radio buttons share a parent and so exclude each other: picking single_ unchecks
  // chain_, which fires this signal with false. One connection therefore covers both directions.
  connect(chain_, &QRadioButton::toggled, this, [this](bool on) {
    chainMode_ = on;
    drawSelection();
  });

  stopBox_ = new QWidget;
  auto* stop = new QVBoxLayout(stopBox_);
  stop->setContentsMargins(spacing::xl, spacing::s, 0, 0);
  auto* stopLabel = new QLabel(QStringLiteral("Stop point (apply backups up to and including)"));
  stopPointBox_ = new QComboBox;
  stopPointBox_->setObjectName(QStringLiteral("sqlRestore.stopPoint"));
  stopPointBox_->setAccessibleName(stopLabel->text());
  stopLabel->setBuddy(stopPointBox_);
  // activated fires only when the user picks an entry, not on setCurrentIndex, so refreshPoint can
  // move the index without coming back here.
  connect(stopPointBox_, qOverload<int>(&QComboBox::activated), this, [this](int i) { chooseStopPoint(i); });
  chainSummary_ = new QLabel;
  chainSummary_->setObjectName(QStringLiteral("sqlRestore.chainSummary"));
  chainSummary_->setWordWrap(true);
  noFull_ = new TintedBox(AppTheme::warning(), QStringLiteral("warning"));
  noFull_->setObjectName(QStringLiteral("sqlRestore.noFullWarning"));
  noFull_->addText(QStringLiteral(
      "Warning: no full backup exists at-or-before the picked stop point. The chain runner will reject this — pick "
      "a later stop or check that a full backup exists."));
  chainProblems_ = new QLabel;
  chainProblems_->setObjectName(QStringLiteral("sqlRestore.chainProblems"));
  chainProblems_->setWordWrap(true);
  chainProblems_->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::warning().darker(130).name()));
  stopAtCheck_ = new QCheckBox;
  stopAtCheck_->setObjectName(QStringLiteral("sqlRestore.stopAtBox"));
  stopAtRow_ = sqlCheckRow(stopAtCheck_, QStringLiteral(
      "Stop at a specific point in time within the final log (WITH STOPAT). Useful for \"restore to just before the "
      "bad transaction\"."));
  // Unticking also drops the picked time, so ticking again starts from "Pick stop datetime" and
  // not from an old value.
  connect(stopAtCheck_, &QCheckBox::toggled, this, [this](bool on) {
    useStopAt_ = on;
    if (!on) stopAt_.reset();
    drawSelection();
  });
  stopAtButton_ = new QPushButton;
  stopAtButton_->setObjectName(QStringLiteral("sqlRestore.stopAtButton"));
  stopAtButton_->setIcon(QIcon(iconPixmap(QStringLiteral("calendar_today"), 16, AppTheme::brand())));
  connect(stopAtButton_, &QPushButton::clicked, this, [this] { pickStopAt(); });
  stop->addWidget(stopLabel);
  stop->addWidget(stopPointBox_);
  stop->addWidget(chainSummary_);
  stop->addWidget(noFull_);
  stop->addWidget(chainProblems_);
  stop->addWidget(stopAtRow_);
  stop->addWidget(stopAtButton_, 0, Qt::AlignLeft);
  mode->addWidget(stopBox_);
  body->addWidget(modeBox_);
  return card;
}

// Makes one tile per manifest entry, including those that cannot be restored, which show why.
// databaseChecks_ and databaseTiles_ are filled in step, since drawSelection uses one index for
// both. With no entries both stay empty, and so does selected_, which keeps the run button
// disabled.
QWidget* SqlRestoreScreen::buildDatabases() {
  QVBoxLayout* body = nullptr;
  QFrame* card = sqlCard(QStringLiteral("sqlRestore.databases"), QStringLiteral("Databases"), &body);
  auto* note = new QLabel(QStringLiteral("Pick which databases to restore. Each one is reassembled from its chunks and "
                                         "handed to SQL Server via RESTORE DATABASE."));
  note->setProperty("muted", true);
  note->setWordWrap(true);
  body->addWidget(note);
  const auto databases = sqlDatabasesOf(point_.manifest);
  if (databases.empty()) {
    auto* box = new TintedBox(AppTheme::muted(), QStringLiteral("info"));
    box->setObjectName(QStringLiteral("sqlRestore.noDatabases"));
    box->addText(QStringLiteral(
        "This manifest has no database entries. The original SQL backup may have produced an empty set."));
    body->addWidget(box);
    return card;
  }
  for (std::size_t i = 0; i < databases.size(); ++i) {
    const SqlDatabaseEntry& d = databases[i];
    // Same key rule as in the constructor. The handler below captures a copy because the databases
    // vector is local and gone by the time a checkbox is clicked.
    const std::string key = d.named ? d.name : std::string();
    auto* tile = new QFrame;
    tile->setObjectName(QStringLiteral("sqlRestore.tile.%1").arg(i));
    tile->setProperty("sqlTile", true);
    auto* row = new QHBoxLayout(tile);
    auto* check = new QCheckBox;
    check->setObjectName(QStringLiteral("sqlRestore.db.%1").arg(i));
    check->setAccessibleName(QStringLiteral("Restore %1").arg(q(d.name)));
    // An entry that is not restorable was never put into selected_, so it shows unticked, and
    // disabling the box keeps the user from adding it.
    check->setEnabled(d.restorable);
    check->setChecked(selected_.count(key) > 0);
    // Connected after setChecked on purpose: the initial tick would otherwise call drawSelection
    // while run_ and the file move widgets are not built yet.
    connect(check, &QCheckBox::toggled, this, [this, key](bool on) {
      if (on) selected_.insert(key);
      else selected_.erase(key);
      drawSelection();
    });
    row->addWidget(check);
    row->addWidget(iconLabel(QStringLiteral("storage"), 20, AppTheme::brand()));
    auto* texts = new QVBoxLayout;
    auto* nameRow = new QHBoxLayout;
    auto* name = new QLabel(q(d.name));
    name->setFont(AppTheme::font(14, QFont::DemiBold));
    nameRow->addWidget(name);
    nameRow->addWidget(new Chip(typeLabel(d.backupType), sqlTypeColour(d.backupType)));
    nameRow->addStretch();
    texts->addLayout(nameRow);
    auto* line = new QLabel(QStringLiteral("%1 · %2 %3")
                                .arg(formatSize(d.sizeBytes, SizeStyle::sqlRestore))
                                .arg(d.chunkCount)
                                .arg(d.chunkCount == 1 ? QStringLiteral("chunk") : QStringLiteral("chunks")));
    line->setProperty("muted", true);
    texts->addWidget(line);
    if (!d.restorable) {
      auto* warn = new QLabel(QStringLiteral("Manifest is missing chunk_hashes — cannot restore this database."));
      warn->setObjectName(QStringLiteral("sqlRestore.missingHashes.%1").arg(i));
      warn->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::error().name()));
      texts->addWidget(warn);
    }
    row->addLayout(texts, 1);
    body->addWidget(tile);
    // Append to both vectors together; an entry in only one would make drawSelection style the
    // wrong tile or read past the end.
    databaseChecks_.push_back(check);
    databaseTiles_.push_back(tile);
  }
  return card;
}

// The target starts as the instance the backup came from, or blank with the placeholder visible
// when the source is unknown; a blank target disables the run button.
QWidget* SqlRestoreScreen::buildOptions() {
  QVBoxLayout* body = nullptr;
  QFrame* card = sqlCard(QStringLiteral("sqlRestore.options"), QStringLiteral("Target SQL Server instance"), &body);
  target_ = new QLineEdit(q(sourceInstance_));
  target_->setObjectName(QStringLiteral("sqlRestore.target"));
  target_->setAccessibleName(QStringLiteral("Target SQL Server instance"));
  target_->setPlaceholderText(QStringLiteral("hostname or hostname\\INSTANCE"));
  // textEdited reports typing by the user but not setText. The redraw is needed because the run
  // button depends on this text.
  connect(target_, &QLineEdit::textEdited, this, [this] { drawSelection(); });
  body->addWidget(target_);
  // The runner restores only to an instance on this computer.
  auto* note = new QLabel(QStringLiteral(
      "Another instance on this computer; SQL Server restores run on the server's own machine"));
  note->setObjectName(QStringLiteral("sqlRestore.targetNote"));
  note->setProperty("muted", true);
  note->setWordWrap(true);
  body->addWidget(note);
  // Starts unticked, so overwriting has to be chosen. Nothing on the page is drawn from this box,
  // hence no connection to drawSelection.
  replace_ = new QCheckBox;
  replace_->setObjectName(QStringLiteral("sqlRestore.replace"));
  body->addWidget(sqlCheckRow(replace_, QStringLiteral("Overwrite existing databases (WITH REPLACE) — leave off unless "
                                                       "you really want to clobber a live database with the same name.")));
  return card;
}

// Built by hand and not with sqlCard because the heading is itself the button that opens and
// closes the card. The toggle starts unchecked, so the first refreshMoves hides the body.
QWidget* SqlRestoreScreen::buildFileMoves() {
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("sqlRestore.moves"));
  card->setProperty("card", true);
  auto* layout = new QVBoxLayout(card);
  // The margins and heading of the other cards, so their contents line up.
  layout->setContentsMargins(spacing::l, spacing::l, spacing::l, spacing::l);
  layout->setSpacing(spacing::s);
  movesToggle_ = new QPushButton;
  movesToggle_->setObjectName(QStringLiteral("sqlRestore.movesToggle"));
  movesToggle_->setCheckable(true);
  movesToggle_->setProperty("quiet", true);
  movesToggle_->setFont(AppTheme::font(15, QFont::DemiBold));
  movesToggle_->setStyleSheet(QStringLiteral("text-align: left; padding: 0; color: %1;").arg(AppTheme::ink().name()));
  connect(movesToggle_, &QPushButton::toggled, this, [this](bool) { refreshMoves(); });
  layout->addWidget(movesToggle_);
  movesBody_ = new QWidget;
  auto* body = new QVBoxLayout(movesBody_);
  body->setContentsMargins(0, 0, 0, 0);
  auto* note = new QLabel(QStringLiteral(
      "Use file moves to restore to a different drive layout — useful when restoring to a smaller test server. Enter "
      "the logical file name (e.g. \"MyDB\" for the data file, \"MyDB_log\" for the log) and the new target path on "
      "the destination server. If left empty, the database restores to its original file paths."));
  note->setWordWrap(true);
  note->setProperty("muted", true);
  body->addWidget(note);
  // An empty layout placed between the note and the "Add file move" button; addFileMove appends
  // rows here, so they stay above the button in the order they were added.
  movesRows_ = new QVBoxLayout;
  body->addLayout(movesRows_);
  noMoves_ = new QLabel(QStringLiteral(
      "No file moves configured. Click \"Add file move\" to redirect a logical file to a new path."));
  noMoves_->setObjectName(QStringLiteral("sqlRestore.noMoves"));
  noMoves_->setWordWrap(true);
  body->addWidget(noMoves_);
  addMove_ = new QPushButton(QStringLiteral("Add file move"));
  addMove_->setObjectName(QStringLiteral("sqlRestore.addMove"));
  connect(addMove_, &QPushButton::clicked, this, [this] { addFileMove(); });
  body->addWidget(addMove_, 0, Qt::AlignLeft);
  layout->addWidget(movesBody_);
  return card;
}

// Adds one row for a selected database. The widgets are made and wired first, then the row is
// stored in moves_, and only then does drawSelection fill its database box, because refreshMoves
// walks moves_. With nothing selected there is no database to offer, so it does nothing.
void SqlRestoreScreen::addFileMove() {
  if (selected_.empty()) return;
  auto row = std::make_unique<FileMoveRow>();
  // With "Sales" and "HR" selected, the new row starts on "HR", whatever their order in the
  // manifest.
  row->database = *selected_.begin();  // character-code order
  const int index = static_cast<int>(moves_.size());
  row->widget = new QWidget;
  row->widget->setObjectName(QStringLiteral("sqlRestore.move.%1").arg(index));
  auto* line = new QHBoxLayout(row->widget);
  line->setContentsMargins(0, 0, 0, 0);
  row->databaseBox = new QComboBox;
  row->databaseBox->setObjectName(QStringLiteral("sqlRestore.move.%1.database").arg(index));
  row->databaseBox->setAccessibleName(QStringLiteral("Database"));
  row->logical = new QLineEdit;
  row->logical->setObjectName(QStringLiteral("sqlRestore.move.%1.logical").arg(index));
  row->logical->setAccessibleName(QStringLiteral("Logical name"));
  row->logical->setPlaceholderText(QStringLiteral("MyDB or MyDB_log"));
  row->path = new QLineEdit;
  row->path->setObjectName(QStringLiteral("sqlRestore.move.%1.path").arg(index));
  row->path->setAccessibleName(QStringLiteral("Target path on destination server"));
  row->path->setPlaceholderText(QStringLiteral("C:\\SQLData\\MyDB.mdf"));
  auto* remove = new QPushButton(iconGlyph(QStringLiteral("close")));
  remove->setFont(QFont(AppTheme::iconFamily(), 16));
  remove->setObjectName(QStringLiteral("sqlRestore.move.%1.remove").arg(index));
  remove->setToolTip(QStringLiteral("Remove this file move"));
  remove->setAccessibleName(QStringLiteral("Remove this file move"));
  remove->setProperty("quiet", true);
  line->addWidget(row->databaseBox);
  line->addWidget(row->logical, 1);
  line->addWidget(row->path, 2);
  line->addWidget(remove);
  row->remove = remove;
  // The handlers keep this plain pointer. It stays valid when the unique_ptr is moved into moves_
  // and when that vector grows, since only the owner moves and not the row; it ends when
  // removeFileMove erases the row.
  FileMoveRow* raw = row.get();
  // The choice is copied into the row at once because drawSelection clears and refills this box,
  // then selects the entry again from row->database.
  connect(row->databaseBox, qOverload<int>(&QComboBox::activated), this, [this, raw](int i) {
    raw->database = raw->databaseBox->itemData(i).toString().toStdString();
    drawSelection();
  });
  connect(row->logical, &QLineEdit::textEdited, this, [this] { drawSelection(); });
  connect(row->path, &QLineEdit::textEdited, this, [this] { drawSelection(); });
  connect(remove, &QPushButton::clicked, this, [this, raw] { removeFileMove(raw); });
  movesRows_->addWidget(row->widget);
  // A row joins the end of the window's focus chain once it is placed; Tab
  // reaches it where it shows: after the rows above it, before "Add file move".
  QWidget* previous = moves_.empty() ? static_cast<QWidget*>(movesToggle_) : moves_.back()->remove;
  for (QWidget* w : {static_cast<QWidget*>(row->databaseBox), static_cast<QWidget*>(row->logical),
                     static_cast<QWidget*>(row->path), static_cast<QWidget*>(remove)}) {
    QWidget::setTabOrder(previous, w);
    previous = w;
  }
  moves_.push_back(std::move(row));
  drawSelection();
  // Last, so the cursor lands in the field that has no preset value, after the redraw has laid the
  // row out.
  raw->logical->setFocus();
}

// Finds the row by address; an unknown pointer only causes a redraw. Erasing destroys the
// FileMoveRow, so row must not be used after that.
void SqlRestoreScreen::removeFileMove(FileMoveRow* row) {
  for (auto it = moves_.begin(); it != moves_.end(); ++it) {
    if (it->get() != row) continue;
    row->widget->hide();
    // The call comes from the clicked signal of a button inside this widget, so deleting it here
    // directly would destroy the sender while it is still emitting. Hiding it first makes the row
    // vanish at once.
    row->widget->deleteLater();
    moves_.erase(it);
    break;
  }
  drawSelection();
}

// Brings the file moves card in line with the toggle, moves_ and selected_. It runs on each
// drawSelection and also directly from the toggle, as opening the card changes nothing elsewhere.
void SqlRestoreScreen::refreshMoves() {
  const int n = static_cast<int>(moves_.size());
  // No rows give "Restore to original .bak paths", one gives "1 file move configured" and two give
  // "2 file moves configured".
  const QString subtitle = n > 0 ? QStringLiteral("%1 %2 configured").arg(n).arg(n == 1 ? QStringLiteral("file move")
                                                                                          : QStringLiteral("file moves"))
                                 : QStringLiteral("Restore to original .bak paths");
  const bool open = movesToggle_->isChecked();
  movesToggle_->setText(QStringLiteral("%1  Advanced: file moves (cross-machine restore) — %2")
                            .arg(open ? QStringLiteral("▾") : QStringLiteral("▸"), subtitle));
  // The visible text carries an arrow and a changing count; the accessible name stays fixed, and
  // the count goes into the description.
  movesToggle_->setAccessibleName(QStringLiteral("Advanced: file moves (cross-machine restore)"));
  movesToggle_->setAccessibleDescription(subtitle);
  movesBody_->setVisible(open);
  noMoves_->setVisible(moves_.empty());
  // Same condition as the early return in addFileMove, so an enabled button does add a row.
  addMove_->setEnabled(!selected_.empty());
  for (const auto& row : moves_) {
    // The boxes list just the selected databases, so they are refilled whenever the selection may
    // have changed; the blocker keeps that refill from emitting index changes.
    const QSignalBlocker block(row->databaseBox);
    row->databaseBox->clear();
    for (const std::string& name : selected_) row->databaseBox->addItem(q(name), q(name));
    // If the row's database has been deselected, findData gives -1 and the box shows blank.
    // row->database is kept, so ticking that database again brings the choice back.
    row->databaseBox->setCurrentIndex(row->databaseBox->findData(q(row->database)));
  }
}

// The combo box is filled from candidates_ in the same order, so its index is also the index into
// candidates_. The range check covers -1, which means no entry.
void SqlRestoreScreen::chooseStopPoint(int index) {
  if (index < 0 || index >= static_cast<int>(candidates_.size())) return;
  stopPoint_ = candidates_[static_cast<std::size_t>(index)];
  // A stop time applies only within a log backup. Moving from a log to a full or differential
  // point clears both the tick and the time, so they do not reappear on returning to a log. Moving
  // from one log to another keeps them.
  if (sqlBackupTypeOf(*stopPoint_) != "log") {
    useStopAt_ = false;
    stopAt_.reset();
  }
  drawSelection();
}

// Asks for a date and then, from that picker's callback, for a time. stopAt_ is written only after
// both answers, so cancelling either step leaves the earlier value untouched.
void SqlRestoreScreen::pickStopAt() {
  if (!stopPoint_) return;
  const QDateTime initial = stopAt_ ? *stopAt_ : qDateTime(stopPoint_->completedAt.time);
  // The callbacks can arrive after the page has been closed, so they test this guarded pointer
  // before touching any member.
  QPointer<SqlRestoreScreen> self(this);
  pickDate(context().presenter, QStringLiteral("Stop date"), QDate(2000, 1, 1), initial.date(),
           QDateTime::currentDateTime().addDays(1).date(), [self, initial](std::optional<QDate> date) {
             if (!self || !date) return;
             // Works in whole minutes: an initial 14:05:37 opens the picker at 14:05, and the
             // chosen time is stored with zero seconds.
             pickTime(self->context().presenter, QStringLiteral("Stop time"), QTime(initial.time().hour(), initial.time().minute()),
                      [self, date](std::optional<QTime> time) {
                        if (!self || !time) return;
                        self->stopAt_ = QDateTime(*date, QTime(time->hour(), time->minute(), 0));
                        self->drawSelection();
                      });
           });
}

// Shows one state of the restore point card from loading_, candidatesError_ and candidates_, and
// fills the chain part only when it is in use. It changes widgets but not the stored choices, so
// it can be called at any time after the build.
void SqlRestoreScreen::refreshPoint() {
  loadingRow_->setVisible(loading_);
  pointError_->setVisible(!loading_ && candidatesError_.has_value());
  if (candidatesError_) {
    pointError_->setText(
        QStringLiteral("Couldn't load chain options: %1. Falling back to single-point restore.").arg(q(*candidatesError_)));
  }
  // A chain needs at least two backups. After a load without error, one candidate gives the
  // oneBackup_ note and two or more give the mode choice; while loading or after an error neither
  // appears.
  const bool offered = !loading_ && !candidatesError_ && candidates_.size() >= 2;
  oneBackup_->setVisible(!loading_ && !candidatesError_ && !offered);
  modeBox_->setVisible(offered);
  const bool chain = offered && chainMode_;
  stopBox_->setVisible(chain);
  if (!chain || !stopPoint_) return;
  {
    // Clearing, filling and selecting below all change the current index; the blocker keeps these
    // changes from being signalled as they are made.
    const QSignalBlocker block(stopPointBox_);
    // Filled when first needed and then kept, so redraws on each keystroke do not rebuild a long
    // list. Only the count is compared: a different list of the same length would keep the old
    // entries.
    if (stopPointBox_->count() != static_cast<int>(candidates_.size())) {
      stopPointBox_->clear();
      // A point of a backup that failed, or dated ahead, is tagged as
      // restore list marks it.
      const SystemTime now = std::chrono::system_clock::now();
      for (const ManifestInfo& c : candidates_) {
        stopPointBox_->addItem(
            withRestorePointTags(QStringLiteral("%1  ·  %2").arg(pointDate(c), typeLabel(sqlBackupTypeOf(c))), c, now));
      }
    }
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      // stopPoint_ is a copy and not a reference into candidates_, so the matching entry is found
      // by its key.
      if (candidates_[i].key == stopPoint_->key) stopPointBox_->setCurrentIndex(static_cast<int>(i));
    }
  }
  const bool log = sqlBackupTypeOf(*stopPoint_) == "log";
  std::optional<SystemTime> stopAt;
  // The time is passed on only if the point is a log, the box is ticked and a time has been
  // picked. Ticked without a time still summarizes the chain with no stop time.
  if (log && useStopAt_ && stopAt_) stopAt = fromQDateTime(*stopAt_);
  // The summary depends on the selected databases too, which is one reason a tick in the database
  // list redraws this card as well.
  const SqlChainSummary summary = summarizeSqlChain(candidates_, *stopPoint_, selected_, stopAt);
  chainSummary_->setText(q(summary.text));
  noFull_->setVisible(summary.noFull);
  QStringList problems;
  for (const std::string& p : summary.problems) problems << q(p);
  chainProblems_->setText(problems.join(QLatin1Char('\n')));
  chainProblems_->setVisible(!problems.isEmpty());
  {
    // chooseStopPoint can reset useStopAt_, and the box has to follow. Without the blocker,
    // setChecked would fire the toggled handler, which calls drawSelection again from inside this
    // redraw.
    const QSignalBlocker block(stopAtCheck_);
    stopAtCheck_->setChecked(useStopAt_);
  }
  stopAtRow_->setVisible(log);
  stopAtButton_->setVisible(log && useStopAt_);
  stopAtButton_->setText(stopAt_ ? QStringLiteral("Stop at %1").arg(formatLocalMinute(*stopAt_))
                                 : QStringLiteral("Pick stop datetime"));
}

// The one redraw of the selection panel. Handlers change their field first and then call this, and
// the widgets are set again from those fields, so no handler has to know which other parts depend
// on its change.
void SqlRestoreScreen::drawSelection() {
  refreshPoint();
  refreshMoves();
  for (std::size_t i = 0; i < databaseTiles_.size(); ++i) {
    const bool on = databaseChecks_[i]->isChecked();
    // Every edit refreshes the page; a new sheet re-styles the tile and its
    // children, so it is set only when the tile's state changes.
    if (databaseTiles_[i]->property("selected").toBool() == on) continue;
    databaseTiles_[i]->setProperty("selected", on);
    databaseTiles_[i]->setStyleSheet(on ? QStringLiteral("QFrame[sqlTile=\"true\"] { background: %1; border-radius: 8px; }")
                                              .arg(AppTheme::surface().name())
                                        : QString());
  }
  const int n = static_cast<int>(selected_.size());
  run_->setText(QStringLiteral("Restore %1 %2").arg(n).arg(n == 1 ? QStringLiteral("database")
                                                                  : QStringLiteral("databases")));
  // Needs at least one database, a target that is more than spaces, and no restore already in
  // progress. With none selected the caption reads "Restore 0 databases" and the button is
  // disabled.
  run_->setEnabled(n > 0 && !target_->text().trimmed().isEmpty() && !restoring_);
  layOutNow(selection_);
}

// Shows the loading row, lists the candidates on a worker and redraws with the result. Until it
// finishes, and also if it fails, the chain choice stays hidden and the page remains a
// single-point restore.
void SqlRestoreScreen::loadCandidates() {
  loading_ = true;
  candidatesError_.reset();
  drawSelection();
  // Read here, on the GUI thread, and handed over by value, so the worker does not reach into the
  // application state.
  const std::string userId = state().settings().storagePrefixId();
  // Candidates come from the point's own set: the other sets' restore points
  // are not read at all (a window with many sets would wait for them all).
  std::vector<BackupSet> sets;
  for (const BackupSet& set : state().backupSets()) {
    if (set.id() == point_.backupSetId) sets.push_back(set);
  }
  // If no known set has the point's id, the set carried by the point itself is used, so the
  // listing still has one set to look in.
  if (sets.empty()) sets.push_back(point_.backupSet);
  // Listed, filtered and sorted on the worker; the GUI thread only takes
  // the result over (hundreds of restore points are costly to copy).
  struct Found {
    std::vector<ManifestInfo> candidates;
    std::optional<ManifestInfo> stopPoint;
  };
  // Shared by the worker and the completion handler. The worker fills it and the handler empties
  // it afterwards, so the two do not use it at once, and it outlives the page if that is closed in
  // between.
  auto found = std::make_shared<Found>();
  context().bridge.call(
      [list = sqlPorts_.list, userId, sets = std::move(sets), point = point_, found] {
        found->candidates = sqlChainCandidates(list(userId, sets), point);
        // Has to follow the line above, since the initial stop point is chosen from the finished
        // candidate list.
        found->stopPoint = initialStopPoint(found->candidates, point);
      },
      this, [this, found](std::exception_ptr error) {
        loading_ = false;
        // On failure candidates_ and stopPoint_ are left as they were, and refreshPoint shows the
        // message in place of the mode choice. loading_ is cleared in both cases, otherwise the
        // loading row would stay.
        if (error) {
          candidatesError_ = sqlErrorText(error);
        } else {
          candidates_ = std::move(found->candidates);
          stopPoint_ = std::move(found->stopPoint);
        }
        drawSelection();
      });
}

}  // namespace corvane::ui
