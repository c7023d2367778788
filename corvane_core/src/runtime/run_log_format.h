#pragma once
// The text conventions of run log lines: the file-name form of a set id,
// quoting, the 500-unit cut, command arguments and phase field values.
//
// Lengths are counted in UTF-16 code units, the unit the log's limits are
// defined in: a character outside the Basic Multilingual Plane counts as two. Input is taken as UTF-8; a byte that
// does not start a valid UTF-8 sequence counts as one unit.
// All functions are pure and may be called from any thread.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane {

// The value of one field of a phase line: absent, an integer (held as signed
// 64-bit), a floating-point number, a boolean or a text. Construction is implicit so that call sites
// read like the map they describe: {{"count", 3}, {"ok", true}, {"note", nullptr}}.
class PhaseValue {
 public:
  using Storage = std::variant<std::monostate, std::int64_t, double, bool, std::string>;

  PhaseValue() = default;
  PhaseValue(std::nullptr_t) {}
  PhaseValue(bool value) : value_(value) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  PhaseValue(I value) : value_(static_cast<std::int64_t>(value)) {}
  PhaseValue(double value) : value_(value) {}
  PhaseValue(float value) : value_(static_cast<double>(value)) {}
  // A null pointer is an absent value, not an empty text.
  PhaseValue(const char* value) {
    if (value) value_ = std::string(value);
  }
  PhaseValue(std::string value) : value_(std::move(value)) {}
  PhaseValue(std::string_view value) : value_(std::string(value)) {}
  template <typename T>
  PhaseValue(const std::optional<T>& value) {
    if (value) *this = PhaseValue(*value);
  }

  const Storage& storage() const { return value_; }
  bool isNull() const { return std::holds_alternative<std::monostate>(value_); }

 private:
  Storage value_;
};

// Field name to value, in the order the fields are written.
using PhaseFields = std::vector<std::pair<std::string, PhaseValue>>;

// Every character outside A-Z, a-z, 0-9, "_" and "-" becomes "_", one per
// UTF-16 code unit; nothing else changes (an empty id stays empty).
std::string sanitiseSetId(std::string_view setId);

// A JSON string literal: double quotes, with the JSON escapes for quotes,
// backslashes and control characters. Other characters are kept as they are;
// a byte that is not valid UTF-8 becomes U+FFFD so the literal stays valid.
std::string quoteText(std::string_view text);

// Texts longer than 500 UTF-16 code units become their first 500 units and
// "…"; shorter texts are returned unchanged. A cut never splits a character:
// when unit 500 would fall inside a surrogate pair, that character is dropped.
constexpr std::size_t kRunLogTextLimit = 500;
std::string truncateText(std::string_view text);

// An empty argument gives "" (two double quotes); an argument holding white
// space, a double quote or a backslash is quoted; any other is written bare.
std::string formatCommandArgument(std::string_view argument);

// null, decimal digits, a number's shortest exact decimal form, true/false,
// or the quoted text.
std::string formatPhaseValue(const PhaseValue& value);

// Unicode white space as the log's trimming and argument rules see it.
bool isWhiteSpace(char32_t codePoint);

// The text with white space removed from both ends.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace corvane
