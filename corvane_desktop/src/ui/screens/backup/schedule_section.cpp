/*
 * Builds the schedule part of the editor once and from then on only redraws it. The constructor
 * creates the widgets, a control's handler writes the user's choice straight into the shared
 * EditorFields and emits changed(), and refresh() copies the fields back into the widgets and
 * shows the boxes the frequency calls for. The handlers do not call refresh() themselves, so
 * dependent parts such as the day buttons and the summary follow only when the receiver of
 * changed() calls it. The handlers listen to signals that only a user action sends, so a redraw
 * does not write back into the fields.
 */
#include "ui/screens/backup/schedule_section.h"

#include <QtCore/QPointer>
#include <QtCore/QSignalBlocker>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "ui/helpers/schedule_text.h"
#include "ui/screens/backup/editor_fields.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/date_pickers.h"

namespace corvane::ui {

namespace {

// A caption over one control, in a box that hides as a whole.
QWidget* captioned(const QString& caption, QWidget* control, const QString& name) {
  // The box starts without a parent; the layout that takes it in gives it one and so its owner.
  auto* box = new QWidget;
  box->setObjectName(name);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing::xs);
  auto* label = muted(textLabel(caption, 12, QFont::DemiBold));
  label->setBuddy(control);
  column->addWidget(label);
  column->addWidget(control);
  // The label is a separate widget, so the control carries the caption itself for screen readers.
  control->setAccessibleName(caption);
  return box;
}

QCheckBox* check(const QString& text, const QString& name) {
  auto* box = new QCheckBox(text);
  box->setObjectName(name);
  return box;
}

constexpr const char* kNotStored = "No effect yet: this choice is not stored with the backup set.";

}  // namespace

// Presenter and fields are kept by reference and must outlive the section. The build steps come
// before refresh(), which uses the widget pointers they set.
ScheduleSection::ScheduleSection(Presenter& presenter, EditorFields& fields, std::function<QDate()> today,
                                 QWidget* parent)
    : QFrame(parent), presenter_(presenter), fields_(fields), today_(std::move(today)) {
  setObjectName(QStringLiteral("editor.schedule"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, spacing::s, 0, 0);
  column->setSpacing(spacing::m);
  auto* title = textLabel(QStringLiteral("Backup Schedule"), 15, QFont::DemiBold);
  column->addWidget(title);

  column->addLayout(buildWhenRow());
  column->addWidget(buildDaysBox());
  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::border().name()));
  column->addWidget(divider);
  addNotifications(column);

  summary_ = named(wrappedLabel(QString(), 13, QFont::Medium), QStringLiteral("schedule.summary"));
  // The alphas count out of 255: 18 gives a fill of about 7 % and 60 a border of about 24 %.
  summary_->setStyleSheet(QStringLiteral("QLabel { background: rgba(6, 96, 193, 18); color: %1;"
                                         " border: 1px solid rgba(6, 96, 193, 60); border-radius: 8px;"
                                         " padding: 8px 12px; }")
                              .arg(AppTheme::brand().name()));
  column->addWidget(summary_);
  refresh();
}

