/*
 * Builds the schedule page once and afterwards keeps it matched to the application state. The
 * constructor makes the shared list models and the cards, then sync() copies the settings and the
 * scheduler's status into the widgets and gives the number of sets to the filler. The filler calls
 * back into showRows with the range to show, which is filled from a pool of reused rows. User
 * choices go the other way, straight to the state through updateSetting or updateBackupSet, and
 * sync() is what brings stored values back to the widgets.
 */
#include "ui/screens/schedule/schedule_screen.h"

#include <QtCore/QPointer>
#include <QtCore/QSignalBlocker>
#include <QtCore/QStringListModel>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "ui/helpers/schedule_text.h"
#include "ui/screens/schedule/schedule_options.h"
#include "ui/screens/schedule/schedule_row.h"
#include "ui/screens/schedule/service_banner.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/page_combo_box.h"
#include "ui/widgets/scroll_filler.h"
#include "ui/widgets/toggle_switch.h"

namespace corvane::ui {

namespace {

// Schedule rows built per turn of the loop while the view nears the end of
// the built ones.
// Rows built before the first paint, and the height a row is taken to have
// until one is laid out.
constexpr std::size_t kFirstRows = 6;
constexpr int kRowEstimate = 64;

// Makes the frame that the cards share and hands back its column through `body` for the caller to
// fill. `header` is optional, for a caller that wants to add a control beside the title, as the
// CDP card does with its switch.
QFrame* card(const QString& name, const QString& icon, const QString& title, QVBoxLayout** body,
             QHBoxLayout** header = nullptr) {
  auto* frame = new QFrame;
  frame->setObjectName(name);
  frame->setProperty("card", true);
  frame->setAccessibleName(title);
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(spacing::l + 4, spacing::l, spacing::l + 4, spacing::l);
  column->setSpacing(spacing::s);
  auto* head = new QHBoxLayout;
  head->setSpacing(spacing::s);
  head->addWidget(iconLabel(icon, 22, AppTheme::brand()));
  auto* t = named(textLabel(title, 16, QFont::Bold), name + QStringLiteral(".title"));
  // The stretch gives the title all spare width, so whatever the caller adds to the header
  // afterwards ends up at the right edge.
  head->addWidget(t, 1);
  column->addLayout(head);
  *body = column;
  if (header) *header = head;
  return frame;
}

// "Label:" and a list, on one line.
QWidget* listRow(const QString& label, QComboBox* list, QWidget* extra = nullptr) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, spacing::xs, 0, 0);
  layout->setSpacing(spacing::s);
  auto* l = textLabel(label, 13, QFont::Medium);
  l->setBuddy(list);
  layout->addWidget(l);
  layout->addWidget(list);
  // `extra` goes before the stretch, so it stays next to the list instead of moving to the right
  // edge.
  if (extra) layout->addWidget(extra);
  layout->addStretch(1);
  return row;
}

QComboBox* optionList(const QString& name, const QString& accessible, const std::vector<ScheduleOption>& options) {
  auto* combo = new PageComboBox;
  combo->setObjectName(name);
  combo->setAccessibleName(accessible);
  // The number travels as the item's data, so handlers and showValue work with the value and never
  // have to parse the label.
  for (const ScheduleOption& o : options) combo->addItem(o.label, o.value);
  return combo;
}

void showValue(QComboBox* combo, std::int64_t value) {
  // The cast gives the same type that optionList stored as item data. With the check intervals, 15
  // finds index 1 and 20 finds -1.
  const int index = combo->findData(static_cast<qlonglong>(value));
  if (combo->currentIndex() == index) return;
  // The selection comes from the settings here, so listeners must not see it as a new choice.
  const QSignalBlocker block(combo);
  combo->setCurrentIndex(index);  // -1 for a value not offered: no selection
}

}  // namespace

