/*
 * Shows jobs as rows under a fixed header. Row widgets are kept and reused: the table adds rows
 * when there are more jobs than before, refills those it needs and hides the rest. A row remembers
 * the id of the job it shows and emits it on a left click or on Return, Enter or Space, and the
 * table passes that signal on. Header and rows take their widths from the same column list, which
 * keeps them aligned.
 */
#include "ui/screens/history/history_table.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "ui/screens/history/history_rules.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/formatting.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/status_badge.h"

namespace corvane::ui {

namespace {

// Serves as side margin and column gap in the header and in the rows; if one of them used another
// value, the titles would no longer stand over their cells.
constexpr int kCellPadding = spacing::m;

// Makes the header titles and the plain text cells. The name label and the badge's holder set the
// same size policy themselves, so no column's content can widen it.
QLabel* cell(const QString& name, int px = 13, QFont::Weight weight = QFont::Normal) {
  auto* label = named(textLabel(QString(), px, weight), name);
  // The stretch factors alone decide the widths; a long name is cut by the label.
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  label->setMinimumWidth(0);
  return label;
}

// A refresh runs through the listed jobs even when little has changed, so a label that already
// shows the text is left untouched.
void setIfChanged(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

}  // namespace

HistoryRow::HistoryRow(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("history.row"));
  // Lets a row take the focus by Tab as well as by a click, which the key handling below depends
  // on.
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);  // the table's sheet gives the row its looks
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kCellPadding, spacing::s + 2, kCellPadding, spacing::s + 2);
  row->setSpacing(kCellPadding);
  name_ = new ElidedLabel;
  name_->setObjectName(QStringLiteral("history.row.name"));
  name_->setFont(AppTheme::font(13, QFont::Medium));
  name_->setMinimumWidth(0);
  name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  type_ = cell(QStringLiteral("history.row.type"));
  // The holder takes the column's share of the width, and the stretch after the badge keeps the
  // badge at its own size on the left.
  auto* status = new QWidget;
  status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* statusLayout = new QHBoxLayout(status);
  statusLayout->setContentsMargins(0, 0, 0, 0);
  badge_ = new StatusBadge;
  statusLayout->addWidget(badge_);
  statusLayout->addStretch(1);
  started_ = cell(QStringLiteral("history.row.started"));
  duration_ = cell(QStringLiteral("history.row.duration"));
  uploaded_ = cell(QStringLiteral("history.row.uploaded"));
  dedup_ = cell(QStringLiteral("history.row.dedup"), 13, QFont::DemiBold);
  // The order must be that of kHistoryColumns, since each cell takes the share of the entry at its
  // index and the header draws its titles from the same list.
  QWidget* cells[] = {name_, type_, status, started_, duration_, uploaded_, dedup_};
  for (int i = 0; i < 7; ++i) row->addWidget(cells[i], kHistoryColumns[i].share);
}

// Sets every cell and the id, so nothing of the job that the row showed before remains.
void HistoryRow::display(const BackupJob& job) {
  id_ = job.id();
  const QString name = QString::fromStdString(job.backupSetName());
  name_->setText(name);
  setIfChanged(type_, QString::fromStdString(job.jobType()));
  badge_->setStatus(QString::fromStdString(job.status()));
  setIfChanged(started_, startedCell(job.startedAt()));
  setIfChanged(duration_, QString::fromStdString(job.durationFormatted()));
  setIfChanged(uploaded_, formatBytes(job.bytesUploaded()));
  setIfChanged(dedup_, dedupCell(job.dedupSavingsPercent()));
  // Reads the texts back from the labels and the badge, so it must follow the updates above. One
  // arg() call with several texts fills the places in a single pass, so a set name that contains
  // "%2" stays as it is.
  setAccessibleName(QStringLiteral("%1, %2, %3, started %4").arg(name, type_->text(), badge_->look().label,
                                                                  started_->text()));
  setAccessibleDescription(QStringLiteral("Duration %1, uploaded %2, dedup %3")
                               .arg(duration_->text(), uploaded_->text(), dedup_->text()));
}

