/*
 * Turns a backup set's stored schedule into plain field values, and those into the sentences, pill
 * texts, time slots and picker range that pages show. scheduleFieldsOf reads the set once; the
 * pill and summary functions then work from that copy, pick a wording by type and share the
 * weekday, ordinal and date helpers. They differ in how they treat the letter case of the type, a
 * missing time and rounding, so a change to one does not carry over to the rest. Apart from
 * constants, the only state is two lists built on first use and unchanged afterwards.
 */
#include "ui/helpers/schedule_text.h"

#include <QtCore/QDateTime>
#include <QtCore/QTimeZone>

#include <algorithm>
#include <chrono>

#include "ui/helpers/formats.h"

namespace corvane::ui {

namespace {

constexpr const char* kShortDays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kLongDays[7] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// The clamp comes before the cast because a day of 0 or below would otherwise wrap to a huge
// unsigned index. Day 0 gives index 0 (Monday), day 9 gives index 6 (Sunday), so the name tables
// are never read out of bounds.
std::size_t dayIndex(std::int64_t day) { return static_cast<std::size_t>(std::clamp<std::int64_t>(day, 1, 7) - 1); }

QString withTime(const QString& head, const std::optional<QString>& time) {
  if (!time) return head;
  return head + QStringLiteral(" at ") + *time;
}

}  // namespace

// Copies the fields without checking or rounding them: an odd time or a day outside its range
// reaches the text functions as stored, and each of them applies its own rule. A field the set
// lacks stays empty, which those functions tell apart from a held value.
ScheduleFields scheduleFieldsOf(const BackupSet& set) {
  ScheduleFields f;
  f.type = QString::fromStdString(set.scheduleType());
  if (set.scheduleTime()) f.time = QString::fromStdString(*set.scheduleTime());
  f.dayOfWeek = set.scheduleDayOfWeek();
  f.dayOfMonth = set.scheduleDayOfMonth();
  if (const auto& d = set.scheduleDate()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d->time.time_since_epoch()).count();
    // The day as the time is written: the schedulers read a UTC time's
    // date in UTC, a local one in local time.
    const QDateTime at = d->utc ? QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc())
                                : QDateTime::fromMSecsSinceEpoch(ms);
    f.date = at.date();
  }
  return f;
}

// Counterpart of the date step in scheduleFieldsOf: the instant is built in local time and marked
// local, so reading it back in local time gives the same calendar day.
IsoTime scheduleDateOf(const QDate& date) {
  const QDateTime midnight(date, QTime(0, 0));
  return IsoTime::local(SystemTime(std::chrono::milliseconds(midnight.toMSecsSinceEpoch())));
}

const std::array<ScheduleTypeChoice, 6>& scheduleTypeChoices() {
  static const std::array<ScheduleTypeChoice, 6> choices = {{{"manual", "One Time"},
                                                              {"hourly", "Hourly"},
                                                              {"daily", "Daily"},
                                                              {"weekly", "Weekly"},
                                                              {"biweekly", "Bi-Weekly"},
                                                              {"monthly", "Monthly"}}};
  return choices;
}

// Only the argument is lower-cased, so the values in the table must themselves stay in lower case
// to be found.
bool isOfferedScheduleType(const QString& type) {
  const QString lower = type.toLower();
  for (const auto& c : scheduleTypeChoices())
    if (lower == QLatin1String(c.value)) return true;
  return false;
}

const QStringList& scheduleTimeSlots() {
  // Built once, on the first call, and then shared by reference. Index i is i half hours after
  // midnight: i = 19 gives hour 19 / 2 = 9 and, being odd, "30", hence "09:30".
  static const QStringList all = [] {
    QStringList out;
    for (int i = 0; i < 48; ++i)
      out << QStringLiteral("%1:%2").arg(i / 2, 2, 10, QLatin1Char('0')).arg(i % 2 ? QStringLiteral("30") : QStringLiteral("00"));
    return out;
  }();
  return all;
}