ScheduleScreen::ScheduleScreen(PageContext& context, QWidget* parent)
    : Page(context, QStringLiteral("screen.schedule"), parent),
      today_([] { return QDate::currentDate(); }),
      models_(std::make_unique<ScheduleListModels>()) {
  setAccessibleName(QStringLiteral("Schedule & CDP"));
  // The rows' looks, set once here rather than on each of many rows.
  setStyleSheet(scheduleRowStyle());
  // The models have to exist before any row is made, because a row takes them in its constructor.
  // sync() comes last, since it touches widgets that each of the builders below creates.
  buildListModels();
  const ScrollingColumn frame = addScrollingColumn(QStringLiteral("schedule"), spacing::page, spacing::l);
  auto* layout = frame.column;
  banner_ = new BackgroundServiceBanner(context);
  layout->addWidget(banner_);
  layout->addLayout(buildHeader());
  addCdpCard(layout);
  addBandwidthCard(layout);
  addSetsCard(layout, *frame.area);
  addWindowCard(layout);
  sync();
}

// The lists' items, shared by every row.
void ScheduleScreen::buildListModels() {
  QStringList types;
  // A row turns the chosen index back into a type through scheduleTypeChoices(), so the labels
  // must keep that order.
  for (const auto& c : scheduleTypeChoices()) types << QString::fromLatin1(c.label);
  QStringList weekdays;
  // Weekday d sits at index d - 1, as do the month days below; ScheduleRow adds the one back when
  // it stores a choice. Day 3 is at index 2.
  for (int d = 1; d <= 7; ++d) weekdays << weekdayName(d);
  QStringList monthDays;
  for (int d = 1; d <= 31; ++d) monthDays << QString::number(d);
  // The screen is the parent of the models and deletes them; the ScheduleListModels struct only
  // carries the pointers to the rows.
  models_->types = new QStringListModel(types, this);
  models_->weekdays = new QStringListModel(weekdays, this);
  models_->monthDays = new QStringListModel(monthDays, this);
  models_->times = new QStringListModel(scheduleTimeSlots(), this);
}

// The title, the line under it and the scheduler's pill.
QHBoxLayout* ScheduleScreen::buildHeader() {
  auto* header = new QHBoxLayout;
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* title =
      named(textLabel(QStringLiteral("Schedule & CDP"), 24, QFont::Bold), QStringLiteral("screen.schedule.title"));
  titles->addWidget(title);
  titles->addWidget(
      named(muted(wrappedLabel(QStringLiteral("Configure backup schedules and continuous data protection"), 13)),
            QStringLiteral("schedule.subtitle")));
  header->addLayout(titles, 1);
  // The text is empty and the colour provisional until sync() sets both from the scheduler's
  // state.
  schedulerPill_ = new Chip(QString(), AppTheme::success(), QStringLiteral("fiber_manual_record"));
  schedulerPill_->setObjectName(QStringLiteral("schedule.schedulerPill"));
  header->addWidget(schedulerPill_, 0, Qt::AlignVCenter);
  return header;
}

// Continuous protection: stored for a later version.
void ScheduleScreen::addCdpCard(QVBoxLayout* layout) {
  QVBoxLayout* body = nullptr;
  QHBoxLayout* head = nullptr;
  layout->addWidget(card(QStringLiteral("schedule.cdp"), QStringLiteral("sync"),
                         QStringLiteral("Continuous Data Protection (CDP)"), &body, &head));
  cdp_ = new ToggleSwitch;
  cdp_->setObjectName(QStringLiteral("schedule.cdp.switch"));
  cdp_->setAccessibleName(QStringLiteral("Continuous Data Protection"));
  // The switch reports each toggle, including one made by code, which is why sync() blocks its
  // signals while it sets the stored state.
  connect(cdp_, &ToggleSwitch::toggled, this,
          [this](bool on) { state().updateSetting("cdp_enabled", on ? "1" : "0"); });
  head->addWidget(cdp_);
  body->addWidget(named(
      muted(wrappedLabel(QStringLiteral("Stored for a later version: nothing watches files yet, backups run on their "
                                        "schedules."),
                         13)),
      QStringLiteral("schedule.cdp.text")));
  interval_ = optionList(QStringLiteral("schedule.cdp.interval"), QStringLiteral("Check interval"), cdpIntervals());
  connect(interval_, &QComboBox::activated, this, [this](int index) {
    // The item's data is stored and not its position: the second entry, "Every 15 minutes", is
    // written as "15".
    state().updateSetting("cdp_interval_minutes", std::to_string(interval_->itemData(index).toLongLong()));
  });
  // The whole line is kept in a member so that sync() can hide the label and the list together
  // while the protection is off.
  intervalRow_ = listRow(QStringLiteral("Check interval:"), interval_);
  body->addWidget(intervalRow_);
}

