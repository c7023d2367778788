#include "models/email_address.h"

#include "models/json_reading.h"

namespace corvane {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The characters of an unquoted local part besides letters and digits (RFC 5322 atext).
bool isAtextSymbol(char c) {
  return std::string_view("!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos;
}

// Dot-separated runs of atext: no dot first, last or twice in a row.
bool isLocalPart(std::string_view s) {
  if (s.empty() || s.size() > 64 || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      if (s[i - 1] == '.') return false;
    } else if (!isLetter(c) && !isDigit(c) && !isAtextSymbol(c)) {
      return false;
    }
  }
  return true;
}

// Labels of letters, digits and "-" (not first or last), the last one of
// two or more letters.
bool isDomain(std::string_view s) {
  std::size_t start = 0;
  std::string_view last;
  int labels = 0;
  while (start <= s.size()) {
    const std::size_t dot = s.find('.', start);
    const std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!isLetter(c) && !isDigit(c) && c != '-') return false;
    last = label;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels < 2 || last.size() < 2) return false;
  for (char c : last)
    if (!isLetter(c)) return false;
  return true;
}

std::string trimmedBlanks(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

}  // namespace

bool isEmailAddress(std::string_view text) {
  if (text.size() > 254) return false;
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return false;
  return isLocalPart(text.substr(0, at)) && isDomain(text.substr(at + 1));
}

std::string invalidEmailMessage(const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    if (isEmailAddress(item)) continue;
    // Shown as typed, or quoted with its escapes when it holds a blank or a
    // control character (a line break must show, not break the line).
    bool plain = !item.empty();
    for (unsigned char c : item) plain = plain && c > 0x20 && c != 0x7F && c < 0x80;
    return "Invalid email address: " + (plain ? item : Json(item).dump(-1, ' ', true, Json::error_handler_t::replace));
  }
  return "";
}

std::vector<std::string> recipientList(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    std::string item = trimmedBlanks(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item.empty()) items.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

std::string oneAddress(std::string_view text) { return trimmedBlanks(text); }

}  // namespace corvane
