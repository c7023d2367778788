#pragma once
// Typed reads of JSON maps for the models' fromJson readers. A key that holds
// a value of the wrong type is a type error, raised as InvalidArgumentError
// naming the key ("Invalid argument (name): expected text: number"); a
// missing key or null reads as absent. Stateless; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

using Json = nlohmann::ordered_json;

// Text at key, or absent for a missing key or null; other types raise.
std::optional<std::string> readOptionalText(const Json& map, const std::string& key);
// Text at key; missing, null or another type raises.
std::string readRequiredText(const Json& map, const std::string& key);
// Integer at key (a JSON integer, not a fraction), or absent for a missing key
// or null; other types raise.
std::optional<std::int64_t> readOptionalInt(const Json& map, const std::string& key);
// Any JSON number as floating point, or absent for a missing key or null;
// other types raise.
std::optional<double> readOptionalNumber(const Json& map, const std::string& key);
// True when the key holds 1 or true.
bool isOneOrTrue(const Json& map, const std::string& key);

// An integer read from text as the system reads stored numbers: optional
// white space, an optional sign, then decimal digits or "0x" and hexadecimal
// digits, optional white space. Anything else, or a value that does not fit
// in 64 bits, gives nothing.
std::optional<std::int64_t> parseInteger(const std::string& text);

// The name of a JSON value's type for error messages.
std::string jsonTypeName(const Json& value);

}  // namespace corvane
