#pragma once
// UTF-8 encoding of one code point, as the text writers (run logs, XML
// character references) append decoded characters. Stateless; any thread.

#include <string>

namespace corvane {

// Appends the one- to four-byte UTF-8 form of `codePoint`. The caller keeps
// it at or below U+10FFFF; surrogate values are encoded as they are.
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace corvane
