/*
 * Shows one backup set's schedule and turns the user's choices into changed copies of that set.
 * display() keeps a copy of the set and fills the widgets from it; a choice in a list or the date
 * picker goes through emitChange, which applies it to the kept copy and emits the result. The row
 * does not store the new value itself, so its owner has to pass the change on and call display()
 * again with the outcome. Until the first display() there is no set, and choices are ignored.
 */
#include "ui/screens/schedule/schedule_row.h"

#include <QtCore/QPointer>
#include <QtCore/QSignalBlocker>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "ui/helpers/schedule_text.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/builders.h"
#include "ui/theme/icons.h"
#include "ui/widgets/date_pickers.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/page_combo_box.h"

namespace corvane::ui {

namespace {

QComboBox* list(QAbstractItemModel* model, const QString& name, const QString& accessible) {
  // The wheel over it scrolls the page unless it has focus.
  auto* combo = new PageComboBox;
  // The combo is made without a parent and gets one when it joins a layout. The model is only
  // referenced, since other rows use it too, so it has to outlive the combo.
  combo->setObjectName(name);
  combo->setModel(model);
  combo->setAccessibleName(accessible);
  combo->setFocusPolicy(Qt::StrongFocus);
  // Sized to its contents when first shown (the default policy): the lists
  // never change while the page lives. AdjustToContents would build each
  // combo's popup and its list view at once, most of the cost of a row.
  return combo;
}

// A label and its control, side by side, made inside `parent`.
QWidget* field(QWidget* parent, const QString& label, QWidget* control) {
  auto* box = new QWidget(parent);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing::s);
  auto* l = muted(textLabel(label, 13));
  l->setBuddy(control);
  row->addWidget(l);
  row->addWidget(control);
  return box;
}

// A small rounded label; its colours come from the page's sheet by its "pill" property.
QLabel* pill(const QString& name, const QString& kind) {
  auto* label = named(textLabel(QString(), 12, QFont::DemiBold), name);
  label->setProperty("pill", kind);
  return label;
}

// Sets a property the sheet reads and restyles the widget, only when it changed.
void setLook(QWidget* w, const char* property, const QVariant& value) {
  // Qt does not re-evaluate a sheet's property selectors when a dynamic property changes, hence
  // the unpolish and polish below. They are costly, so an equal value returns early; display()
  // runs often with nothing new.
  if (w->property(property) == value) return;
  w->setProperty(property, value);
  w->style()->unpolish(w);
  w->style()->polish(w);
}

// Selects an entry on behalf of the stored data, with signals blocked so that listeners do not
// take it for a user's choice. An index of -1 clears the selection.
void showIndex(QComboBox* combo, int index) {
  if (combo->currentIndex() == index) return;
  const QSignalBlocker block(combo);
  combo->setCurrentIndex(index);
}

}  // namespace

// The dots in the object names are escaped, as a bare dot in a selector would start a class name.
// The eight values are filled in by a single arg call, and %5 serves both the disabled pill and a
// date button with nothing picked. The pill backgrounds use the text's base colour at alpha 26 of
// 255, about a tenth.
QString scheduleRowStyle() {
  const auto rgba = [](const QColor& c, int a) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(a);
  };
  return QStringLiteral(
             "QFrame#schedule\\.row { background: %1; border: 1px solid %2; border-radius: 10px; }"
             " QFrame#schedule\\.row QLabel { background: transparent; }"
             " QFrame#schedule\\.row QLabel[pill] { border-radius: 11px; padding: 3px 10px; }"
             " QFrame#schedule\\.row QLabel[pill=\"active\"] { color: %3; background: %4; }"
             " QFrame#schedule\\.row QLabel[pill=\"disabled\"] { color: %5; background: %6; }"
             " QFrame#schedule\\.row QLabel[pill=\"other\"] { color: %7; background: %8; }"
             " QPushButton#schedule\\.row\\.date[picked=\"false\"] { color: %5; }")
      .arg(AppTheme::surface().name(), AppTheme::border().name(), AppTheme::success().darker(120).name(),
           rgba(AppTheme::success(), 26), AppTheme::muted().name(), rgba(AppTheme::muted(), 26),
           AppTheme::brand().name(), rgba(AppTheme::brand(), 26));
}

// "Biweekly" gives dayOfWeek and time, while "hourly" or an unknown type leaves all four flags
// false, so the row shows no detail field. The time flag is built from the three before it and
// therefore has to be set last.
ScheduleFieldNeeds scheduleFieldNeeds(const QString& storedType) {
  const QString t = storedType.toLower();
  ScheduleFieldNeeds n;
  n.date = t == QLatin1String("manual");
  n.dayOfWeek = t == QLatin1String("weekly") || t == QLatin1String("biweekly");
  n.dayOfMonth = t == QLatin1String("monthly");
  n.time = n.date || n.dayOfWeek || n.dayOfMonth || t == QLatin1String("daily");
  return n;
}

