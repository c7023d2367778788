#pragma once
// Just enough XML reading for the storage services' listings and upload
// answers: the text of elements by name, in document order, with the five
// named entities and numeric character references decoded. Not a parser:
// the answers read here are flat and machine-written. Pure; thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Text of every <name>...</name> (an empty <name/> gives "").
std::vector<std::string> xmlElementTexts(std::string_view xml, std::string_view name);
// The first one, or nullopt when there is none.
std::optional<std::string> xmlFirstElementText(std::string_view xml, std::string_view name);
std::string xmlUnescape(std::string_view text);
std::string xmlEscape(std::string_view text);

}  // namespace corvane
