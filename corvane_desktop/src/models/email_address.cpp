#include "models/email_address.h"

#include "models/json_reading.h"

namespace corvane {

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isLocalPart(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!isLetter(c) && !isDigit(c) && c != '.' && c != '_' && c != '%' && c != '+' && c != '-') return false;
  }
  return true;
}

bool isDomain(std::string_view s) {
  std::size_t start = 0;
  std::string_view last;
  int labels = 0;
  while (start <= s.size()) {
    const std::size_t dot = s.find('.', start);
    const std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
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

}  // namespace corvane