// In column order, with the badge's label for the status, so a stored "completed" is given as
// "Success".
QStringList HistoryRow::cells() const {
  return {name_->text(),     type_->text(),     badge_->look().label, started_->text(),
          duration_->text(), uploaded_->text(), dedup_->text()};
}

void HistoryRow::mouseReleaseEvent(QMouseEvent* event) {
  // Qt sends the release to the widget that was pressed even if the pointer has left it. The check
  // of the position lets the user cancel a click by dragging off the row.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit activated(QString::fromStdString(id_));
    return;
  }
  QFrame::mouseReleaseEvent(event);
}

void HistoryRow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
    emit activated(QString::fromStdString(id_));
    return;
  }
  // Other keys go to the base class, which leaves them to the parent widgets.
  QFrame::keyPressEvent(event);
}

HistoryTable::HistoryTable(QWidget* parent) : QFrame(parent) {
  // The style sheets below address this kind of name with a backslash before each dot, because an
  // unescaped dot would start a class selector.
  setObjectName(QStringLiteral("history.table"));
  // The rows' looks, set once here rather than on each of many rows.
  setStyleSheet(QStringLiteral("QFrame#history\\.row { background: white; border: none; border-top: 1px solid %1; }"
                               " QFrame#history\\.row:hover, QFrame#history\\.row:focus { background: %2; }"
                               " QFrame#history\\.row QLabel { background: transparent; }"
                               " QLabel#history\\.row\\.dedup { color: #87C72B; }")
                    .arg(AppTheme::border().name(), AppTheme::surface().name()));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = new QFrame;
  header->setObjectName(QStringLiteral("history.header"));
  header->setStyleSheet(QStringLiteral("QFrame#history\\.header { background: %1; border-top-left-radius: 12px;"
                                       " border-top-right-radius: 12px; } QLabel { background: transparent; }")
                            .arg(AppTheme::surface().name()));
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(kCellPadding, spacing::s + 2, kCellPadding, spacing::s + 2);
  headerRow->setSpacing(kCellPadding);
  for (const HeaderCell& c : kHistoryColumns) {
    // The spaces are taken out of the title to form the object name.
    auto* title = cell(QStringLiteral("history.header.") + QString::fromLatin1(c.title).remove(QLatin1Char(' ')), 12,
                       QFont::DemiBold);
    title->setText(QString::fromLatin1(c.title));
    title->setProperty("muted", true);
    headerRow->addWidget(title, c.share);
  }
  column->addWidget(header);
  auto* rows = new QWidget;
  // Kept as a member because display() adds rows to it later.
  rowsLayout_ = new QVBoxLayout(rows);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(0);
  column->addWidget(rows);
}

// Rows are added but never removed. After five jobs, a call with two refills rows 0 and 1 and
// hides the other three; a later call with four creates none and shows two of them again.
void HistoryTable::display(const std::vector<BackupJob>& jobs) {
  while (rows_.size() < jobs.size()) {
    auto* row = new HistoryRow;
    connect(row, &HistoryRow::activated, this, &HistoryTable::activated);
    rowsLayout_->addWidget(row);
    rows_.push_back(row);
  }
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (i < jobs.size()) rows_[i]->display(jobs[i]);
    // A hidden row keeps the texts and id of its last job, so code outside must go by rows(),
    // which leaves it out.
    rows_[i]->setVisible(i < jobs.size());
  }
}

std::vector<HistoryRow*> HistoryTable::rows() const {
  std::vector<HistoryRow*> shown;
  for (HistoryRow* row : rows_) {
    // Visibility is asked relative to the table, so the result is the same while the table or the
    // page around it is hidden.
    if (row->isVisibleTo(this)) shown.push_back(row);
  }
  return shown;
}

}  // namespace corvane::ui
