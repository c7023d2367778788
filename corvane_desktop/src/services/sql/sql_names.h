#pragma once
// Database names as the SQL Server runners read and place them.
//
// Names are read exactly: the enumeration asks the server for the hex of
// each name's UTF-16 bytes, so a name with leading blanks, parentheses,
// "|" or any non-ASCII letter arrives unchanged (the plain text form would be
// trimmed, split or skipped as a row-count line). A name is placed in a
// statement between "[" and "]" and, inside N'...' literals, with every "'"
// doubled; a name holding "]" or a control character is refused before it
// reaches the server.
// Pure functions; any thread.

#include <optional>
#include <string>

namespace corvane {

// UTF-8 text of upper- or lower-case hex UTF-16LE bytes; nothing for an odd
// or non-hex text, a lone surrogate or an empty name.
std::optional<std::string> decodeUtf16Hex(const std::string& hex);

// Why the name cannot be placed in a statement ("contains \"]\"", "contains
// a control character", "is empty"), or nothing when it can.
std::optional<std::string> unsafeDatabaseNameReason(const std::string& name);

// The text with every "'" doubled, for N'...' literals.
std::string sqlLiteralText(const std::string& text);

// The name with every character outside A-Z, a-z, 0-9, "_" and "-" made "_".
std::string safeFileName(const std::string& name);

}  // namespace corvane
