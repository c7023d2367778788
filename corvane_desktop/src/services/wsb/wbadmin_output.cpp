/*
 * Finds a backup's version identifier in wbadmin's output or, from the names of its backup
 * folders, builds one in the same form. Both routes read digits at fixed places and pass them
 * through one date and time check, so a result from either is a real moment. Text that does not
 * fit is skipped and the search goes on.
 */
#include "services/wsb/wbadmin_output.h"

#include <array>
#include <cctype>
#include <tuple>

namespace corvane {

namespace {

// Counts "\r" as a blank, so Windows line ends need no step of their own.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Takes exactly count digits, with no sign or blank. On failure out may hold a partial number, so
// callers must use it only after true. The callers ask for at most four digits, which cannot
// overflow an int.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

bool validDateTime(int year, int month, int day, int hour, int minute, int second) {
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes the table. February has 29 there, and the leap test
  // below takes the day back: 2000 keeps it, 1900 does not.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > kDays[static_cast<std::size_t>(month - 1)]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60;
}

// Correct for 0 to 99 only; the callers pass parts of a checked date.
std::string two(int v) { return std::string(1, static_cast<char>('0' + v / 10)) + static_cast<char>('0' + v % 10); }

std::string formatId(int year, int month, int day, int hour, int minute) {
  std::string y = std::to_string(year);
  while (y.size() < 4) y.insert(y.begin(), '0');
  return two(month) + "/" + two(day) + "/" + y + "-" + two(hour) + ":" + two(minute);
}

// Consumes a case-insensitive word at `pos`.
bool word(std::string_view line, std::size_t& pos, std::string_view expected) {
  if (pos + expected.size() > line.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Only the line's character is lowered, so expected must be given in lower case.
    if (std::tolower(static_cast<unsigned char>(line[pos + i])) != expected[i]) return false;
  }
  // pos moves only on a full match.
  pos += expected.size();
  return true;
}

std::size_t skipBlanks(std::string_view line, std::size_t pos) {
  while (pos < line.size() && isBlank(line[pos])) ++pos;
  return pos;
}

std::optional<std::string> idOfLine(std::string_view line) {
  std::size_t pos = skipBlanks(line, 0);
  if (!word(line, pos, "version")) return std::nullopt;
  const std::size_t afterVersion = pos;
  pos = skipBlanks(line, pos);
  if (pos == afterVersion) return std::nullopt;  // "Version" and "identifier" are two words
  if (!word(line, pos, "identifier")) return std::nullopt;
  pos = skipBlanks(line, pos);
  if (pos >= line.size() || line[pos] != ':') return std::nullopt;
  pos = skipBlanks(line, pos + 1);
  std::size_t end = line.size();
  while (end > pos && isBlank(line[end - 1])) --end;
  std::string_view value = line.substr(pos, end - pos);
  if (!isStrictVersionId(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

bool isStrictVersionId(std::string_view id) {
  // The length is tested first, which keeps the fixed indexes inside the string.
  if (id.size() != 16 || id[2] != '/' || id[5] != '/' || id[10] != '-' || id[13] != ':') return false;
  int month = 0, day = 0, year = 0, hour = 0, minute = 0;
  if (!digits(id, 0, 2, month) || !digits(id, 3, 2, day) || !digits(id, 6, 4, year) || !digits(id, 11, 2, hour) ||
      !digits(id, 14, 2, minute)) {
    return false;
  }
  return validDateTime(year, month, day, hour, minute, 0);
}

std::optional<std::string> extractVersionId(std::string_view output) {
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    // A labelled line with a malformed identifier gives nothing and does not end the search.
    if (std::optional<std::string> id = idOfLine(output.substr(start, end - start))) return id;
    if (end == output.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> versionIdFromBackupFolders(const std::vector<std::string>& folderNames) {
  // Tuples compare from the left, so year first and seconds last makes the greater one the later.
  std::optional<std::tuple<int, int, int, int, int, int>> latest;
  for (const std::string& name : folderNames) {
    std::string_view n = name;
    if (!n.starts_with("Backup")) continue;
    std::size_t pos = 6;
    const std::size_t dateAt = skipBlanks(n, pos);
    if (dateAt == pos) continue;
    pos = dateAt;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The bound of ten characters comes before the separators are indexed.
    if (!digits(n, pos, 4, year) || pos + 10 > n.size() || n[pos + 4] != '-' || !digits(n, pos + 5, 2, month) ||
        n[pos + 7] != '-' || !digits(n, pos + 8, 2, day)) {
      continue;
    }
    pos += 10;
    const std::size_t timeAt = skipBlanks(n, pos);
    if (timeAt == pos) continue;
    pos = timeAt;
    // The six time digits must end the name, so one with a suffix is ignored.
    if (pos + 6 != n.size() || !digits(n, pos, 2, hour) || !digits(n, pos + 2, 2, minute) ||
        !digits(n, pos + 4, 2, second)) {
      continue;
    }
    if (!validDateTime(year, month, day, hour, minute, second)) continue;
    auto t = std::make_tuple(year, month, day, hour, minute, second);
    if (!latest || t > *latest) latest = t;
  }
  if (!latest) return std::nullopt;
  auto [year, month, day, hour, minute, second] = *latest;
  (void)second;
  // "Backup 2024-01-15 083012" becomes "01/15/2024-08:30"; the seconds served only to pick the
  // latest.
  return formatId(year, month, day, hour, minute);
}

}  // namespace corvane
