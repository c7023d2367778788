/*
 * Turns byte counts, times and counts into short English texts, using nothing but the arguments,
 * except for the timeAgo() overload that reads the clock.
 */
#include "ui/theme/formatting.h"

#include <bit>

namespace corvane::ui {

QString formatBytes(std::int64_t bytes) {
  if (bytes <= 0) return QStringLiteral("0 B");
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  const int bitLength = std::bit_width(static_cast<std::uint64_t>(bytes));
  // Whole-number steps of ten bits avoid rounding at the edges: 1048575 has 20 bits, 19 / 10 = 1,
  // KB; 1048576 has 21 bits, 20 / 10 = 2, MB.
  int index = (bitLength - 1) / 10;
  if (index > 5) index = 5;
  double value = static_cast<double>(bytes);
  for (int i = 0; i < index; ++i) value /= 1024.0;
  return QString::number(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(units[index]);
}

QString timeAgo(const std::optional<QDateTime>& time, const QDateTime& now) {
  if (!time) return QStringLiteral("Never");
  // Both read as wall-clock fields, so a stored local time is compared as written.
  QDateTime a = *time, b = now;
  // Relabels the zone and keeps the date and time fields, so 11:00 UTC against 12:00 local is 3600
  // seconds in any zone.
  a.setTimeSpec(Qt::UTC);
  b.setTimeSpec(Qt::UTC);
  const qint64 seconds = a.secsTo(b);
  if (seconds < 60) return QStringLiteral("Just now");
  if (seconds < 3600) return QStringLiteral("%1m ago").arg(seconds / 60);
  if (seconds < 86400) return QStringLiteral("%1h ago").arg(seconds / 3600);
  if (seconds < 7 * 86400) return QStringLiteral("%1d ago").arg(seconds / 86400);
  const QDate d = time->date();
  return QStringLiteral("%1/%2/%3").arg(d.month()).arg(d.day()).arg(d.year());
}

QString timeAgo(const std::optional<QDateTime>& time) { return timeAgo(time, QDateTime::currentDateTime()); }

QString folderCountText(std::size_t folders) { return countText(static_cast<std::int64_t>(folders), "folder", "folders"); }

QString countText(std::int64_t n, const char* one, const char* many) {
  // Only exactly 1 takes the singular; 0 takes the plural.
  return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

}  // namespace corvane::ui
