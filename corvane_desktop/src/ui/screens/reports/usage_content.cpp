/*
 * Creates the widgets for a usage report once, in the constructor, and afterwards only rewrites
 * them. The build functions assemble the cards and keep pointers to the labels, bars and chart
 * whose content changes, and display() reads the report's numbers and lists and writes them there.
 * The bars, their texts and the file counts are matched to report fields purely by index, so the
 * order in which they are built must agree with the key arrays in display(). The texts filled from
 * a report stay blank until the first display().
 */
#include "ui/screens/reports/usage_content.h"

#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "ui/screens/reports/report_json.h"
#include "ui/screens/reports/usage_rules.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/formatting.h"
#include "ui/theme/icons.h"
#include "ui/widgets/bar_chart.h"

namespace corvane::ui {

namespace {

// The frame is returned without a parent; it gets one when the caller's layout is attached to a
// widget.
QFrame* card(const QString& name) {
  auto* frame = new QFrame;
  frame->setObjectName(name);
  frame->setProperty("card", true);
  return frame;
}

// Puts a column layout on the frame, so it can be called only once for a frame. An empty title
// adds no heading.
QVBoxLayout* cardColumn(QFrame* frame, const QString& title) {
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(spacing::l + 4, spacing::l, spacing::l + 4, spacing::l);
  layout->setSpacing(spacing::m);
  if (!title.isEmpty()) layout->addWidget(textLabel(title, 16, QFont::Bold));
  return layout;
}

// Adds the finished card to the row and returns only its value label, the one part that display()
// changes later. The stretch of 1 gives the cards in a row equal claims on the width.
QLabel* figureCard(QHBoxLayout* row, const QString& icon, const QColor& colour, const QString& title,
                   const QString& name) {
  auto* frame = card(name + QStringLiteral(".card"));
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(spacing::l, spacing::m + 2, spacing::l, spacing::m + 2);
  layout->setSpacing(spacing::s);
  auto* top = new QHBoxLayout;
  top->setSpacing(spacing::s);
  auto* tile = iconLabel(icon, 18, colour);
  tile->setFixedSize(30, 30);
  tile->setAlignment(Qt::AlignCenter);
  // The tile's background is the icon's own colour at an alpha of 26 out of 255, about a tenth, so
  // one colour argument serves both.
  tile->setStyleSheet(QStringLiteral("background: rgba(%1, %2, %3, 26); border-radius: 8px;")
                          .arg(colour.red())
                          .arg(colour.green())
                          .arg(colour.blue()));
  top->addWidget(tile);
  auto* heading = muted(textLabel(title, 12, QFont::DemiBold));
  top->addWidget(heading, 1);
  layout->addLayout(top);
  auto* value = named(textLabel(QString(), 22, QFont::Bold), name);
  layout->addWidget(value);
  row->addWidget(frame, 1);
  return value;
}

}  // namespace

ShareBar::ShareBar(const QColor& colour, QWidget* parent) : QWidget(parent), colour_(colour) {
  // The height of 8 is twice the corner radius used in paintEvent(), which makes the ends of the
  // bar half circles.
  setFixedHeight(8);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ShareBar::setFill(double fill) {
  // Clamped so that the filled part cannot be painted wider than the track, whatever share is
  // passed in. update() only schedules the repaint.
  fill_ = std::clamp(fill, 0.0, 1.0);
  update();
}

void ShareBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(AppTheme::border());
  p.drawRoundedRect(rect(), 4, 4);
  // Without this return, the minimum width below would draw a coloured dot for a share of zero.
  if (fill_ <= 0) return;
  p.setBrush(colour_);
  // The fill is at least 8 pixels wide, room for its two rounded ends. On a bar 200 wide, a share
  // of 0.5 gives 100 pixels, and 0.01 gives 2, which is raised to 8.
  p.drawRoundedRect(QRectF(0, 0, std::max(8.0, width() * fill_), height()), 4, 4);
}

// The order of the calls is the order of the cards from top to bottom. The build functions return
// items without a parent, and adding them to this layout hands them to this widget.
UsageContent::UsageContent(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("usage.content"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing::l);

  layout->addWidget(buildSnapshot());
  layout->addLayout(buildFigures());
  layout->addWidget(buildBreakdown());
  layout->addWidget(buildFileOperations());
  layout->addWidget(buildDailyActivity());
  layout->addLayout(buildTopLists());
}

// The period's title and dates, and the success rate.
QFrame* UsageContent::buildSnapshot() {
  auto* snapshot = card(QStringLiteral("usage.snapshot"));
  auto* snapshotLayout = new QHBoxLayout(snapshot);
  snapshotLayout->setContentsMargins(spacing::l + 4, spacing::l, spacing::l + 4, spacing::l);
  auto* snapshotTexts = new QVBoxLayout;
  snapshotTexts->setSpacing(spacing::xs);
  snapshotTitle_ = named(textLabel(QString(), 18, QFont::Bold), QStringLiteral("usage.snapshot.title"));
  snapshotTexts->addWidget(snapshotTitle_);
  periodLine_ = named(textLabel(QString(), 13), QStringLiteral("usage.snapshot.period"));
  periodLine_->setProperty("muted", true);
  snapshotTexts->addWidget(periodLine_);
  snapshotLayout->addLayout(snapshotTexts, 1);
  // No colour is set here, because display() sets it with each report.
  rate_ = named(textLabel(QString(), 16, QFont::Bold), QStringLiteral("usage.rate"));
  snapshotLayout->addWidget(rate_, 0, Qt::AlignVCenter);
  return snapshot;
}

// Four figures.
QHBoxLayout* UsageContent::buildFigures() {
  // figureCard() adds each card to this row itself, so the order of the four calls is their order
  // on screen.
  auto* figures = new QHBoxLayout;
  figures->setSpacing(spacing::m);
  totalBackups_ = figureCard(figures, QStringLiteral("backup"), AppTheme::brand(), QStringLiteral("Total Backups"),
                             QStringLiteral("usage.totalBackups"));
  dataBackedUp_ = figureCard(figures, QStringLiteral("cloud_upload"), AppTheme::success(),
                             QStringLiteral("Data Backed Up"), QStringLiteral("usage.dataBackedUp"));
  devicesActive_ = figureCard(figures, QStringLiteral("devices"), AppTheme::warning(),
                              QStringLiteral("Devices Active"), QStringLiteral("usage.devicesActive"));
  backupSets_ = figureCard(figures, QStringLiteral("folder"), QColor(0x67, 0x3A, 0xB7), QStringLiteral("Backup Sets"),
                           QStringLiteral("usage.backupSets"));
  return figures;
}

// The share of each status.
QFrame* UsageContent::buildBreakdown() {
  auto* breakdown = card(QStringLiteral("usage.breakdown"));
  auto* breakdownLayout = cardColumn(breakdown, QStringLiteral("Status Breakdown"));
  // The order must match the keys array in display(), which fills bars_[0] from the successful
  // count, bars_[1] from the warnings and bars_[2] from the failures.
  const std::pair<const char*, QColor> statuses[] = {
      {"Successful", AppTheme::success()}, {"Warning", AppTheme::warning()}, {"Failed", AppTheme::error()}};
  for (const auto& [label, colour] : statuses) {
    auto* row = new QHBoxLayout;
    row->setSpacing(spacing::m);
    auto* name = textLabel(QString::fromLatin1(label), 13, QFont::Medium);
    // The names and the figures have fixed widths so that the three bars, each in a row layout of
    // its own, start and end at the same places.
    name->setFixedWidth(90);
    row->addWidget(name);
    auto* bar = new ShareBar(colour);
    // The label is also part of the object name, so rewording the text on screen renames the bar
    // and its figure.
    bar->setObjectName(QStringLiteral("usage.bar.") + QString::fromLatin1(label));
    row->addWidget(bar, 1);
    auto* figure = named(textLabel(QString(), 13), QStringLiteral("usage.bar.%1.text").arg(QString::fromLatin1(label)));
    figure->setFixedWidth(90);
    figure->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(figure);
    breakdownLayout->addLayout(row);
    bars_.push_back(bar);
    barTexts_.push_back(figure);
  }
  return breakdown;
}

QFrame* UsageContent::buildFileOperations() {
  auto* files = card(QStringLiteral("usage.files"));
  auto* filesLayout = cardColumn(files, QStringLiteral("File Operations"));
  auto* boxes = new QHBoxLayout;
  boxes->setSpacing(spacing::s);
  // The order must match fileKeys in display(), from "New" with files_new to "Failed" with
  // files_failed. These labels also end the object names of the counts.
  for (const char* label : {"New", "Modified", "Unchanged", "Deleted", "Failed"}) {
    auto* cell = new QFrame;
    cell->setProperty("inset", true);
    auto* cellLayout = new QVBoxLayout(cell);
    cellLayout->setContentsMargins(spacing::s, spacing::m, spacing::s, spacing::m);
    cellLayout->setSpacing(2);
    auto* count =
        named(textLabel(QString(), 20, QFont::Bold), QStringLiteral("usage.files.") + QString::fromLatin1(label));
    count->setAlignment(Qt::AlignCenter);
    cellLayout->addWidget(count);
    auto* name = muted(textLabel(QString::fromLatin1(label), 12));
    name->setAlignment(Qt::AlignCenter);
    cellLayout->addWidget(name);
    boxes->addWidget(cell, 1);
    fileCounts_.push_back(count);
  }
  filesLayout->addLayout(boxes);
  return files;
}

QFrame* UsageContent::buildDailyActivity() {
  auto* daily = card(QStringLiteral("usage.dailyCard"));
  auto* dailyLayout = cardColumn(daily, QStringLiteral("Daily Activity"));
  chart_ = new BarChart;
  chart_->setObjectName(QStringLiteral("usage.chart"));
  dailyLayout->addWidget(chart_);
  // The whole card is kept, not just the chart, so that display() can hide the heading along with
  // it.
  dailyCard_ = daily;
  return daily;
}

QHBoxLayout* UsageContent::buildTopLists() {
  auto* tops = new QHBoxLayout;
  tops->setSpacing(spacing::m);
  devices_ = makeTopList(QStringLiteral("usage.topDevices"), QStringLiteral("Top Devices"),
                         QStringLiteral("No device activity in this period."));
  sets_ = makeTopList(QStringLiteral("usage.topSets"), QStringLiteral("Top Backup Sets"),
                      QStringLiteral("No backup sets ran in this period."));
  // Aligned to the top so that the card with fewer rows keeps its own height instead of stretching
  // to match its neighbour.
  tops->addWidget(devices_.card, 1, Qt::AlignTop);
  tops->addWidget(sets_.card, 1, Qt::AlignTop);
  return tops;
}

// Makes all five rows up front, and fillTopList() later fills and shows as many as it needs, so an
// update creates no widgets. The vectors of the TopList run in parallel: index i in each belongs
// to row i.
UsageContent::TopList UsageContent::makeTopList(const QString& name, const QString& title, const QString& emptyText) {
  TopList list;
  auto* frame = card(name);
  auto* layout = cardColumn(frame, title);
  layout->setSpacing(spacing::s);
  for (int i = 0; i < 5; ++i) {
    auto* row = new QWidget;
    // Gives names such as "usage.topDevices.row.0", on which the names of the row's four labels
    // are built.
    const QString rowName = QStringLiteral("%1.row.%2").arg(name).arg(i);
    row->setObjectName(rowName);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, spacing::xs, 0, spacing::xs);
    rowLayout->setSpacing(spacing::m);
    auto* left = new QVBoxLayout;
    left->setSpacing(2);
    auto* itemName = named(textLabel(QString(), 13, QFont::DemiBold), rowName + QStringLiteral(".name"));
    left->addWidget(itemName);
    auto* detail = named(textLabel(QString(), 12), rowName + QStringLiteral(".detail"));
    detail->setProperty("muted", true);
    left->addWidget(detail);
    rowLayout->addLayout(left, 1);
    auto* right = new QVBoxLayout;
    right->setSpacing(2);
    auto* bytes = named(textLabel(QString(), 13, QFont::DemiBold), rowName + QStringLiteral(".bytes"));
    bytes->setAlignment(Qt::AlignRight);
    right->addWidget(bytes);
    auto* backups = named(textLabel(QString(), 12), rowName + QStringLiteral(".backups"));
    backups->setProperty("muted", true);
    backups->setAlignment(Qt::AlignRight);
    right->addWidget(backups);
    rowLayout->addLayout(right);
    layout->addWidget(row);
    list.rows.push_back(row);
    list.names.push_back(itemName);
    list.details.push_back(detail);
    list.bytes.push_back(bytes);
    list.backups.push_back(backups);
  }
  // Sits below the rows in the same column. fillTopList() shows it only when every row is hidden,
  // so the two never appear together.
  list.empty = named(textLabel(emptyText, 13), name + QStringLiteral(".empty"));
  list.empty->setProperty("muted", true);
  list.empty->setWordWrap(true);
  layout->addWidget(list.empty);
  list.card = frame;
  return list;
}

