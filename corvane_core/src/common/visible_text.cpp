#include "common/visible_text.h"

#include <algorithm>
#include <cstdio>

namespace corvane {

namespace {

void appendHexByte(std::string& out, unsigned char byte) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02x", byte);
  out += buf;
}

// Length of the valid UTF-8 sequence at `i` (1-4), or 0 when the bytes there
// are not one (a stray continuation byte, an overlong form, a surrogate, a
// value above U+10FFFF or a sequence cut off by the end of the text).
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

char32_t codePointAt(std::string_view s, std::size_t i, std::size_t n) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  char32_t cp = n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// The characters that change the direction of what follows them: the
// embeddings and overrides (U+202A-U+202E), the isolates (U+2066-U+2069),
// and the marks (U+200E, U+200F, U+061C).
bool isBidiControl(std::string_view s, std::size_t i, std::size_t n) {
  if (n != 2 && n != 3) return false;
  const char32_t cp = codePointAt(s, i, n);
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

std::string bidiEscape(std::string_view s, std::size_t i, std::size_t n) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(codePointAt(s, i, n)));
  return buf;
}

}  // namespace

std::string visibleText(std::string_view text, LineFeeds lineFeeds) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8Length(text, i);
    if (n == 0) {
      appendHexByte(out, byte);
      ++i;
      continue;
    }
    if (n == 1) {
      if (byte == '\t' || (byte == '\n' && lineFeeds == LineFeeds::keep) || (byte >= 0x20 && byte != 0x7F)) {
        out += static_cast<char>(byte);
      } else {
        appendHexByte(out, byte);
      }
    } else if (n == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F: the C1 controls (0x9B alone is CSI on many terminals).
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += buf;
    } else if (isBidiControl(text, i, n)) {
      // A bidi control reorders what follows it on the line: a name could
      // make "gpj.exe" read "exe.jpg", or move a mark to another column.
      out += bidiEscape(text, i, n);
    } else {
      out.append(text.data() + i, n);
    }
    i += n;
  }
  return out;
}

std::string oneLineText(std::string_view text) { return visibleText(text, LineFeeds::escape); }

std::string shownServerText(std::string_view text, std::size_t maxBytes, std::uint64_t totalBytes) {
  const std::uint64_t total = std::max<std::uint64_t>(totalBytes, text.size());
  if (total <= maxBytes) return oneLineText(text);
  std::size_t cut = std::min(maxBytes, text.size());
  // Back up to the start of a character so the cut never splits one.
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return oneLineText(text.substr(0, cut)) + " … (" + std::to_string(total - cut) + " more bytes left out)";
}

std::string byteCapText(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace corvane
