#pragma once
// Exact recognition of the PowerShell scripts the product sends.
//
// A script is split into constant text and single-quoted literals: any of
// the five single-quote characters (U+0027, U+2018..U+201B) opens and closes
// a literal, and two of them in a row inside one stand for one quote (the
// literal's decoded text keeps the second of the pair). Double-quoted strings
// (", U+201C, U+201D, U+201E; doubled or backtick-escaped quotes inside) are
// constant text, so a ' inside one opens nothing.
//
// A template is written exactly as the product builds the script, with
// '<name>' standing for a slot filled through psQuote. Its other literals are
// fixed. A script matches when its constant text and fixed literals equal the
// template's byte for byte and it has the same number of literals; the
// decoded slot values are handed to the template's evaluator.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace winsim {

struct PsSegment {
  bool literal = false;
  std::string text;  // constant text as written; a literal decoded
  bool operator==(const PsSegment&) const = default;
};

struct PsSplit {
  std::vector<PsSegment> segments;
  bool complete = true;  // false: a literal or string was never closed
};

PsSplit splitPsScript(std::string_view script);

class PsTemplate {
 public:
  PsTemplate(std::string name, std::string_view text);

  const std::string& name() const { return name_; }
  const std::vector<std::string>& slotNames() const { return slotNames_; }

  // The decoded slot values in order, or nullopt when the script is not this template.
  std::optional<std::vector<std::string>> match(const PsSplit& script) const;

 private:
  std::string name_;
  std::vector<PsSegment> segments_;
  std::vector<bool> isSlot_;
  std::vector<std::string> slotNames_;
};

}  // namespace winsim
