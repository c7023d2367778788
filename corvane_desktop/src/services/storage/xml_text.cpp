#include "services/storage/xml_text.h"

#include <cstdint>

#include "common/utf8.h"

namespace corvane {

std::string xmlUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    auto semi = text.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out += text[i];
      continue;
    }
    std::string_view entity = text.substr(i + 1, semi - i - 1);
    bool known = true;
    if (entity == "amp") out += '&';
    else if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity == "quot") out += '"';
    else if (entity == "apos") out += '\'';
    else if (entity.size() > 1 && entity[0] == '#') {
      std::uint32_t cp = 0;
      bool hex = entity[1] == 'x' || entity[1] == 'X';
      std::string_view digits = entity.substr(hex ? 2 : 1);
      known = !digits.empty();
      for (char c : digits) {
        int d = (c >= '0' && c <= '9') ? c - '0'
                : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : -1;
        if (d < 0 || cp > 0x10FFFF) {
          known = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
      if (known && cp <= 0x10FFFF) appendUtf8(out, cp);
      else known = false;
    } else {
      known = false;
    }
    if (known) {
      i = semi;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<std::string> xmlElementTexts(std::string_view xml, std::string_view name) {
  std::vector<std::string> out;
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  std::size_t pos = 0;
  while ((pos = xml.find(open, pos)) != std::string_view::npos) {
    std::size_t after = pos + open.size();
    if (after >= xml.size()) break;
    char next = xml[after];
    // "<Key" must not match "<KeyCount>".
    if (next != '>' && next != ' ' && next != '/' && next != '\t' && next != '\n' && next != '\r') {
      pos = after;
      continue;
    }
    auto tagEnd = xml.find('>', after);
    if (tagEnd == std::string_view::npos) break;
    if (xml[tagEnd - 1] == '/') {
      out.emplace_back();
      pos = tagEnd + 1;
      continue;
    }
    auto end = xml.find(close, tagEnd + 1);
    if (end == std::string_view::npos) break;
    out.push_back(xmlUnescape(xml.substr(tagEnd + 1, end - tagEnd - 1)));
    pos = end + close.size();
  }
  return out;
}

std::optional<std::string> xmlFirstElementText(std::string_view xml, std::string_view name) {
  auto all = xmlElementTexts(xml, name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace corvane
