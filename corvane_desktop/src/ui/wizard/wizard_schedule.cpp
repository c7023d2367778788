/*
 * Derives changed copies of a schedule and carries its five fields over to the summary text and
 * the backup set. Edits never touch the original: withFrequency builds a change, and copyWith
 * applies it to a copy.
 */
#include "ui/wizard/wizard_schedule.h"

namespace corvane::ui {

WizardSchedule WizardSchedule::copyWith(const WizardScheduleChange& c) const {
  WizardSchedule next = *this;
  if (c.type) next.type = *c.type;
  if (c.time) next.time = *c.time;
  if (c.dayOfWeek) next.dayOfWeek = c.dayOfWeek;
  if (c.dayOfMonth) next.dayOfMonth = c.dayOfMonth;
  if (c.oneTimeDate) next.oneTimeDate = c.oneTimeDate;
  return next;
}

// Fills in a missing day but keeps one already chosen. From daily with no days set, "weekly" gives
// day of week 1; picking "monthly" next adds day of month 1 and leaves the day of week at 1.
WizardSchedule WizardSchedule::withFrequency(const QString& newType) const {
  const bool weekly = newType == QLatin1String("weekly") || newType == QLatin1String("biweekly");
  const bool monthly = newType == QLatin1String("monthly");
  WizardScheduleChange change{.type = newType};
  if (!dayOfWeek && weekly) change.dayOfWeek = 1;
  if (!dayOfMonth && monthly) change.dayOfMonth = 1;
  return copyWith(change);
}

ScheduleFields WizardSchedule::fields() const {
  return ScheduleFields{.type = type, .time = time, .dayOfWeek = dayOfWeek, .dayOfMonth = dayOfMonth,
                        .date = oneTimeDate};
}

QString WizardSchedule::summary() const { return wizardScheduleSummary(fields()); }

void WizardSchedule::applyTo(BackupSetFields& set) const {
  set.scheduleType = type.toStdString();
  set.scheduleTime = time.toStdString();
  set.scheduleDayOfWeek = dayOfWeek;
  set.scheduleDayOfMonth = dayOfMonth;
  // An absent date is written as nullopt, so a date already in the set does not survive.
  set.scheduleDate = oneTimeDate ? std::optional<IsoTime>(scheduleDateOf(*oneTimeDate)) : std::nullopt;
}

const std::array<WizardFrequency, 6>& wizardFrequencies() {
  // The values are the type strings stored in a schedule and tested in withFrequency, so a change
  // to one must be made in both places.
  static const std::array<WizardFrequency, 6> list{{{"manual", "One time / Manual"},
                                                    {"hourly", "Every hour"},
                                                    {"daily", "Every day"},
                                                    {"weekly", "Every week"},
                                                    {"biweekly", "Every 2 weeks"},
                                                    {"monthly", "Every month"}}};
  return list;
}

}  // namespace corvane::ui