// Frequency, start time, day of month and date, each shown when the frequency asks for it.
QHBoxLayout* ScheduleSection::buildWhenRow() {
  auto* row = new QHBoxLayout;
  row->setSpacing(spacing::l);
  frequency_ = new QComboBox;
  frequency_->setObjectName(QStringLiteral("schedule.frequency"));
  frequency_->setMinimumWidth(150);
  // The key travels as item data, and refresh() finds the row by it, so the order and labels of
  // the choices can change freely.
  for (const auto& c : frequencyChoices()) frequency_->addItem(c.label, c.key);
  connect(frequency_, &QComboBox::activated, this, [this](int index) {
    // The list mixes the by-hand choice with the schedule types, which the fields hold apart as
    // byHand and scheduleType, so the key goes through chooseFrequency instead of into one field.
    chooseFrequency(fields_, frequency_->itemData(index).toString());
    emit changed();
  });
  row->addWidget(captioned(QStringLiteral("Frequency"), frequency_, QStringLiteral("schedule.frequencyBox")));
  time_ = new QComboBox;
  time_->setObjectName(QStringLiteral("schedule.time"));
  time_->setMinimumWidth(110);
  time_->addItems(scheduleTimeSlots());
  time_->setMaxVisibleItems(12);
  connect(time_, &QComboBox::activated, this, [this](int index) {
    // The rows were added from this same list in the same order, so the row index is the slot
    // index. Sorting or filtering the combo box would break that.
    fields_.scheduleTime = scheduleTimeSlots().at(index);
    emit changed();
  });
  timeBox_ = captioned(QStringLiteral("Start time"), time_, QStringLiteral("schedule.timeBox"));
  row->addWidget(timeBox_);
  dayOfMonth_ = new QComboBox;
  dayOfMonth_->setObjectName(QStringLiteral("schedule.dayOfMonth"));
  dayOfMonth_->setMinimumWidth(90);
  for (int d = 1; d <= 31; ++d) dayOfMonth_->addItem(QString::number(d), d);
  connect(dayOfMonth_, &QComboBox::activated, this, [this](int index) {
    // Row 0 holds day 1, so picking row 14 stores day 15.
    fields_.dayOfMonth = index + 1;
    emit changed();
  });
  monthBox_ = captioned(QStringLiteral("Day of month"), dayOfMonth_, QStringLiteral("schedule.dayOfMonthBox"));
  row->addWidget(monthBox_);
  date_ = named(withIcon(pushButton(QString()), QStringLiteral("calendar_today"), 16, AppTheme::ink()),
                QStringLiteral("schedule.date"));
  connect(date_, &QPushButton::clicked, this, [this] { pickDate(); });
  dateBox_ = captioned(QStringLiteral("Date"), date_, QStringLiteral("schedule.dateBox"));
  row->addWidget(dateBox_);
  row->addStretch(1);
  return row;
}

// One button per weekday; exactly one is held.
QWidget* ScheduleSection::buildDaysBox() {
  auto* dayRow = new QWidget;
  auto* dayLayout = new QHBoxLayout(dayRow);
  dayLayout->setContentsMargins(0, 0, 0, 0);
  dayLayout->setSpacing(spacing::xs + 2);
  for (int d = 1; d <= 7; ++d) {
    auto* b = new QPushButton(weekdayButtonText(d));
    b->setObjectName(QStringLiteral("schedule.day.%1").arg(d));
    b->setAccessibleName(weekdayName(d));
    // A checkable button toggles itself when clicked, so a click on the held day releases it on
    // screen until refresh() presses it again from dayOfWeek.
    b->setCheckable(true);
    // Keeps Enter in a surrounding dialog from pressing a day button.
    b->setAutoDefault(false);
    b->setMinimumWidth(68);
    connect(b, &QPushButton::clicked, this, [this, d] {
      fields_.dayOfWeek = d;  // exactly one day is held; a second click keeps it
      emit changed();
    });
    dayLayout->addWidget(b);
    // The order matters: refresh() reads weekday d from days_[d - 1].
    days_.push_back(b);
  }
  dayLayout->addStretch(1);
  daysBox_ = captioned(QStringLiteral("Backup days"), dayRow, QStringLiteral("schedule.daysBox"));
  return daysBox_;
}

// The e-mail, desktop and missed-backup choices.
void ScheduleSection::addNotifications(QVBoxLayout* column) {
  email_ = check(QStringLiteral("Email notification"), QStringLiteral("schedule.email"));
  // The clicked signal is not sent by setChecked(), so refresh() can set the check boxes without
  // signal blockers.
  connect(email_, &QCheckBox::clicked, this, [this](bool on) {
    fields_.email = on;
    emit changed();
  });
  column->addWidget(email_);
  onlyFailure_ = check(QStringLiteral("Only Email When NOT Successful (warnings and failures only)"),
                       QStringLiteral("schedule.onlyFailure"));
  connect(onlyFailure_, &QCheckBox::clicked, this, [this](bool on) {
    fields_.emailOnlyOnFailure = on;
    emit changed();
  });
  // Indented under the e-mail box it belongs to.
  onlyFailureRow_ = new QWidget;
  // The indent lives in a row of its own, which refresh() hides as a whole when e-mail is off.
  auto* indent = new QHBoxLayout(onlyFailureRow_);
  indent->setContentsMargins(spacing::xl, 0, 0, 0);
  indent->addWidget(onlyFailure_);
  indent->addStretch(1);
  column->addWidget(onlyFailureRow_);
  desktop_ = check(QStringLiteral("Notify me on desktop"), QStringLiteral("schedule.desktop"));
  desktop_->setToolTip(QString::fromLatin1(kNotStored));
  connect(desktop_, &QCheckBox::clicked, this, [this](bool on) {
    fields_.desktopNotification = on;
    emit changed();
  });
  column->addWidget(desktop_);
  missed_ = check(QStringLiteral("Start the missed scheduled backup when the computer is turned on"),
                  QStringLiteral("schedule.missed"));
  missed_->setToolTip(QString::fromLatin1(kNotStored));
  connect(missed_, &QCheckBox::clicked, this, [this](bool on) {
    fields_.missedBackup = on;
    emit changed();
  });
  column->addWidget(missed_);
}

