/*
 * Reads typed values out of JSON maps and integers out of plain text. The map readers look the key
 * up, settle absence first and then check the type, with mismatches going through typeError so
 * that messages share one form. isOneOrTrue and parseInteger stand apart: they answer false or
 * nothing on bad input instead of raising.
 */
#include "models/json_reading.h"

#include <cctype>
#include <limits>

#include "common/errors.h"

namespace corvane {

namespace {
// Being noreturn lets a reader end in this call without a return value. The error carries the name
// of the value's type, not the value itself.
[[noreturn]] void typeError(const std::string& key, const std::string& expected, const Json& value) {
  throw InvalidArgumentError(key, "expected " + expected, jsonTypeName(value));
}
}  // namespace

std::string jsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "list";
    case Json::value_t::string: return "text";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating-point number";
    default: return "binary";
  }
}

std::optional<std::string> readOptionalText(const Json& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) typeError(key, "text", *it);
  return it->get<std::string>();
}

std::string readRequiredText(const Json& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) throw InvalidArgumentError(key, "expected text", "missing");
  // Null is not treated as absent here: it fails the text test and is reported as "null", while a
  // key that is not there is reported as "missing".
  if (!it->is_string()) typeError(key, "text", *it);
  return it->get<std::string>();
}

std::optional<std::int64_t> readOptionalInt(const Json& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) typeError(key, "64-bit integer", *it);
    return static_cast<std::int64_t>(v);
  }
  // A number written as 5.0 also ends here, because the JSON library stores it as floating point.
  typeError(key, "integer", *it);
}

std::optional<double> readOptionalNumber(const Json& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) typeError(key, "number", *it);
  return it->get<double>();
}

// Does not raise: null, the text "1" and the fraction 1.0 all give false.
bool isOneOrTrue(const Json& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<std::int64_t>() == 1;
  return false;
}

std::optional<std::int64_t> parseInteger(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  if (b == e) return std::nullopt;
  bool negative = false;
  if (text[b] == '+' || text[b] == '-') {
    negative = text[b] == '-';
    ++b;
  }
  unsigned base = 10;
  // Requires a character after the prefix, so a bare "0x" stays decimal and fails at the "x". The
  // sign is already consumed, which is how "-0x10" gives -16.
  if (e - b > 2 && text[b] == '0' && (text[b + 1] == 'x' || text[b + 1] == 'X')) {
    base = 16;
    b += 2;
  }
  if (b == e) return std::nullopt;
  // Accumulate as a negative number so that the minimum value still fits.
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t acc = 0;
  for (std::size_t i = b; i < e; ++i) {
    int c = static_cast<unsigned char>(text[i]);
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    // Tests before multiplying, since signed overflow is undefined. Division truncates toward
    // zero, which gives the exact bound: with acc at -922337203685477580 in base 10, a next digit
    // 8 reaches the minimum and passes, while 9 moves the bound to -922337203685477579 and is
    // refused.
    if (acc < (min + digit) / static_cast<std::int64_t>(base)) return std::nullopt;
    acc = acc * static_cast<std::int64_t>(base) - digit;
  }
  if (negative) return acc;
  // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign does not
  // fit.
  if (acc == min) return std::nullopt;
  return -acc;
}

}  // namespace corvane
