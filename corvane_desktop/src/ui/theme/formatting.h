#pragma once
// The two formatters many pages share. Pure functions; any thread.
//  - formatBytes: "0 B" for 0 or less; else the value over 1024^k with one
//    decimal and the unit B, KB, MB, GB, TB or PB, k being (bit length - 1)
//    / 10 limited to 0..5 (1023 -> "1023.0 B", 1536 -> "1.5 KB").
//  - timeAgo: from `now` to `time` as given (no zone conversion): "Never"
//    without a time, "Just now" under a minute (the future included), then
//    "5m ago", "3h ago", "2d ago", and from 7 days on the date "3/5/2026".
#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvane::ui {

QString formatBytes(std::int64_t bytes);
QString timeAgo(const std::optional<QDateTime>& time, const QDateTime& now);
// timeAgo from the machine's local clock.
QString timeAgo(const std::optional<QDateTime>& time);
// "1 folder", "0 folders", "2 folders".
QString folderCountText(std::size_t folders);
// "1 file", "2 files": the count and the noun that agrees with it.
QString countText(std::int64_t n, const char* one, const char* many);

}  // namespace corvane::ui
