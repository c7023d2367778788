/*
 * Edits a schedule through a list of frequencies and the rows that the chosen one needs. Data runs
 * in a circle: a control builds a changed copy of value_ and passes it to send, which calls
 * onChanged, and the owner shows the result by calling setValue. The controls never write value_
 * themselves, so without that call the step keeps its old value. The summary banner is refreshed
 * on each setValue.
 */
#include "ui/wizard/wizard_schedule_step.h"

#include <QtCore/QPointer>
#include <QtCore/QSignalBlocker>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "ui/helpers/schedule_text.h"
#include "ui/platform/presenter.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/date_pickers.h"
#include "ui/widgets/tinted_box.h"

namespace corvane::ui {

namespace {
// The picker's last day: now + 1,825 days (157,680,000 seconds).
constexpr qint64 kRunOnHorizonSeconds = 157'680'000;
}  // namespace

// An empty now falls back to the system clock, because shownDate and pickRunOn call now_ without
// testing it. A caller can pass its own clock to fix the current date.
WizardScheduleStep::WizardScheduleStep(Presenter& presenter, std::function<QDateTime()> now, QWidget* parent)
    : QWidget(parent), presenter_(presenter), now_(now ? std::move(now) : [] { return QDateTime::currentDateTime(); }) {
  setObjectName(QStringLiteral("wizard.schedule"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing::l);

  frequency_ = new QComboBox;
  frequency_->setObjectName(QStringLiteral("wizard.schedule.frequency"));
  frequency_->setAccessibleName(QStringLiteral("Frequency"));
  for (const auto& f : wizardFrequencies()) frequency_->addItem(QString::fromUtf8(f.label), QString::fromUtf8(f.value));
  // activated fires only for a pick by the user, not for setCurrentIndex, so showing a value does
  // not send it back.
  connect(frequency_, &QComboBox::activated, this, [this](int index) {
    send(value_.withFrequency(frequency_->itemData(index).toString()));
  });
  column->addWidget(row(QStringLiteral("Frequency"), frequency_));

  time_ = new QComboBox;
  time_->setObjectName(QStringLiteral("wizard.schedule.time"));
  time_->setAccessibleName(QStringLiteral("Time of day"));
  for (const QString& slot : scheduleTimeSlots()) time_->addItem(slot, slot);
  connect(time_, &QComboBox::activated, this,
          [this](int index) { send(value_.copyWith({.time = time_->itemData(index).toString()})); });
  timeRow_ = row(QStringLiteral("Time of day"), time_);
  column->addWidget(timeRow_);

  auto* chips = new QWidget;
  auto* chipRow = new QHBoxLayout(chips);
  chipRow->setContentsMargins(0, 0, 0, 0);
  chipRow->setSpacing(spacing::s);
  for (int i = 0; i < 7; ++i) {
    // Weekdays count from 1 for Monday, while i and the days_ array count from 0.
    auto* chip = new QPushButton(weekdayShortName(i + 1));
    chip->setObjectName(QStringLiteral("wizard.schedule.day.%1").arg(i + 1));
    chip->setAccessibleName(weekdayName(i + 1));
    chip->setCheckable(true);
    chip->setAutoDefault(false);
    chip->setStyleSheet(QStringLiteral("QPushButton { padding: 4px 12px; border-radius: 14px; }"
                                       " QPushButton:checked { background: rgba(6,96,193,30); border: 1px solid %1; }")
                            .arg(AppTheme::brand().name()));
    // Selecting or deselecting a chip both pick its day: one day is always chosen.
    connect(chip, &QPushButton::clicked, this, [this, i] { send(value_.copyWith({.dayOfWeek = i + 1})); });
    chipRow->addWidget(chip);
    days_[static_cast<std::size_t>(i)] = chip;
  }
  chipRow->addStretch(1);
  daysRow_ = row(QStringLiteral("Day of week"), chips);
  column->addWidget(daysRow_);

  dayOfMonth_ = new QComboBox;
  dayOfMonth_->setObjectName(QStringLiteral("wizard.schedule.dayOfMonth"));
  dayOfMonth_->setAccessibleName(QStringLiteral("Day of month"));
  for (int d = 1; d <= 31; ++d) dayOfMonth_->addItem(QStringLiteral("Day %1").arg(d), d);
  connect(dayOfMonth_, &QComboBox::activated, this, [this](int index) {
    send(value_.copyWith({.dayOfMonth = dayOfMonth_->itemData(index).toLongLong()}));
  });
  dayOfMonthRow_ = row(QStringLiteral("Day of month"), dayOfMonth_);
  column->addWidget(dayOfMonthRow_);

  runOn_ = named(withIcon(pushButton(QString()), QStringLiteral("calendar_today"), 16, AppTheme::brand()),
                 QStringLiteral("wizard.schedule.runOn"));
  connect(runOn_, &QPushButton::clicked, this, [this] { pickRunOn(); });
  runOnRow_ = row(QStringLiteral("Run on"), runOn_);
  column->addWidget(runOnRow_);

  column->addSpacing(spacing::xs);
  auto* banner = new TintedBox(AppTheme::brand(), QStringLiteral("event_repeat"));
  banner->setObjectName(QStringLiteral("wizard.schedule.banner"));
  summary_ = banner->addText(QString(), AppTheme::brand(), 12);
  summary_->setObjectName(QStringLiteral("wizard.schedule.summary"));
  summary_->setFont(AppTheme::font(12, QFont::DemiBold));
  column->addWidget(banner);
  column->addStretch(1);
  // Brings the rows in line with the starting value, which for the default daily type shows the
  // time and hides the day, month and date rows. It has to come last, since setValue touches every
  // control created above.
  setValue(value_);
}

QWidget* WizardScheduleStep::row(const QString& caption, QWidget* control) {
  auto* box = new QWidget;
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing::xs + 2);
  auto* label = muted(textLabel(caption, 12, QFont::DemiBold));
  label->setBuddy(control);
  layout->addWidget(label);
  layout->addWidget(control, 0, Qt::AlignLeft);
  // Only the lists get a common minimum width; the chips and the date button keep their natural
  // size.
  if (qobject_cast<QComboBox*>(control)) control->setMinimumWidth(220);
  return box;
}

// Without a stored date, suggests the day it will be in one hour: at 22:30 that is today, at 23:30
// tomorrow. The suggestion is only displayed; value_ has no date until the user picks one.
QDate WizardScheduleStep::shownDate() const {
  if (value_.oneTimeDate) return *value_.oneTimeDate;
  return now_().addSecs(3600).date();
}

// Stores the value first, since shownDate reads value_, then brings each control and row into line
// with it. Nothing is sent from here.
void WizardScheduleStep::setValue(const WizardSchedule& value) {
  value_ = value;
  const QString& type = value.type;
  {
    const QSignalBlocker block(frequency_);
    // A type that is not in the list gives -1, which leaves the box without a selection; the
    // stored type is not altered.
    const int index = frequency_->findData(type);
    frequency_->setCurrentIndex(index);
  }
  {
    // More than 48 entries means an earlier call put an extra time at index 0. It has to go before
    // the search, or such times would pile up in the list.
    const QSignalBlocker block(time_);
    // A time written elsewhere that is no slot shows as itself, first.
    if (time_->count() > 48) time_->removeItem(0);
    // If "02:10" is not a slot, it is inserted at index 0 and selected, and the next call takes it
    // out again.
    int index = time_->findData(value.time);
    if (index < 0) {
      time_->insertItem(0, value.time, value.time);
      index = 0;
    }
    time_->setCurrentIndex(index);
  }
  const bool weekly = type == QLatin1String("weekly") || type == QLatin1String("biweekly");
  const bool manual = type == QLatin1String("manual");
  // An hourly schedule shows no time of day, and a manual one shows it only once a date is stored.
  timeRow_->setVisible(type != QLatin1String("hourly") && (!manual || value.oneTimeDate.has_value()));
  daysRow_->setVisible(weekly);
  for (int i = 0; i < 7; ++i) {
    QPushButton* chip = days_[static_cast<std::size_t>(i)];
    const QSignalBlocker block(chip);
    // An unset day equals no number, so no chip is checked. A click on the checked chip makes Qt
    // uncheck it, and this line checks it again when the owner hands the value back.
    chip->setChecked(value.dayOfWeek == i + 1);
  }
  dayOfMonthRow_->setVisible(type == QLatin1String("monthly"));
  {
    const QSignalBlocker block(dayOfMonth_);
    // An unset day is displayed as Day 1 without being stored. The cast matches the int data of
    // the items.
    dayOfMonth_->setCurrentIndex(dayOfMonth_->findData(static_cast<int>(value.dayOfMonth.value_or(1))));
  }
  runOnRow_->setVisible(manual);
  runOn_->setText(isoDateText(shownDate()));
  runOn_->setAccessibleName(QStringLiteral("Run on ") + runOn_->text());
  summary_->setText(value.summary());
}

void WizardScheduleStep::send(const WizardSchedule& next) {
  // With no handler set, the change is dropped and the step stays as it is.
  if (onChanged) onChanged(next);
}

void WizardScheduleStep::pickRunOn() {
  // One reading of the clock gives both ends of the range, so they cannot fall on different sides
  // of midnight.
  const QDateTime now = now_();
  const QDate first = now.date();
  const QDate last = now.addSecs(kRunOnHorizonSeconds).date();
  // A stored date before today opens the picker on today.
  const QDate initial = std::clamp(shownDate(), first, last);
  // The answer may arrive after the step has been destroyed; the QPointer is null by then, and the
  // callback returns without touching it.
  QPointer<WizardScheduleStep> self(this);
  pickDate(presenter_, QStringLiteral("Run on"), first, initial, last, [self](std::optional<QDate> picked) {
    if (!self || !picked) return;
    // Starts from value_ as it is when the answer comes, so changes made while the picker was open
    // are kept. Closing it without a date sends nothing.
    self->send(self->value_.copyWith({.oneTimeDate = *picked}));
  });
}

}  // namespace corvane::ui
