/*
 * Recognises PowerShell scripts by their shape, without running them. splitPsScript cuts text into
 * constant parts and decoded single-quoted literals, and PsTemplate puts its own text through the
 * same splitter, so the two can be compared segment by segment. A template literal such as '<id>'
 * is a slot: Get-VM -Id '<id>' matches Get-VM -Id 'x' and gives x.
 */
#include "core/ps_script.h"

#include "core/sim_root.h"
#include "winhost/ps_quote.h"

namespace winsim {

namespace {

// Length of a double-quote character (", U+201C, U+201D, U+201E) at `pos`, else 0.
std::size_t doubleQuoteLength(std::string_view s, std::size_t pos) {
  if (s[pos] == '"') return 1;
  // In UTF-8 these quotes take three bytes, E2 80 9C to E2 80 9E.
  if (pos + 2 < s.size() && static_cast<unsigned char>(s[pos]) == 0xE2 &&
      static_cast<unsigned char>(s[pos + 1]) == 0x80) {
    auto c = static_cast<unsigned char>(s[pos + 2]);
    if (c >= 0x9C && c <= 0x9E) return 3;
  }
  return 0;
}

}  // namespace

PsSplit splitPsScript(std::string_view s) {
  PsSplit out;
  std::string constant;
  // Empty constants are dropped but empty literals are kept, so '' still fills a slot. The clear
  // is needed because a moved-from string has unspecified content.
  auto flushConstant = [&] {
    if (!constant.empty()) out.segments.push_back({false, std::move(constant)});
    constant.clear();
  };
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t q = corvane::psSingleQuoteLength(s, i); q > 0) {
      flushConstant();
      i += q;
      std::string lit;
      bool closed = false;
      while (i < s.size()) {
        std::size_t q1 = corvane::psSingleQuoteLength(s, i);
        if (q1 == 0) {
          lit += s[i++];
          continue;
        }
        std::size_t q2 = corvane::psSingleQuoteLength(s, i + q1);
        if (q2 > 0) {  // a pair stands for one quote: the second one
          lit.append(s.substr(i + q1, q2));
          i += q1 + q2;
          continue;
        }
        i += q1;
        closed = true;
        break;
      }
      out.segments.push_back({true, std::move(lit)});
      if (!closed) out.complete = false;
      continue;
    }
    if (std::size_t dq = doubleQuoteLength(s, i); dq > 0) {
      // Double-quoted text stays in the constant, quotes included, so an apostrophe inside it
      // opens no literal.
      constant.append(s.substr(i, dq));
      i += dq;
      bool closed = false;
      while (i < s.size()) {
        // A backtick escapes the next character, so a double quote after it does not close the
        // string.
        if (s[i] == '`' && i + 1 < s.size()) {
          constant.append(s.substr(i, 2));
          i += 2;
          continue;
        }
        std::size_t d1 = doubleQuoteLength(s, i);
        if (d1 == 0) {
          constant += s[i++];
          continue;
        }
        constant.append(s.substr(i, d1));
        i += d1;
        // doubleQuoteLength reads s[i] unchecked, so the end of the text has to be ruled out
        // first.
        std::size_t d2 = i < s.size() ? doubleQuoteLength(s, i) : 0;
        if (d2 > 0) {
          constant.append(s.substr(i, d2));
          i += d2;
          continue;
        }
        closed = true;
        break;
      }
      if (!closed) out.complete = false;
      continue;
    }
    constant += s[i++];
  }
  flushConstant();
  return out;
}

PsTemplate::PsTemplate(std::string name, std::string_view text) : name_(std::move(name)) {
  PsSplit split = splitPsScript(text);
  if (!split.complete) throw SimError("template " + name_ + " has an unclosed quote");
  segments_ = std::move(split.segments);
  for (const auto& seg : segments_) {
    // Something must stand between the brackets, so '<>' is compared as plain text. isSlot_ gets
    // one entry per segment because match indexes both by i.
    bool slot = seg.literal && seg.text.size() >= 3 && seg.text.front() == '<' && seg.text.back() == '>';
    isSlot_.push_back(slot);
    if (slot) slotNames_.push_back(seg.text.substr(1, seg.text.size() - 2));
  }
}

std::optional<std::vector<std::string>> PsTemplate::match(const PsSplit& script) const {
  // A script with an unclosed quote never matches. The size check also keeps the shared index i in
  // range.
  if (!script.complete || script.segments.size() != segments_.size()) return std::nullopt;
  std::vector<std::string> slots;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const auto& want = segments_[i];
    const auto& got = script.segments[i];
    if (want.literal != got.literal) return std::nullopt;
    if (isSlot_[i]) {
      slots.push_back(got.text);
    } else if (want.text != got.text) {
      return std::nullopt;
    }
  }
  return slots;
}

}  // namespace winsim