void UsageContent::fillTopList(TopList& list, const Json& items, bool sets) {
  const auto rows = topRows(items, sets);
  // The loop runs over the row widgets, not over the data: three entries fill rows 0 to 2 and hide
  // 3 and 4, and entries beyond the fifth are left out.
  for (std::size_t i = 0; i < list.rows.size(); ++i) {
    const bool shown = i < rows.size();
    list.rows[i]->setVisible(shown);
    // Must come before the reads of rows[i], which has no element at this index. A hidden row
    // keeps its old texts until it is next used.
    if (!shown) continue;
    list.names[i]->setText(rows[i].name);
    list.details[i]->setText(rows[i].detail);
    // An empty detail is hidden so that it leaves no blank line under the name. It has to be set
    // both ways, because the row may have held a detail before.
    list.details[i]->setVisible(!rows[i].detail.isEmpty());
    list.bytes[i]->setText(rows[i].bytes);
    list.backups[i]->setText(rows[i].backups);
    // Joins the row's main texts into one name for assistive tools, since they are otherwise
    // spread over separate labels. The detail is not included.
    list.rows[i]->setAccessibleName(rows[i].name + QStringLiteral(", ") + rows[i].bytes + QStringLiteral(", ") +
                                    rows[i].backups);
  }
  // Judged by the rows that topRows() returned, the same list that decides which row widgets are
  // visible.
  list.empty->setVisible(rows.empty());
}

