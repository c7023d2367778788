/*
 * Walks the text from left to right and writes every quote character twice, so that the result
 * reads back as one PowerShell literal.
 */
#include "winhost/ps_quote.h"

#include "common/errors.h"

namespace corvane {

// A three-byte sequence cut off by the end of the text yields 0, and its bytes are then copied
// unchanged.
std::size_t psSingleQuoteLength(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  if (text[pos] == '\'') return 1;
  // U+2018..U+201B are E2 80 98..9B in UTF-8.
  if (pos + 2 < text.size() && static_cast<unsigned char>(text[pos]) == 0xE2 &&
      static_cast<unsigned char>(text[pos + 1]) == 0x80) {
    auto c = static_cast<unsigned char>(text[pos + 2]);
    if (c >= 0x98 && c <= 0x9B) return 3;
  }
  return 0;
}

std::string psQuote(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    throw InvalidArgumentError("value", "a NUL character cannot be passed to PowerShell");
  }
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (std::size_t i = 0; i < value.size();) {
    std::size_t q = psSingleQuoteLength(value, i);
    if (q > 0) {
      // The whole character is repeated, not just its first byte: O'Brien becomes 'O''Brien'.
      out.append(value.substr(i, q));
      out.append(value.substr(i, q));
      i += q;
    } else {
      out += value[i++];
    }
  }
  out += '\'';
  return out;
}

}  // namespace corvane