// The upload limit.
void ScheduleScreen::addBandwidthCard(QVBoxLayout* layout) {
  QVBoxLayout* body = nullptr;
  layout->addWidget(card(QStringLiteral("schedule.bandwidth"), QStringLiteral("network_check"),
                         QStringLiteral("Bandwidth Throttling"), &body));
  body->addWidget(
      named(muted(wrappedLabel(QStringLiteral("Limit upload speed to avoid saturating your network connection."), 13)),
            QStringLiteral("schedule.bandwidth.text")));
  bandwidth_ = optionList(QStringLiteral("schedule.bandwidth.limit"), QStringLiteral("Upload limit"),
                          bandwidthLimits());
  connect(bandwidth_, &QComboBox::activated, this, [this](int index) {
    // "Unlimited" is written as "0" and "10 Mbps" as "10".
    state().updateSetting("bandwidth_limit_mbps", std::to_string(bandwidth_->itemData(index).toLongLong()));
  });
  body->addWidget(listRow(QStringLiteral("Upload limit:"), bandwidth_));
}

// The sets' schedules, a batch of rows at a time as `scroll` nears their end.
void ScheduleScreen::addSetsCard(QVBoxLayout* layout, QScrollArea& scroll) {
  QVBoxLayout* body = nullptr;
  layout->addWidget(card(QStringLiteral("schedule.sets"), QStringLiteral("schedule"),
                         QStringLiteral("Backup Set Schedules"), &body));
  // Shown or hidden by syncRows, depending on whether there are any sets.
  noSets_ = named(muted(wrappedLabel(QStringLiteral("No backup sets configured yet."), 13)),
                  QStringLiteral("schedule.noSets"));
  body->addWidget(noSets_);
  // The rows get a container of their own, so positions in rowsLayout_ count only rows and the
  // filler's spacers. showRows relies on this when it inserts at an index.
  auto* rows = new QWidget;
  rowsLayout_ = new QVBoxLayout(rows);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(spacing::s);
  body->addWidget(rows);
  // Only the rows near the view exist; the filler's spacers stand for the
  // others, so the scroll bar spans every set.
  filler_ = new ScrollFiller(scroll, *rows, *rowsLayout_, context().bridge.loop(), kFirstRows, kRowEstimate,
                             [this](std::size_t first, std::size_t last) { showRows(first, last); });
}

// The backup window: offered later; nothing stores or reads one now.
void ScheduleScreen::addWindowCard(QVBoxLayout* layout) {
  QVBoxLayout* body = nullptr;
  layout->addWidget(card(QStringLiteral("schedule.window"), QStringLiteral("schedule"), QStringLiteral("Backup Window"),
                         &body));
  body->addWidget(
      named(muted(wrappedLabel(
                QStringLiteral("Restrict scheduled backups to specific hours to avoid impact during work hours."), 13)),
            QStringLiteral("schedule.window.text")));
  auto* from = optionList(QStringLiteral("schedule.window.from"), QStringLiteral("Active hours from"), windowHours());
  auto* to = optionList(QStringLiteral("schedule.window.to"), QStringLiteral("Active hours to"), windowHours());
  // windowHours() starts at 0, so an index is also the hour: 22 shows "22:00" and 6 shows "06:00".
  from->setCurrentIndex(22);
  to->setCurrentIndex(6);
  from->setEnabled(false);
  to->setEnabled(false);
  // The word "to" and the second list are wrapped in one widget because listRow takes a single
  // extra; this keeps both hours on one line.
  auto* hours = new QWidget;
  auto* hoursLayout = new QHBoxLayout(hours);
  hoursLayout->setContentsMargins(0, 0, 0, 0);
  hoursLayout->setSpacing(spacing::s);
  auto* toLabel = new QLabel(QStringLiteral("to"));
  toLabel->setFont(AppTheme::font(13));
  hoursLayout->addWidget(toLabel);
  hoursLayout->addWidget(to);
  body->addWidget(listRow(QStringLiteral("Active hours:"), from, hours));
  auto* notYet = named(muted(wrappedLabel(QStringLiteral("Not available yet: scheduled backups run at any hour."), 13)),
                       QStringLiteral("schedule.window.notice"));
  notYet->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::warning().darker(140).name()));
  body->addWidget(notYet);
}