void ScheduleSection::refresh() {
  // A set run by hand shows no time, day or date: it has none that counts.
  const QString type = fields_.byHand ? QString::fromLatin1(kByHandChoice) : scheduleKindOf(fields_.scheduleType);
  {
    const QSignalBlocker block(frequency_);
    // An unknown key gives -1 from findData, which leaves the list with no choice shown.
    frequency_->setCurrentIndex(frequency_->findData(shownFrequency(fields_)));
  }
  // This test names the type that hides the box, so a set run by hand has to be ruled out
  // separately; the boxes below name the types that show them.
  timeBox_->setVisible(type != QLatin1String("hourly") && !fields_.byHand);
  {
    const QSignalBlocker block(time_);
    // A held hour outside 0..23 matches no slot: the list then shows none.
    time_->setCurrentIndex(static_cast<int>(scheduleTimeSlots().indexOf(safeScheduleTime(fields_.scheduleTime))));
  }
  const bool weekly = type == QLatin1String("weekly") || type == QLatin1String("biweekly");
  daysBox_->setVisible(weekly);
  for (int d = 1; d <= 7; ++d) {
    QPushButton* b = days_[static_cast<std::size_t>(d - 1)];
    b->setChecked(fields_.dayOfWeek == d);
    b->setProperty("filled", fields_.dayOfWeek == d);
    // Qt does not restyle a widget when a dynamic property changes; the unpolish and polish pair
    // makes the style sheet look at "filled" again.
    b->style()->unpolish(b);
    b->style()->polish(b);
  }
  monthBox_->setVisible(type == QLatin1String("monthly"));
  {
    const QSignalBlocker block(dayOfMonth_);
    // Only the display is clamped, the field keeps its value: a stored 45 shows as 31 (row 30),
    // and a stored 0 as 1 (row 0).
    dayOfMonth_->setCurrentIndex(static_cast<int>(std::clamp<std::int64_t>(fields_.dayOfMonth, 1, 31)) - 1);
  }
  // The type "manual" is the single run on a chosen date; a set run by hand is marked by byHand
  // instead.
  dateBox_->setVisible(type == QLatin1String("manual"));
  date_->setText(fields_.oneTimeDate ? isoDateText(*fields_.oneTimeDate) : QStringLiteral("Pick a date"));
  email_->setChecked(fields_.email);
  onlyFailureRow_->setVisible(fields_.email);
  onlyFailure_->setChecked(fields_.emailOnlyOnFailure);
  desktop_->setChecked(fields_.desktopNotification);
  missed_->setChecked(fields_.missedBackup);
  summary_->setText(editorScheduleSummary(fields_));
  // An empty summary hides the label, whose padding and border would otherwise leave a blank
  // coloured band.
  summary_->setVisible(!summary_->text().isEmpty());
}

void ScheduleSection::pickDate() {
  const DatePickerRange range = oneTimeDateRange(today_(), fields_.oneTimeDate);
  // The answer comes through a callback, and the section may be gone by then; the QPointer turns
  // null in that case.
  QPointer<ScheduleSection> self(this);
  // The namespace is spelled out because the member function of the same name hides the free one.
  ui::pickDate(presenter_, QStringLiteral("One-time backup date"), range.first, range.initial, range.last,
               [self](std::optional<QDate> picked) {
                 if (!self || !picked) return;  // closing without a date keeps the old one
                 self->fields_.oneTimeDate = *picked;
                 emit self->changed();
               });
}

}  // namespace corvane::ui