// Builds the widgets and their connections but shows no set yet; display() supplies the texts, the
// selections and the visibility of the fields. The detail fields are all created here, so a change
// of type only shows or hides them.
ScheduleRow::ScheduleRow(const ScheduleListModels& models, Presenter& presenter, std::function<QDate()> today,
                         QWidget* parent)
    : QFrame(parent), presenter_(presenter), today_(std::move(today)) {
  setObjectName(QStringLiteral("schedule.row"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(spacing::m, spacing::m, spacing::m, spacing::m);
  column->setSpacing(spacing::s);

  // Each layout joins the row before its widgets do, and the row has its
  // list as parent when its list makes it: a widget joining a loose parent
  // that joins the list later is styled anew at each move, most of a row's
  // cost.
  auto* top = new QHBoxLayout;
  top->setSpacing(spacing::m);
  column->addLayout(top);
  top->addWidget(iconLabel(QStringLiteral("folder"), 20, AppTheme::warning()));
  name_ = new ElidedLabel;
  name_->setObjectName(QStringLiteral("schedule.row.name"));
  name_->setFont(AppTheme::font(14, QFont::DemiBold));
  name_->setFixedWidth(160);
  top->addWidget(name_);
  type_ = list(models.types, QStringLiteral("schedule.row.type"), QStringLiteral("Schedule type"));
  // The activated signal comes from a user's choice and not from setCurrentIndex, so display()
  // cannot trigger a change through it. It also fires when the current entry is chosen again.
  connect(type_, &QComboBox::activated, this, [this](int index) {
    // The index is used directly on scheduleTypeChoices(), so the types model must list the same
    // choices in the same order.
    if (index < 0 || index >= static_cast<int>(scheduleTypeChoices().size())) return;
    emitChange({.scheduleType = std::string(scheduleTypeChoices()[static_cast<std::size_t>(index)].value)});
  });
  top->addWidget(type_);
  top->addStretch(1);
  other_ = pill(QStringLiteral("schedule.row.otherDevice"), QStringLiteral("other"));
  other_->setText(QStringLiteral("Other device"));
  other_->setToolTip(QStringLiteral("This set belongs to another device; change its schedule there."));
  top->addWidget(other_);
  pill_ = pill(QStringLiteral("schedule.row.pill"), QStringLiteral("active"));
  top->addWidget(pill_);

  auto* fields = new QHBoxLayout;
  fields->setSpacing(spacing::l);
  column->addLayout(fields);
  date_ = named(withIcon(pushButton(QString()), QStringLiteral("calendar_today"), 16, AppTheme::brand()),
                QStringLiteral("schedule.row.date"));
  date_->setCursor(Qt::PointingHandCursor);
  connect(date_, &QPushButton::clicked, this, [this] { pickDate(); });
  dateField_ = field(this, QStringLiteral("Date:"), date_);
  fields->addWidget(dateField_);
  day_ = list(models.weekdays, QStringLiteral("schedule.row.day"), QStringLiteral("Day"));
  connect(day_, &QComboBox::activated, this, [this](int index) {
    // Stored weekdays count from 1 and the list from 0: "Monday" at index 0 is stored as 1 and
    // "Sunday" at index 6 as 7.
    if (index >= 0) emitChange({.scheduleDayOfWeek = index + 1});
  });
  dayField_ = field(this, QStringLiteral("Day:"), day_);
  fields->addWidget(dayField_);
  dayOfMonth_ = list(models.monthDays, QStringLiteral("schedule.row.dayOfMonth"), QStringLiteral("Day of month"));
  connect(dayOfMonth_, &QComboBox::activated, this, [this](int index) {
    if (index >= 0) emitChange({.scheduleDayOfMonth = index + 1});
  });
  dayOfMonthField_ = field(this, QStringLiteral("Day of month:"), dayOfMonth_);
  fields->addWidget(dayOfMonthField_);
  time_ = list(models.times, QStringLiteral("schedule.row.time"), QStringLiteral("Time"));
  connect(time_, &QComboBox::activated, this, [this](int index) {
    // The entry's text itself is what gets stored, so the slot labels double as the stored time
    // format.
    if (index >= 0) emitChange({.scheduleTime = time_->itemText(index).toStdString()});
  });
  timeField_ = field(this, QStringLiteral("Time:"), time_);
  fields->addWidget(timeField_);
  fields->addStretch(1);

  summary_ = named(muted(textLabel(QString(), 12)), QStringLiteral("schedule.row.summary"));
  column->addWidget(summary_);
}

void ScheduleRow::display(const BackupSet& set) {
  // Kept as the base for later edits: emitChange copies this set, so fields the row does not show
  // carry over from it.
  set_ = set;
  const ScheduleFields f = scheduleFieldsOf(set);
  const ScheduleFieldNeeds needs = scheduleFieldNeeds(f.type);
  const QString name = QString::fromStdString(set.name());
  name_->setText(name);
  setAccessibleName(name);

  // The list shows the stored type lower-cased when offered, else "One Time".
  const QString lower = f.type.toLower();
  int typeIndex = 0;
  for (std::size_t i = 0; i < scheduleTypeChoices().size(); ++i) {
    if (lower == QLatin1String(scheduleTypeChoices()[i].value)) typeIndex = static_cast<int>(i);
  }
  showIndex(type_, typeIndex);
  type_->setAccessibleName(name + QStringLiteral(" schedule type"));

  // Only the fields needed are refreshed below. A hidden one keeps its previous content until a
  // later set needs it, so its value means nothing meanwhile.
  dateField_->setVisible(needs.date);
  dayField_->setVisible(needs.dayOfWeek);
  dayOfMonthField_->setVisible(needs.dayOfMonth);
  timeField_->setVisible(needs.time);
  if (needs.date) {
    date_->setText(f.date ? longDateText(*f.date) : QStringLiteral("Pick a date"));
    date_->setAccessibleName(QStringLiteral("Date: ") + date_->text());
    setLook(date_, "picked", f.date.has_value());
  }
  if (needs.dayOfWeek) {
    const std::int64_t day = f.dayOfWeek.value_or(1);
    // A missing day shows as Monday, while one outside 1 to 7 clears the selection: 3 gives index
    // 2, and 9 gives -1.
    showIndex(day_, day >= 1 && day <= 7 ? static_cast<int>(day - 1) : -1);
  }
  if (needs.dayOfMonth) {
    // Unlike the weekday, a day out of range is moved to the nearest end: 40 shows as 31 at index
    // 30, and 0 as 1. Clamping happens in 64 bits, before the cast to int could cut the value.
    showIndex(dayOfMonth_, static_cast<int>(std::clamp<std::int64_t>(f.dayOfMonth.value_or(1), 1, 31) - 1));
  }
  // A stored time that is not one of the slots gives -1 from indexOf and so an empty selection,
  // rather than a wrong time.
  if (needs.time) showIndex(time_, scheduleTimeSlots().indexOf(f.time.value_or(QStringLiteral("02:00"))));

  summary_->setText(scheduleRowSummary(f));
  pill_->setText(set.enabled() ? QStringLiteral("Active") : QStringLiteral("Disabled"));
  setLook(pill_, "pill", set.enabled() ? QStringLiteral("active") : QStringLiteral("disabled"));

  readOnly_ = set.ownedByAnotherDevice();
  other_->setVisible(readOnly_);
  for (QWidget* w : std::initializer_list<QWidget*>{type_, date_, day_, dayOfMonth_, time_}) w->setEnabled(!readOnly_);
}

QString ScheduleRow::summaryText() const { return summary_->text(); }
QString ScheduleRow::pillText() const { return pill_->text(); }

ScheduleFieldNeeds ScheduleRow::shownFields() const {
  // isVisibleTo(this) tells whether a field would show if the row did, so the answer also holds
  // while the row or its page is hidden; isVisible would be false then.
  return {dateField_->isVisibleTo(this), dayField_->isVisibleTo(this), dayOfMonthField_->isVisibleTo(this),
          timeField_->isVisibleTo(this)};
}

void ScheduleRow::pickDate() {
  if (!set_ || readOnly_) return;
  const ScheduleFields f = scheduleFieldsOf(*set_);
  const DatePickerRange range = oneTimeDateRange(today_(), f.date);
  // A row without a stored time shows 02:00; a one-time set runs only at
  // its stored time, so the time shown is stored with the date.
  const std::optional<std::string> shownTime =
      f.time ? std::nullopt : std::optional<std::string>(time_->currentText().toStdString());
  // The picker answers through a callback, by which time the row may have been deleted. The
  // QPointer turns null in that case and the answer is dropped.
  QPointer<ScheduleRow> self(this);
  ::corvane::ui::pickDate(presenter_, QStringLiteral("Pick a date"), range.first, range.initial, range.last,
                          [self, shownTime](std::optional<QDate> picked) {
                            // An empty result means no date was picked, and nothing is emitted.
                            if (!self || !picked) return;
                            self->emitChange({.scheduleTime = shownTime, .scheduleDate = scheduleDateOf(*picked)});
                          });
}

void ScheduleRow::emitChange(const BackupSetChanges& changes) {
  if (!set_) return;
  if (readOnly_) {
    display(*set_);  // a refused choice: the lists go back to what is stored
    return;
  }
  // set_ stays as it was here; it changes only when display() is called with the stored result.
  emit changed(set_->copyWith(changes));
}

}  // namespace corvane::ui
