/*
 * Turns byte counts, rates, durations and dates into display text. Sizes and rates share one
 * ladder from B to GB, with the unit names passed in, while the AI wizard's sizes go through a
 * loop that also varies the decimals. The unit is chosen before rounding, so a value just under a
 * threshold can read "1024.0 KB". Numbers and month names do not follow the machine's locale.
 */
#include "ui/helpers/formats.h"

#include <array>

namespace corvane::ui {

namespace {

constexpr double kKiB = 1024.0;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// The cast comes before the division to keep the fraction: 1536 over 1024.0 gives 1.5.
QString scaled(std::int64_t n, double unit, int decimals, const char* suffix) {
  return QString::number(static_cast<double>(n) / unit, 'f', decimals) + QLatin1Char(' ') + QLatin1String(suffix);
}

// B, KB, MB with one decimal; GB with `gbDecimals`.
QString fourUnits(std::int64_t n, int gbDecimals, const char* const (&units)[4]) {
  // Negative counts also end here, so -5 reads "-5 B".
  if (n < 1024) return QString::number(n) + QLatin1Char(' ') + QLatin1String(units[0]);
  if (n < 1024 * 1024) return scaled(n, kKiB, 1, units[1]);
  if (n < 1024LL * 1024 * 1024) return scaled(n, kMiB, 1, units[2]);
  return scaled(n, kGiB, gbDecimals, units[3]);
}

constexpr const char* kSizeUnits[4] = {"B", "KB", "MB", "GB"};
constexpr const char* kRateUnits[4] = {"B/s", "KB/s", "MB/s", "GB/s"};

QString adaptive(std::int64_t n) {
  if (n < 1024) return QString::number(n) + QStringLiteral(" B");
  static const char* const units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / kKiB;
  int unit = 0;
  // The bound on `unit` keeps the index inside the table and lets TB values grow past 1024. For
  // 52,428,800, v goes from 51200 to 50 in one pass, giving "50 MB".
  while (v >= 1024.0 && unit < 3) {
    v /= 1024.0;
    ++unit;
  }
  return QString::number(v, 'f', v < 10.0 ? 1 : 0) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString clock12(const QTime& t) {
  const int h = t.hour();
  // Midnight and noon both show 12: hour 0 is 12 AM, 12 is 12 PM and 15 is 3 PM.
  const int h12 = h == 0 ? 12 : (h > 12 ? h - 12 : h);
  return QStringLiteral("%1:%2 %3")
      .arg(h12)
      .arg(t.minute(), 2, 10, QLatin1Char('0'))
      .arg(h < 12 ? QStringLiteral("AM") : QStringLiteral("PM"));
}

}  // namespace

QString formatSize(std::int64_t bytes, SizeStyle style) {
  switch (style) {
    case SizeStyle::filesTab:
    case SizeStyle::restoreWizard:
      return fourUnits(bytes, 2, kSizeUnits);
    case SizeStyle::aiWizard:
      return adaptive(bytes);
    case SizeStyle::hypervWizard:
    case SizeStyle::bmrWizard:
    case SizeStyle::sqlRestore:
    case SizeStyle::hypervRestore:
    case SizeStyle::bmrRestore:
      break;
  }
  // Reached by the styles that break out of the switch; they differ from the first group only in
  // GB decimals.
  return fourUnits(bytes, 1, kSizeUnits);
}

QString formatRate(std::int64_t n, RateStyle style) {
  if (style == RateStyle::filesTab) return fourUnits(n, 2, kRateUnits);
  if (n < 1024) return QString::number(n) + QStringLiteral(" B/s");
  // 1,048,575 is one below 1 MiB, so MB/s starts exactly at 1,048,576.
  if (n > 1048575) return scaled(n, kMiB, 1, "MB/s");
  return scaled(n, kKiB, 1, "KB/s");
}

QString formatDurationMs(std::int64_t ms) {
  if (ms < 1) return QStringLiteral("—");
  // Drops the part second, so 59,999 ms is "59 sec" and 500 ms is "0 sec".
  const std::int64_t s = ms / 1000;
  if (s < 60) return QStringLiteral("%1 sec").arg(s);
  // Hours are not wrapped into days: 90,000,000 ms gives "25h 0m".
  if (s >= 3600) return QStringLiteral("%1h %2m").arg(ms / 3600000).arg((s % 3600) / 60);
  return QStringLiteral("%1m %2s").arg(ms / 60000).arg(s % 60);
}

QString formatPauseUntil(const QDateTime& until, const QDateTime& now) {
  // Compares calendar dates, not the time between them.
  if (until.date() == now.date()) return QStringLiteral("today ") + clock12(until.time());
  return formatMonthDay(until.date()) + QStringLiteral(", ") + clock12(until.time());
}

QString formatPauseUntil(const QDateTime& until) { return formatPauseUntil(until, QDateTime::currentDateTime()); }

QString monthAbbreviation(int month) {
  static const std::array<const char*, 12> names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Guards the array index; an invalid QDate reports month 0 and gets an empty name.
  if (month < 1 || month > 12) return {};
  return QLatin1String(names[static_cast<std::size_t>(month - 1)]);
}

QString formatShortDate(const QDate& date) {
  return QStringLiteral("%1 %2, %3").arg(monthAbbreviation(date.month())).arg(date.day()).arg(date.year());
}

QString formatMonthDay(const QDate& date) {
  return QStringLiteral("%1 %2").arg(monthAbbreviation(date.month())).arg(date.day());
}

QString formatMonthYear(const QDate& date) {
  return QStringLiteral("%1 %2").arg(monthAbbreviation(date.month())).arg(date.year());
}

QString formatLocalMinute(const QDateTime& time) {
  return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

}  // namespace corvane::ui