// Hour and minute are parsed apart, so one bad half does not discard the other: "xx:30" becomes 2
// and 30, shown as "02:30", while "12:xx" becomes "12:00".
QString safeScheduleTime(const QString& held) {
  const QStringList parts = held.split(QLatin1Char(':'));
  if (parts.size() != 2) return QStringLiteral("02:00");
  bool ok = false;
  long long hour = parts[0].toLongLong(&ok);
  if (!ok) hour = 2;
  long long minute = parts[1].toLongLong(&ok);
  if (!ok) minute = 0;
  QString minutes = QStringLiteral("00");
  if (minute >= 15 && minute < 45) {
    minutes = QStringLiteral("30");
  } else if (minute >= 45) {
    // Only this branch wraps the hour. "23:50" gives (23 + 1) % 24 = 0, so "00:00"; the added 24
    // keeps the result from going negative for a held hour below -1.
    hour = ((hour + 1) % 24 + 24) % 24;
  }
  return QStringLiteral("%1:%2").arg(hour, 2, 10, QLatin1Char('0')).arg(minutes);
}

QString weekdayShortName(std::int64_t day) { return QLatin1String(kShortDays[dayIndex(day)]); }
QString weekdayName(std::int64_t day) { return QLatin1String(kLongDays[dayIndex(day)]); }
QString weekdayButtonText(std::int64_t day) { return weekdayShortName(day).toUpper(); }

QString isoDateText(const QDate& date) {
  return QStringLiteral("%1-%2-%3")
      .arg(date.year(), 4, 10, QLatin1Char('0'))
      .arg(date.month(), 2, 10, QLatin1Char('0'))
      .arg(date.day(), 2, 10, QLatin1Char('0'));
}

QString longDateText(const QDate& date) {
  return QStringLiteral("%1, %2 %3, %4")
      .arg(weekdayName(date.dayOfWeek()), monthAbbreviation(date.month()))
      .arg(date.day())
      .arg(date.year());
}

// The suffix depends on the last two digits, brought into 0..99 even for a negative n. 111 leaves
// 11 and keeps "th" through the 11 to 13 exception; 22 leaves 22, whose last digit 2 gives "nd".
QString ordinalText(std::int64_t n) {
  const std::int64_t lastTwo = ((n % 100) + 100) % 100;
  const std::int64_t last = lastTwo % 10;
  const char* suffix = "th";
  if (lastTwo < 11 || lastTwo > 13) {
    if (last == 1) suffix = "st";
    if (last == 2) suffix = "nd";
    if (last == 3) suffix = "rd";
  }
  return QString::number(n) + QLatin1String(suffix);
}

// The last day is 1 January of the year plus five, so it lies after today and the clamp has
// ordered bounds. A held date already past opens the picker on today.
DatePickerRange oneTimeDateRange(const QDate& today, const std::optional<QDate>& held) {
  DatePickerRange r{today, QDate(today.year() + 5, 1, 1), today};
  if (held) r.initial = std::clamp(*held, r.first, r.last);
  return r;
}

std::optional<QString> scheduleDetailPill(const ScheduleFields& f) {
  const QString& type = f.type;
  if (type == QLatin1String("manual")) return QStringLiteral("Manual");
  if (type == QLatin1String("hourly")) return QStringLiteral("Every hour");
  // An empty head means there is no day to name. Daily gets here that way, and so do weekly,
  // biweekly and monthly without a stored day, which then fall back to "at <time>" alone.
  std::optional<QString> head;
  if (type == QLatin1String("weekly") || type == QLatin1String("biweekly")) {
    if (f.dayOfWeek) head = weekdayShortName(*f.dayOfWeek);
  } else if (type == QLatin1String("monthly")) {
    if (f.dayOfMonth) head = QStringLiteral("Day %1").arg(*f.dayOfMonth);
  } else if (type == QLatin1String("onetime")) {
    // Unlike a missing weekday, a missing date drops the whole pill, even when a time is stored.
    if (!f.date) return std::nullopt;
    head = isoDateText(*f.date);
  } else if (type != QLatin1String("daily")) {
    return std::nullopt;
  }
  if (head) return withTime(*head, f.time);
  if (!f.time) return std::nullopt;  // "at <time>" with no time is no pill
  return QStringLiteral("at ") + *f.time;
}