// Deleting through a unique_ptr needs the complete type, and ScheduleListModels is complete here
// through schedule_row.h.
ScheduleScreen::~ScheduleScreen() = default;

// Reads everything afresh from the state and can be called repeatedly. Widgets that already show
// the stored value are mostly left alone, and those that differ are set with signals blocked, so a
// sync does not write settings back.
void ScheduleScreen::sync() {
  AppState& s = state();
  banner_->sync();
  const bool running = s.scheduler().running();
  schedulerPill_->setText(running ? QStringLiteral("Scheduler active") : QStringLiteral("Scheduler stopped"));
  schedulerPill_->setColour(running ? AppTheme::success() : AppTheme::warning());

  const AppSettings& settings = s.settings();
  if (cdp_->isChecked() != settings.cdpEnabled) {
    const QSignalBlocker block(cdp_);
    cdp_->setChecked(settings.cdpEnabled);
  }
  intervalRow_->setVisible(settings.cdpEnabled);
  // The interval is updated even while its line is hidden, so it is right as soon as the
  // protection is switched on.
  showValue(interval_, settings.cdpIntervalMinutes);
  showValue(bandwidth_, settings.bandwidthLimitMbps);
  syncRows();
}

void ScheduleScreen::syncRows() {
  const auto& sets = state().backupSets();
  noSets_->setVisible(sets.empty());
  // Only the count goes to the filler; the sets themselves are read from the state when showRows
  // is called.
  if (filler_) filler_->setCount(sets.size());
}

void ScheduleScreen::showRows(std::size_t first, std::size_t last) {
  // The rows are a pool reused wherever the window is: the sets [first,
  // last) in order, between the filler's spacers.
  const auto& sets = state().backupSets();
  // The range may reach past the present sets, so both ends are cut, `last` first. With 5 sets,
  // [3, 9) becomes [3, 5) and wants 2 rows, while [7, 9) becomes [5, 5) and wants none. This order
  // keeps first <= last, without which the unsigned subtraction would wrap.
  last = std::min(last, sets.size());
  first = std::min(first, last);
  const std::size_t wanted = last - first;
  // The pool only grows: a smaller range hides the surplus rows further down, and a later larger
  // one uses them again before new ones are built.
  while (rows_.size() < wanted) {
    // The row is given its final parent at once, which avoids restyling it on a later move. Its
    // date function calls today_ through the screen, so it uses whatever today_ holds at that
    // moment.
    auto* row =
        new ScheduleRow(*models_, context().presenter, [this] { return today_(); }, rowsLayout_->parentWidget());
    connect(row, &ScheduleRow::changed, this, [this](const BackupSet& set) { state().updateBackupSet(set); });
    // Counting from the filler's first row position and adding the rows already there puts the new
    // one right after them, which keeps rows_ in the same order as the layout.
    rowsLayout_->insertWidget(filler_->firstIndex() + static_cast<int>(rows_.size()), row);
    rows_.push_back(row);
  }
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    // Row i takes set first + i, so with first = 10 the third row shows set 12. A row therefore
    // stands for whichever set it was last given, not for a fixed one. It is filled before it is
    // made visible, so a reused row does not appear with its former set.
    if (i < wanted) rows_[i]->display(sets[first + i]);
    rows_[i]->setVisible(i < wanted);
  }
}

std::vector<ScheduleRow*> ScheduleScreen::rows() const {
  std::vector<ScheduleRow*> shown;
  for (ScheduleRow* row : rows_) {
    // Surplus rows of the pool are hidden but still hold an earlier set, so they are left out.
    // Visibility is asked relative to the page, which gives the same answer while the page itself
    // is not on screen.
    if (row->isVisibleTo(this)) shown.push_back(row);
  }
  return shown;
}

}  // namespace corvane::ui
