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
// Cost: linear in the text's length. The parsed form is built from the
// parser's events here (BoundedJsonBuilder) rather than through the parser's
// callback mode, which looks through the whole enclosing container after
// every object it closes (a reply of a million empty objects took hours).
// Keys of an ordered object (nlohmann::ordered_json, which finds a key by
// walking its keys) are found through an index of their own once an object
// has more than a few, so a reply of one object with a million keys stays
// linear too. A key given twice keeps its first place and its last value,
// as the parser's own build does.
//
// Syntax errors raise nlohmann's parse_error as json::parse does (or give a
// discarded value with `allowExceptions` false); a passed bound always
// raises. Stateless; any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

// What each part of the parsed form is counted at.
inline constexpr std::uint64_t kContainerCost = 48;
inline constexpr std::uint64_t kKeyCost = 64;
inline constexpr std::uint64_t kValueCost = 16;
// An ordered object finds its keys by walking them up to this many; past it,
// through an index.
inline constexpr std::size_t kLinearKeys = 16;

// Builds the parsed form from the parser's SAX events, counting depth and
// memory as it goes. Depth is counted as the parser's callbacks count it: a
// container opens at the depth of the containers around it, a key or value
// sits at the number of containers open.
template <class J>
class BoundedJsonBuilder {
 public:
  using string_t = typename J::string_t;
  using object_t = typename J::object_t;

  BoundedJsonBuilder(const JsonBounds& bounds, bool allowExceptions) : bounds_(bounds), allowExceptions_(allowExceptions) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool value) { return put(J(value)); }
  bool number_integer(typename J::number_integer_t value) { return put(J(value)); }
  bool number_unsigned(typename J::number_unsigned_t value) { return put(J(value)); }
  bool number_float(typename J::number_float_t value, const string_t&) { return put(J(value)); }
  bool string(string_t& value) {
    count(kValueCost + value.size());
    return put(J(std::move(value)), false);
  }
  bool binary(typename J::binary_t& value) {
    return put(J::binary(static_cast<const typename J::binary_t::container_type&>(value)));
  }

  bool start_object(std::size_t) { return open(J::value_t::object); }
  bool start_array(std::size_t) { return open(J::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    checkDepth(stack_.size());
    count(kKeyCost + name.size());
    Frame& frame = stack_.back();
    object_t& object = frame.value->template get_ref<object_t&>();
    if constexpr (requires { typename object_t::Container; }) {
      slot_ = orderedSlot(frame, object, std::move(name));
    } else {
      slot_ = &object[std::move(name)];
    }
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    if (allowExceptions_) throw error;
    return false;
  }

  J take() { return std::move(root_); }

 private:
  struct Frame {
    J* value;
    // Ordered objects only, once they pass kLinearKeys keys: key to position.
    std::unique_ptr<std::unordered_map<string_t, std::size_t>> keys;
  };

  void checkDepth(std::size_t depth) const {
    if (depth > static_cast<std::size_t>(bounds_.maxDepth)) throw JsonTooComplexError(depthText(bounds_.maxDepth));
  }
  void count(std::uint64_t bytes) {
    bytes_ += bytes;
    if (bytes_ > bounds_.maxBytes) throw JsonTooComplexError(sizeText(bounds_.maxBytes));
  }

  // Places a value where the parser is: the root, the next element of the
  // open array, or the member whose key came last. Returns where it went.
  J* place(J value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    J& top = *stack_.back().value;
    if (top.is_array()) {
      auto& array = top.template get_ref<typename J::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool put(J value, bool counted = true) {
    checkDepth(stack_.size());
    if (counted) count(kValueCost);
    place(std::move(value));
    return true;
  }
  bool open(typename J::value_t type) {
    checkDepth(stack_.size());
    count(kContainerCost);
    stack_.push_back(Frame{place(J(type)), nullptr});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  template <class Object>
  J* orderedSlot(Frame& frame, Object& object, string_t name) {
    auto& members = static_cast<typename Object::Container&>(object);
    if (!frame.keys) {
      for (auto& member : members)
        if (member.first == name) return &member.second;
      if (members.size() < kLinearKeys) {
        members.emplace_back(std::move(name), J());
        return &members.back().second;
      }
      frame.keys = std::make_unique<std::unordered_map<string_t, std::size_t>>();
      frame.keys->reserve(members.size() * 2);
      for (std::size_t i = 0; i < members.size(); ++i) frame.keys->emplace(members[i].first, i);
    }
    auto [it, added] = frame.keys->emplace(name, members.size());
    if (!added) return &members[it->second].second;
    members.emplace_back(std::move(name), J());
    return &members.back().second;
  }

  JsonBounds bounds_;
  bool allowExceptions_;
  std::uint64_t bytes_ = 0;
  std::vector<Frame> stack_;
  J* slot_ = nullptr;
  J root_;
};

}  // namespace bounded_json_detail

template <class J>
J parseBoundedJson(std::string_view text, const JsonBounds& bounds = {}, bool allowExceptions = true) {
  bounded_json_detail::BoundedJsonBuilder<J> builder(bounds, allowExceptions);
  if (!J::sax_parse(text.begin(), text.end(), &builder)) return J(J::value_t::discarded);
  return builder.take();
}

}  // namespace corvane
