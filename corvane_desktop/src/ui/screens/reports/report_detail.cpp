/*
 * Builds the report page once and refills it for each report. The constructor lays out header,
 * counts, figures and log through builder methods, which store the widgets that change. showReport
 * then writes one report's values into those widgets and hands the same shared Json to the log's
 * model, from which the table reads its rows. The back and send buttons only emit signals, so what
 * happens next is up to whoever connects to them.
 */
#include "ui/screens/reports/report_detail.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QTableView>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "ui/screens/reports/file_log_model.h"
#include "ui/screens/reports/report_json.h"
#include "ui/screens/reports/report_rules.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/formatting.h"
#include "ui/theme/icons.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/page.h"
#include "ui/widgets/status_badge.h"

namespace corvane::ui {

namespace {

// Used twice: as the table's row height in buildLogTable and in the height sum of showReport. Both
// must use the same value, or a short log would scroll or leave a blank strip.
constexpr int kLogRowHeight = 28;
constexpr int kLogMaxHeight = 600;

struct CountBox {
  const char* label;
  const char* key;
};
// The order matters: buildCounts appends one value label to counts_ per entry, and showReport
// pairs counts_[i] with kCounts[i].key. For example, counts_[2] sits over "Same" and shows
// "files_unchanged". The label also ends the object name, as in "detail.count.Same", so renaming
// one breaks lookups by that name.
const CountBox kCounts[] = {{"New", "files_new"},         {"Modified", "files_modified"}, {"Same", "files_unchanged"},
                            {"Deleted", "files_deleted"}, {"Moved", "files_moved"},       {"Skipped", "files_skipped"},
                            {"Failed", "files_failed"}};

// The frame starts without a parent. It gets one, and with it an owner, once it sits in a layout
// installed on a widget.
QFrame* card(const QString& name) {
  auto* frame = new QFrame;
  frame->setObjectName(name);
  frame->setProperty("card", true);
  return frame;
}

// A figure card: its title over a large value.
QLabel* figureCard(QHBoxLayout* row, const QString& title, const QString& name) {
  auto* frame = card(name + QStringLiteral(".card"));
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(spacing::l, spacing::m, spacing::l, spacing::m);
  layout->setSpacing(spacing::xs);
  layout->addWidget(muted(textLabel(title, 12, QFont::DemiBold)));
  auto* value = named(textLabel(QString(), 20, QFont::Bold), name);
  layout->addWidget(value);
  // The same stretch for each card shares the row's width evenly, whatever the length of the
  // values.
  row->addWidget(frame, 1);
  return value;
}

}  // namespace

// The widget pointers have no initial value, so all the builders must run here, before showReport
// can use them.
ReportDetail::ReportDetail(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("reports.detail"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  const ScrollingColumn frame = makeScrollingColumn(QStringLiteral("detail"), spacing::page, spacing::l);
  outer->addWidget(frame.area);
  auto* layout = frame.column;

  layout->addLayout(buildHeader());
  layout->addWidget(buildCounts());
  layout->addLayout(buildFigures());
  layout->addWidget(buildLogCard());
  // Set after the builders, as the three widgets must exist and share a window. Tab then goes from
  // back to send to the log.
  setTabOrder(back_, send_);
  setTabOrder(send_, log_);
}

// Back, the name and the line under it, the status badge and "Send Report".
QHBoxLayout* ReportDetail::buildHeader() {
  auto* header = new QHBoxLayout;
  header->setSpacing(spacing::m);
  back_ = new QToolButton;
  back_->setObjectName(QStringLiteral("detail.back"));
  back_->setToolTip(QStringLiteral("Back to reports"));
  back_->setAccessibleName(QStringLiteral("Back to reports"));
  back_->setAutoRaise(true);
  back_->setIcon(QIcon(iconPixmap(QStringLiteral("arrow_back"), 22, AppTheme::ink())));
  back_->setIconSize(QSize(22, 22));
  connect(back_, &QToolButton::clicked, this, &ReportDetail::backRequested);
  header->addWidget(back_, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(spacing::xs);
  name_ = new ElidedLabel;
  name_->setObjectName(QStringLiteral("detail.name"));
  name_->setFont(AppTheme::font(22, QFont::Bold));
  name_->setMinimumWidth(40);
  // Ignored makes the layout disregard the width of the text, so a long name takes what the badge
  // and button leave, down to 40 px, instead of pushing the page wider. The subtitle follows the
  // same rule.
  name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  titles->addWidget(name_);
  subtitle_ = new ElidedLabel;
  subtitle_->setObjectName(QStringLiteral("detail.subtitle"));
  subtitle_->setFont(AppTheme::font(13));
  subtitle_->setColor(AppTheme::muted());
  subtitle_->setMinimumWidth(40);
  subtitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  titles->addWidget(subtitle_);
  header->addLayout(titles, 1);
  badge_ = new StatusBadge(QString(), StatusTable::reports);
  badge_->setObjectName(QStringLiteral("detail.badge"));
  header->addWidget(badge_, 0, Qt::AlignVCenter);
  send_ = new QPushButton(QStringLiteral("Send Report"));
  send_->setObjectName(QStringLiteral("detail.send"));
  send_->setProperty("filled", true);
  send_->setIcon(QIcon(iconPixmap(QStringLiteral("send"), 16, Qt::white)));
  connect(send_, &QPushButton::clicked, this, &ReportDetail::sendRequested);
  header->addWidget(send_, 0, Qt::AlignVCenter);
  return header;
}

// The seven counts.
QFrame* ReportDetail::buildCounts() {
  auto* summary = card(QStringLiteral("detail.summary"));
  auto* summaryLayout = new QHBoxLayout(summary);
  summaryLayout->setContentsMargins(spacing::l, spacing::l, spacing::l, spacing::l);
  summaryLayout->setSpacing(spacing::s);
  for (const CountBox& box : kCounts) {
    auto* cell = new QFrame;
    cell->setProperty("inset", true);
    auto* cellLayout = new QVBoxLayout(cell);
    cellLayout->setContentsMargins(spacing::s, spacing::m, spacing::s, spacing::m);
    cellLayout->setSpacing(2);
    // The value starts empty and is filled by showReport; only the caption below it is fixed.
    auto* value =
        named(textLabel(QString(), 22, QFont::Bold), QStringLiteral("detail.count.") + QString::fromLatin1(box.label));
    value->setAlignment(Qt::AlignCenter);
    cellLayout->addWidget(value);
    auto* label = muted(textLabel(QString::fromLatin1(box.label), 12));
    label->setAlignment(Qt::AlignCenter);
    cellLayout->addWidget(label);
    summaryLayout->addWidget(cell, 1);
    counts_.push_back(value);
  }
  return summary;
}

QHBoxLayout* ReportDetail::buildFigures() {
  auto* figures = new QHBoxLayout;
  figures->setSpacing(spacing::m);
  totalSize_ = figureCard(figures, QStringLiteral("Total Size"), QStringLiteral("detail.totalSize"));
  uploaded_ = figureCard(figures, QStringLiteral("Uploaded"), QStringLiteral("detail.uploaded"));
  recipients_ = figureCard(figures, QStringLiteral("Recipients"), QStringLiteral("detail.recipients"));
  return figures;
}

// The file log: its heading with the count over the table.
QFrame* ReportDetail::buildLogCard() {
  auto* logCard = card(QStringLiteral("detail.logCard"));
  auto* logLayout = new QVBoxLayout(logCard);
  logLayout->setContentsMargins(spacing::l, spacing::l, spacing::l, spacing::l);
  logLayout->setSpacing(spacing::s);
  auto* logHeading = new QHBoxLayout;
  logHeading->addWidget(textLabel(QStringLiteral("Detailed File Log"), 16, QFont::Bold));
  logHeading->addStretch(1);
  logCount_ = named(muted(textLabel(QString(), 12)), QStringLiteral("detail.logCount"));
  logHeading->addWidget(logCount_);
  logLayout->addLayout(logHeading);
  // Created before buildLogTable, which passes model_ to the view. This widget is the parent
  // because a view does not take ownership of its model.
  model_ = new FileLogModel(this);
  logLayout->addWidget(buildLogTable());
  return logCard;
}

QTableView* ReportDetail::buildLogTable() {
  log_ = new QTableView;
  log_->setObjectName(QStringLiteral("detail.fileLog"));
  log_->setAccessibleName(QStringLiteral("Detailed File Log"));
  log_->setModel(model_);
  log_->setSelectionBehavior(QAbstractItemView::SelectRows);
  log_->setSelectionMode(QAbstractItemView::SingleSelection);
  log_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  log_->setShowGrid(false);
  log_->setWordWrap(false);
  // Cuts a long path in the middle, so its start and the file name at its end both stay readable.
  // With the horizontal scroll bar off, a cut path cannot be scrolled into view.
  log_->setTextElideMode(Qt::ElideMiddle);
  log_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  log_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  log_->verticalHeader()->hide();
  // Fixed row heights keep the view from measuring every row: only the rows in view are built.
  log_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  log_->verticalHeader()->setDefaultSectionSize(kLogRowHeight);
  // The path column takes whatever width the size and status columns leave, 110 px each. These
  // sections exist only because setModel has already run; setting a mode per column before that
  // would address sections that are not there.
  log_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  log_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
  log_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Fixed);
  log_->horizontalHeader()->resizeSection(1, 110);
  log_->horizontalHeader()->resizeSection(2, 110);
  log_->horizontalHeader()->setHighlightSections(false);
  log_->setStyleSheet(QStringLiteral("QTableView { border: 1px solid %1; border-radius: 8px; background: white; }"
                                     " QHeaderView::section { background: %2; border: none; padding: 6px 4px;"
                                     " font-weight: 600; color: %3; }"
                                     " QTableView::item { padding: 0 8px; }"
                                     " QTableView::item:selected { background: rgba(6, 96, 193, 30); color: %4; }")
                          .arg(AppTheme::border().name(), AppTheme::surface().name(), AppTheme::muted().name(),
                               AppTheme::ink().name()));
  return log_;
}

// Overwrites each value on the page, so nothing of the report shown before remains. The pointer
// must not be null, as it is dereferenced at once; report_ then keeps the Json alive for the model
// and for report().
void ReportDetail::showReport(std::shared_ptr<const Json> shared) {
  report_ = std::move(shared);
  const Json& report = *report_;
  const QString name = textAt(report, "backup_set_name", QStringLiteral("Unknown"));
  name_->setText(name);
  subtitle_->setText(detailSubtitle(report));
  badge_->setStatus(reportStatus(report));
  for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i]->setText(QString::number(countAt(report, kCounts[i].key)));
  totalSize_->setText(formatBytes(countAt(report, "total_bytes")));
  uploaded_->setText(formatBytes(countAt(report, "bytes_uploaded")));
  recipients_->setText(QString::number(listAt(report, "email_recipients").size()));
  const Json& files = listAt(report, "file_details");
  model_->setReport(report_);
  const int rows = static_cast<int>(files.size());
  // Only exactly one row drops the plural: 0 gives "0 files", 1 gives "1 file".
  logCount_->setText(QStringLiteral("%1 file%2").arg(rows).arg(rows == 1 ? "" : "s"));
  // As tall as its rows up to 600 px; beyond that the table scrolls by itself.
  const int header = log_->horizontalHeader()->sizeHint().height();
  // An empty log keeps the height of one row. With a header of 30 px, 8 rows give 30 + 224 + 4 =
  // 258, 20 rows give 594, and 21 rows would give 622 and are held at 600.
  log_->setFixedHeight(std::min(kLogMaxHeight, header + std::max(rows, 1) * kLogRowHeight + 4));
  setAccessibleName(QStringLiteral("Report of ") + name);
}

}  // namespace corvane::ui
