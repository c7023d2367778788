#pragma once
// Text helpers for writing file names into manifests and reports. A file
// name on Linux is any byte string, while a manifest is UTF-8 JSON: a name
// that is not valid UTF-8 cannot be stored, and must be shown escaped.
//
// Pure functions; any thread.

#include <string>
#include <string_view>

namespace corvane {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF): what a JSON writer accepts.
bool isValidUtf8(std::string_view text);

// `text` with every byte that is not part of a well-formed UTF-8 sequence
// written as \xNN (upper-case hex digits) and every backslash doubled, so the
// result is valid UTF-8 and names the original bytes unambiguously.
std::string escapeInvalidUtf8(std::string_view text);

// `text` itself when it is valid UTF-8, else escapeInvalidUtf8(text): how a
// file name is shown in reports and logs.
std::string displayName(std::string_view text);

// Appends `text` as a JSON string, quotes included, exactly as the JSON
// library's compact dump() writes it: \" \\ \b \f \n \r \t, other control
// characters as \u00xx, everything else (UTF-8 included) as it is. The
// caller checks isValidUtf8() first.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace corvane
