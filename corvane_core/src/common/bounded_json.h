#pragma once
// JSON from a server parsed within bounds. A reply that is small on the wire
// can still be ruinous once parsed: 64 MiB of tiny values ("[0,0,0,…]" or
// "{"a":0,"b":0,…}") becomes gigabytes of parsed values, and a reply nested a
// million levels deep ("[[[[…]]]]", 2 MB) parses but overflows the stack of
// every recursive walk afterwards (printing it, copying it between JSON
// types). `parseBoundedJson` refuses both while parsing: past `maxDepth`
// levels of nesting, or once the parsed values would take more than about
// `maxBytes` of memory, it raises JsonTooComplexError, whose text says which
// bound was passed ("nested deeper than 100 levels", "larger than 64 MiB once
// parsed"); callers put the server's name in front.
//
// The memory estimate counts every value, every object key and every
// container at what the parsed form costs (a value's cell, a key's node and
// text, a string's text); it is an estimate of the same order as the real
// use, not a count of allocations.
//
// Syntax errors raise nlohmann's parse_error as json::parse does (or give a
// discarded value with `allowExceptions` false); a passed bound always
// raises. Stateless; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/errors.h"

namespace corvane {

struct JsonBounds {
  int maxDepth = 100;
  std::uint64_t maxBytes = 64ull << 20;
};

class JsonTooComplexError : public FormatError {
 public:
  explicit JsonTooComplexError(const std::string& message) : FormatError(message) {}
};

namespace bounded_json_detail {
std::string depthText(int maxDepth);
std::string sizeText(std::uint64_t maxBytes);
}  // namespace bounded_json_detail

template <class J>
J parseBoundedJson(std::string_view text, const JsonBounds& bounds = {}, bool allowExceptions = true) {
  std::uint64_t bytes = 0;
  auto within = [&](int depth, typename J::parse_event_t event, J& parsed) -> bool {
    if (depth > bounds.maxDepth) throw JsonTooComplexError(bounded_json_detail::depthText(bounds.maxDepth));
    switch (event) {
      case J::parse_event_t::object_start:
      case J::parse_event_t::array_start:
        bytes += 48;
        break;
      case J::parse_event_t::key:
        bytes += 64 + (parsed.is_string() ? parsed.template get_ref<const typename J::string_t&>().size() : 0);
        break;
      case J::parse_event_t::value:
        bytes += 16 + (parsed.is_string() ? parsed.template get_ref<const typename J::string_t&>().size() : 0);
        break;
      default:
        break;
    }
    if (bytes > bounds.maxBytes) throw JsonTooComplexError(bounded_json_detail::sizeText(bounds.maxBytes));
    return true;
  };
  return J::parse(text.begin(), text.end(), within, allowExceptions);
}

}  // namespace corvane
