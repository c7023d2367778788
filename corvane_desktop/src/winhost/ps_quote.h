#pragma once
// The one way a value enters PowerShell text: a single-quoted literal.
//
// PowerShell treats each of U+0027 ', U+2018 ', U+2019 ', U+201A and U+201B
// as a single quote: any of them ends a literal, and two in a row inside one
// stand for one. Doubling only the apostrophe would let a typographic quote in
// a name or path end the literal and turn the rest into script, so every one
// of the five is doubled. Values are UTF-8.

#include <string>
#include <string_view>

namespace corvane {

// 'value' with each of the five single-quote characters doubled. A value
// holding a NUL byte cannot reach a child process intact and raises
// InvalidArgumentError.
std::string psQuote(std::string_view value);

// The length in bytes of the PowerShell single-quote character that starts at
// `text[pos]`, or 0 when none does (shared with the stand-in's script reader).
std::size_t psSingleQuoteLength(std::string_view text, std::size_t pos);

}  // namespace corvane