QString scheduleSummary(const ScheduleFields& f) {
  const QString type = f.type.toLower();
  // Rounded to a slot, so the sentence agrees with what a slot list can show: a stored "09:10"
  // reads "09:00" here but stays "09:10" in the other texts.
  const QString time = safeScheduleTime(f.time.value_or(QStringLiteral("02:00")));
  const std::int64_t day = f.dayOfWeek.value_or(1);
  if (type == QLatin1String("hourly")) return QStringLiteral("Backup runs every hour automatically");
  if (type == QLatin1String("daily")) return QStringLiteral("Backup scheduled daily at ") + time;
  if (type == QLatin1String("weekly"))
    return QStringLiteral("Backup scheduled every %1 at %2").arg(weekdayName(day), time);
  if (type == QLatin1String("biweekly"))
    return QStringLiteral("Backup scheduled every other %1 at %2").arg(weekdayName(day), time);
  if (type == QLatin1String("monthly"))
    return QStringLiteral("Backup scheduled on day %1 of each month at %2").arg(f.dayOfMonth.value_or(1)).arg(time);
  if (type == QLatin1String("manual")) {
    if (!f.date) return QStringLiteral("Pick a date and time for this one-time backup");
    return QStringLiteral("One-time backup on %1 at %2").arg(isoDateText(*f.date), time);
  }
  return {};
}

QString scheduleRowSummary(const ScheduleFields& f) {
  const QString type = f.type.toLower();
  const QString time = f.time.value_or(QStringLiteral("02:00"));
  const std::int64_t day = f.dayOfWeek.value_or(1);
  if (type == QLatin1String("hourly")) return QStringLiteral("Runs every hour automatically");
  if (type == QLatin1String("daily")) return QStringLiteral("Runs every day at ") + time;
  if (type == QLatin1String("weekly")) return QStringLiteral("Runs every %1 at %2").arg(weekdayName(day), time);
  if (type == QLatin1String("biweekly"))
    return QStringLiteral("Runs every other %1 at %2").arg(weekdayName(day), time);
  if (type == QLatin1String("monthly"))
    return QStringLiteral("Runs on the %1 of each month at %2").arg(ordinalText(f.dayOfMonth.value_or(1)), time);
  if (type == QLatin1String("manual")) {
    if (!f.date) return QStringLiteral("Pick a date and time to schedule this backup");
    const QString head = QStringLiteral("Scheduled for ") + longDateText(*f.date);
    // Tests f.time rather than using the defaulted time above, so a one-time run without a stored
    // time is not shown as if 02:00 had been chosen.
    return f.time ? head + QStringLiteral(" at ") + *f.time : head;
  }
  return {};
}

QString wizardScheduleSummary(const ScheduleFields& f) {
  const QString& type = f.type;
  const QString time = f.time.value_or(QStringLiteral("02:00"));
  const std::int64_t d = f.dayOfWeek.value_or(1);
  // Unlike the other texts, a day outside 1..7 reads as Monday here.
  const QString day = d >= 1 && d <= 7 ? weekdayShortName(d) : QStringLiteral("Mon");
  if (type == QLatin1String("manual")) {
    if (!f.date) return QStringLiteral("Manual — run only when you click Backup Now");
    return QStringLiteral("Once on %1 at %2").arg(isoDateText(*f.date), time);
  }
  if (type == QLatin1String("hourly")) return QStringLiteral("Every hour");
  if (type == QLatin1String("daily")) return QStringLiteral("Every day at ") + time;
  if (type == QLatin1String("weekly")) return QStringLiteral("Every %1 at %2").arg(day, time);
  if (type == QLatin1String("biweekly")) return QStringLiteral("Every other %1 at %2").arg(day, time);
  if (type == QLatin1String("monthly"))
    return QStringLiteral("Day %1 of every month at %2").arg(f.dayOfMonth.value_or(1)).arg(time);
  // An unknown type is shown as it came. As the comparison is exact, "Weekly" with a capital also
  // ends here and is returned unchanged.
  return type;
}

}  // namespace corvane::ui
