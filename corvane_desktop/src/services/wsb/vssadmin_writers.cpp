/*
 * Turns vssadmin's writer listing into name and state pairs, and those into the two short texts of
 * the run log. The parser walks the listing line by line and carries one piece of state, the name
 * still waiting for its state line. Lines that fit neither pattern, such as the writer's id or
 * last error, are passed over.
 */
#include "services/wsb/vssadmin_writers.h"

#include <cctype>
#include <optional>

namespace corvane {

namespace {

// The cast matters because std::isspace is undefined for negative values, which a plain char can
// hold for bytes above 127.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view skipSpaces(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

// "Writer name:\s*'(.+)'" at the line start, the group greedy.
std::optional<std::string> nameOf(std::string_view line) {
  constexpr std::string_view kLabel = "Writer name:";
  if (!line.starts_with(kLabel)) return std::nullopt;
  std::string_view rest = skipSpaces(line.substr(kLabel.size()));
  if (rest.empty() || rest.front() != '\'') return std::nullopt;
  rest.remove_prefix(1);
  // Searching from the end keeps inner quotes: 'O'Brien Writer' gives O'Brien Writer.
  const std::size_t last = rest.rfind('\'');
  // Position 0 means the quotes enclose nothing, and an empty name is no writer.
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  return std::string(rest.substr(0, last));
}

// "State:\s*\[\d+\]\s*(\S+)" at the line start.
std::optional<std::string> stateOf(std::string_view line) {
  constexpr std::string_view kLabel = "State:";
  if (!line.starts_with(kLabel)) return std::nullopt;
  std::string_view rest = skipSpaces(line.substr(kLabel.size()));
  if (rest.empty() || rest.front() != '[') return std::nullopt;
  rest.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  // The length test comes before the index, so a line ending in the digits is not read past its
  // end.
  if (digits == 0 || digits >= rest.size() || rest[digits] != ']') return std::nullopt;
  rest = skipSpaces(rest.substr(digits + 1));
  std::size_t end = 0;
  while (end < rest.size() && !isSpace(rest[end])) ++end;
  if (end == 0) return std::nullopt;
  return std::string(rest.substr(0, end));
}

}  // namespace

std::vector<VssWriter> parseVssadminWriters(std::string_view text) {
  std::vector<VssWriter> writers;
  std::optional<std::string> pending;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(start, end - start));
    if (std::optional<std::string> name = nameOf(line)) {
      // The earlier writer never got a state line, but it stays in the list.
      if (pending) writers.push_back({*pending, "Unknown"});
      pending = std::move(name);
    } else if (pending) {
      if (std::optional<std::string> state = stateOf(line)) {
        writers.push_back({*pending, *state});
        // Further state lines are ignored until another name appears.
        pending.reset();
      }
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  if (pending) writers.push_back({*pending, "Unknown"});
  return writers;
}

std::string vssWritersSummary(const std::vector<VssWriter>& writers) {
  std::string out;
  for (const VssWriter& w : writers) {
    if (!out.empty()) out += ";";
    out += w.name + "=" + w.state;
  }
  return out;
}

std::string unstableVssWriters(const std::vector<VssWriter>& writers) {
  std::string out;
  for (const VssWriter& w : writers) {
    std::string lower;
    for (char c : w.state) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the comparison is in lower case; "Unknown" counts as unstable.
    if (lower == "stable") continue;
    if (!out.empty()) out += ",";
    out += w.name;
  }
  return out;
}

}  // namespace corvane
