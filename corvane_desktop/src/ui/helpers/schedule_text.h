#pragma once
// The texts and small rules of a backup set's schedule, written once for the
// pages that show or edit it: the Files tab's card pill and editor summary,
// the Schedule page's row summary and the wizards' schedule banner; the 48
// start-time slots and the slot a held time shows; the six offered types;
// weekday names; the one-time date's text and picker range. Pure functions;
// any thread.
//
// Types: the card pill compares the stored type exactly (case included); the
// editor, the Schedule page and the slot rules compare it in lower case; the
// wizard summary compares it as given. A stored type is never rewritten here.
#include <QtCore/QDate>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <array>
#include <cstdint>
#include <optional>

#include "models/backup_set.h"

namespace corvane::ui {

// The five schedule fields as a page holds them. `date` is the local date of
// the one-time run.
struct ScheduleFields {
  QString type = QStringLiteral("daily");
  std::optional<QString> time{};
  std::optional<std::int64_t> dayOfWeek{};
  std::optional<std::int64_t> dayOfMonth{};
  std::optional<QDate> date{};
};
// The stored fields of `set`; the date is the local calendar day of the
// stored instant.
ScheduleFields scheduleFieldsOf(const BackupSet& set);
// The local midnight of `date`, as a set stores its one-time date.
IsoTime scheduleDateOf(const QDate& date);

// The offered types in their order, with their labels: "manual" "One Time",
// "hourly" "Hourly", "daily" "Daily", "weekly" "Weekly", "biweekly"
// "Bi-Weekly", "monthly" "Monthly".
struct ScheduleTypeChoice {
  const char* value;
  const char* label;
};
const std::array<ScheduleTypeChoice, 6>& scheduleTypeChoices();
// Whether `type`, lower-cased, is one of the six values.
bool isOfferedScheduleType(const QString& type);

// The 48 start-time slots "00:00", "00:30", ... "23:30".
const QStringList& scheduleTimeSlots();
// The slot shown for a held time: not exactly one ":" gives "02:00"; an hour
// that is not a whole number counts as 2, a minute as 0; minutes below 15
// give ":00", 15 to 44 ":30", 45 and more ":00" of the next hour (mod 24).
// An hour outside 0..23 stays as it is and so matches no slot.
QString safeScheduleTime(const QString& held);

// Weekdays 1 (Monday) to 7 (Sunday); a day outside 1..7 is taken as the
// nearest of the two ends.
QString weekdayShortName(std::int64_t day);   // "Mon".."Sun"
QString weekdayName(std::int64_t day);        // "Monday".."Sunday"
QString weekdayButtonText(std::int64_t day);  // "MON".."SUN"

// "YYYY-MM-DD".
QString isoDateText(const QDate& date);
// "Friday, Mar 6, 2026".
QString longDateText(const QDate& date);
// "1st", "2nd", "3rd", "4th", "11th", "12th", "13th", "21st", "22nd", "23rd".
QString ordinalText(std::int64_t n);

// The one-time date picker: today up to 1 January five years on, opening on
// the held date kept inside that range, or today.
struct DatePickerRange {
  QDate first;
  QDate last;
  QDate initial;
};
DatePickerRange oneTimeDateRange(const QDate& today, const std::optional<QDate>& held);

// The Files tab card's schedule pill, none when the set shows no pill:
// "Manual", "Every hour", "at <time>", "<Mon> at <time>", "Day <d> at <time>",
// "<YYYY-MM-DD> at <time>" (type "onetime"), with the stored time unchanged
// and " at <time>" left out without one.
std::optional<QString> scheduleDetailPill(const ScheduleFields& fields);

// The editor's summary box, with <time> = safeScheduleTime of the held time
// ("02:00" when none): "Backup runs every hour automatically", "Backup
// scheduled daily at <time>", "... every <Weekday> ...", "... every other
// <Weekday> ...", "... on day <d> of each month ..." (d as held), "Pick a date
// and time for this one-time backup", "One-time backup on <date> at <time>",
// empty for any other type.
QString scheduleSummary(const ScheduleFields& fields);

// The Schedule page row's summary, with the stored time or "02:00":
// "Runs every hour automatically", "Runs every day at <time>", "Runs every
// <Weekday> at <time>", "Runs every other <Weekday> at <time>", "Runs on the
// <ordinal> of each month at <time>", "Pick a date and time to schedule this
// backup", "Scheduled for <long date>" (no stored time), "Scheduled for <long
// date> at <time>", empty for any other type.
QString scheduleRowSummary(const ScheduleFields& fields);

// The wizards' banner: "Manual — run only when you click Backup Now", "Once
// on <YYYY-MM-DD> at <time>", "Every hour", "Every day at <time>", "Every
// <Mon> at <time>", "Every other <Mon> at <time>", "Day <n> of every month at
// <time>", else the type text itself. <time> is the time as given ("02:00"
// when none).
QString wizardScheduleSummary(const ScheduleFields& fields);

}  // namespace corvane::ui
