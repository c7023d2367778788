/*
 * Formats the pieces of a log line: file-name text, quoted and shortened text, command arguments
 * and field values. The text functions walk their input through decodeAt(), one character at a
 * time, so a multi-byte character is judged whole and never split. Invalid bytes are stepped over
 * singly as U+FFFD, so every loop moves forward on any input.
 */
#include "runtime/run_log_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/utf8.h"

namespace corvane {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One decoded character: its code point and the bytes it took. An invalid or
// truncated sequence decodes as one byte of U+FFFD.
struct Decoded {
  char32_t codePoint;
  std::size_t length;
  bool valid;
};

// Needs i < s.size(). The lead byte gives the length and the first bits, and each following byte
// adds six: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC, with length 3. The minimum rejects
// longer spellings than needed, such as C0 80 for zero. A failure uses up one byte only, so a
// valid character right after a broken one is still found.
Decoded decodeAt(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, minimum = 0x10000;
  } else {
    return {kReplacement, 1, false};
  }
  if (i + length > s.size()) return {kReplacement, 1, false};
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1, false};
  return {cp, length, true};
}

// Lengths here count UTF-16 units, so a character from U+10000 up, such as an emoji, counts as
// two.
std::size_t utf16Units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

bool isFileNameSafe(char32_t cp) {
  return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_' ||
         cp == '-';
}

std::string formatDouble(double value) {
  // NaN and infinities are handled first: std::to_chars would write "inf", and the ending below
  // would make it "inf.0".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, end);
  // A whole-valued double still reads as a floating-point number ("3.0"), so
  // it is not mistaken for an integer field by whoever reads the log.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

// Takes a code point and not a byte: 0xA0 is a space as a character, but as a byte it can be part
// of another one.
bool isWhiteSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000 || cp == 0xFEFF;
}

// Moves end past each character that is not white space, so blanks between words stay. The result
// is a view into the given text, valid only as long as that text. An invalid byte counts as
// content.
std::string_view trimWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seenContent = false;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decodeAt(text, i);
    if (!isWhiteSpace(d.codePoint)) {
      if (!seenContent) begin = i;
      seenContent = true;
      end = i + d.length;
    }
    i += d.length;
  }
  return seenContent ? text.substr(begin, end - begin) : std::string_view();
}

// "a/b" becomes "a_b", and an emoji becomes "__" because it counts as two units. Different ids can
// therefore give the same result.
std::string sanitiseSetId(std::string_view setId) {
  std::string out;
  out.reserve(setId.size());
  for (std::size_t i = 0; i < setId.size();) {
    const Decoded d = decodeAt(setId, i);
    if (isFileNameSafe(d.codePoint)) out += static_cast<char>(d.codePoint);
    else out.append(utf16Units(d.codePoint), '_');
    i += d.length;
  }
  return out;
}

std::string quoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decodeAt(text, i);
    const char32_t cp = d.codePoint;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else if (d.valid) {
          out.append(text.substr(i, d.length));
        } else {
          // Replacing each invalid byte keeps the quoted text valid UTF-8 whatever came in.
          appendUtf8(out, kReplacement);
        }
    }
    i += d.length;
  }
  out += '"';
  return out;
}

// cut is the start of the first character that would pass the limit. If the limit were 4, "abcd"
// would come back whole and "abcde" as "abcd" plus the ellipsis; "abc" and an emoji need 5 units,
// so the cut falls before the emoji. The ellipsis comes on top of the limit.
std::string truncateText(std::string_view text) {
  std::size_t units = 0;
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decodeAt(text, i);
    const std::size_t u = utf16Units(d.codePoint);
    if (cut == std::string_view::npos && units + u > kRunLogTextLimit) cut = i;
    units += u;
    if (units > kRunLogTextLimit) break;
    i += d.length;
  }
  if (units <= kRunLogTextLimit) return std::string(text);
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::string formatCommandArgument(std::string_view argument) {
  if (argument.empty()) return "\"\"";
  for (std::size_t i = 0; i < argument.size();) {
    const Decoded d = decodeAt(argument, i);
    // Backslashes and quotes force quoting too, so an argument shown without quotes can be read
    // literally, with no escapes in it.
    if (isWhiteSpace(d.codePoint) || d.codePoint == '"' || d.codePoint == '\\') return quoteText(argument);
    i += d.length;
  }
  return std::string(argument);
}

std::string formatPhaseValue(const PhaseValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return formatDouble(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    // Only texts are quoted, which tells the text "true" from the boolean and the text "null" from
    // an absent value.
    std::string operator()(const std::string& v) const { return quoteText(v); }
  };
  return std::visit(Visitor{}, value.storage());
}

}  // namespace corvane