// Can be called any number of times. It sets the visibility of each optional part both ways, so
// nothing from an earlier report stays on screen.
void UsageContent::display(const Json& report, const QString& period) {
  snapshotTitle_->setText(snapshotTitle(period));
  periodLine_->setText(periodLine(report));
  // Read once because it serves three ends: the total figure, the success rate and the share shown
  // by each status bar.
  const std::int64_t total = countAt(report, "total_backups");
  const std::int64_t failed = countAt(report, "failed_backups");
  rate_->setText(QStringLiteral("%1% success rate").arg(successRate(total, countAt(report, "successful_backups"))));
  // The colour follows from the number of failed backups, not from the percentage shown beside it.
  rate_->setStyleSheet(QStringLiteral("color: %1;").arg(rateColour(failed).name()));
  totalBackups_->setText(QString::number(total));
  dataBackedUp_->setText(formatBytes(countAt(report, "total_bytes_uploaded")));
  devicesActive_->setText(QString::number(countAt(report, "unique_devices")));
  backupSets_->setText(QString::number(countAt(report, "unique_backup_sets")));
  // In the order of the statuses in buildBreakdown(). A status added there needs its key here and
  // a higher loop bound.
  const char* keys[] = {"successful_backups", "warning_backups", "failed_backups"};
  for (int i = 0; i < 3; ++i) {
    const auto figures = statusBar(countAt(report, keys[i]), total);
    bars_[i]->setFill(figures.fill);
    barTexts_[i]->setText(figures.text);
  }
  const char* fileKeys[] = {"files_new", "files_modified", "files_unchanged", "files_deleted", "files_failed"};
  for (int i = 0; i < 5; ++i) fileCounts_[i]->setText(QString::number(countAt(report, fileKeys[i])));
  const auto daily = dailyEntries(listAt(report, "daily_activity"));
  dailyCard_->setVisible(!daily.empty());
  // Set even when the list is empty and the card hidden, so the chart does not hold on to the days
  // of the previous report.
  chart_->setEntries(daily);
  // The flag is passed through to topRows(), which gets false for devices and true for backup
  // sets.
  fillTopList(devices_, listAt(report, "top_devices"), false);
  fillTopList(sets_, listAt(report, "top_backup_sets"), true);
}

}  // namespace corvane::ui
