#pragma once
// The text formats of the backup, restore and report pages, beside the
// theme's formatBytes and timeAgo. The pages differ in thresholds and
// decimals, so each page picks its style by name rather than carrying a
// copy of the arithmetic. Units are powers of 1024. Pure functions; any
// thread.
//
// Sizes (SizeStyle):
//  - filesTab, restoreWizard: "<n> B" below 1024, then KB and MB with one
//    decimal, from 1 GiB GB with two decimals (1,073,741,824 -> "1.00 GB").
//  - hypervWizard, bmrWizard, sqlRestore, hypervRestore, bmrRestore: B, KB,
//    MB, GB, each with one decimal (3 GiB -> "3.0 GB").
//  - aiWizard: B below 1024, else the largest of KB, MB, GB, TB that keeps the
//    value at least 1 (TB at most), with one decimal below 10 and none from
//    10 on (1536 -> "1.5 KB", 52,428,800 -> "50 MB").
// Rates (RateStyle):
//  - filesTab: "<n> B/s", KB/s and MB/s with one decimal, GB/s with two.
//  - restoreWizard: B/s, KB/s, and MB/s from 1 MiB/s on (no GB/s).
// Durations of milliseconds (both the Files tab and the restore wizard):
//  "—" below 1 ms, "<s> sec" below a minute, "<m>m <s>s" below an hour,
//  else "<h>h <m>m".
// The pause time: "today 3:05 PM" on the day of `now`, else "Mar 7, 3:05 PM".
// Dates (English month abbreviations whatever the locale): short date
// "Jan 5, 2025", month-day "Jan 5", month-year "Jan 2025", and the local
// minute "2026-03-05 14:07".
#include <QtCore/QDate>
#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <cstdint>

namespace corvane::ui {

enum class SizeStyle {
  filesTab,
  restoreWizard,
  aiWizard,
  hypervWizard,
  bmrWizard,
  sqlRestore,
  hypervRestore,
  bmrRestore,
};

enum class RateStyle { filesTab, restoreWizard };

QString formatSize(std::int64_t bytes, SizeStyle style);
QString formatRate(std::int64_t bytesPerSecond, RateStyle style);
QString formatDurationMs(std::int64_t milliseconds);
QString formatPauseUntil(const QDateTime& until, const QDateTime& now);
// formatPauseUntil against the machine's local clock.
QString formatPauseUntil(const QDateTime& until);

QString monthAbbreviation(int month);  // 1..12 -> "Jan".."Dec"; "" otherwise
QString formatShortDate(const QDate& date);
QString formatMonthDay(const QDate& date);
QString formatMonthYear(const QDate& date);
QString formatLocalMinute(const QDateTime& time);

}  // namespace corvane::ui
