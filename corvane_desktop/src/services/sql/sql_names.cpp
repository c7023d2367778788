/*
 * Turns the hex of a UTF-16LE database name into UTF-8 and prepares names for SQL text and file
 * names. unsafeDatabaseNameReason judges the bytes of UTF-8 text, while sqlLiteralText and
 * safeFileName rewrite whatever they get and refuse nothing.
 */
#include "services/sql/sql_names.h"

#include "common/bytes.h"
#include "common/utf8.h"

namespace corvane {

std::optional<std::string> decodeUtf16Hex(const std::string& hex) {
  if (hex.empty() || hex.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 4) {
    int d[4];
    for (int k = 0; k < 4; ++k) {
      d[k] = hexDigitValue(hex[i + static_cast<std::size_t>(k)]);
      if (d[k] < 0) return std::nullopt;
    }
    // The low byte comes first, so the second digit pair is shifted up: "5300" gives 0x53 | 0x00
    // << 8 = 0x0053, "S".
    std::uint32_t unit = static_cast<std::uint32_t>((d[0] << 4 | d[1]) | (d[2] << 4 | d[3]) << 8);
    std::uint32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 8 > hex.size()) return std::nullopt;
      int e[4];
      for (int k = 0; k < 4; ++k) {
        e[k] = hexDigitValue(hex[i + 4 + static_cast<std::size_t>(k)]);
        if (e[k] < 0) return std::nullopt;
      }
      const std::uint32_t low = static_cast<std::uint32_t>((e[0] << 4 | e[1]) | (e[2] << 4 | e[3]) << 8);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each half carries ten bits: "3DD800DE" reads as D83D and DE00, so 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600.
      cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      // Steps over the low half; without this the next round would refuse it as a lone surrogate.
      i += 4;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    }
    appendUtf8(out, cp);
  }
  return out;
}

std::optional<std::string> unsafeDatabaseNameReason(const std::string& name) {
  if (name.empty()) return std::string("is empty");
  if (name.find(']') != std::string::npos) return std::string("contains \"]\"");
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // C0 controls and DEL; C1 controls arrive as U+0080..U+009F (C2 80..C2 9F).
    if (c < 0x20 || c == 0x7F) return std::string("contains a control character");
    if (c == 0xC2 && i + 1 < name.size()) {
      const unsigned char n = static_cast<unsigned char>(name[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return std::string("contains a control character");
    }
  }
  return std::nullopt;
}

std::string sqlLiteralText(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string safeFileName(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    // Works byte by byte, so a two-byte letter becomes "__", and different names can meet: "a b"
    // and "a/b" both give "a_b".
    out += ok ? c : '_';
  }
  return out;
}

}  // namespace corvane
