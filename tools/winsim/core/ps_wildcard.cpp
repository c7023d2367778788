/*
 * Matches text against PowerShell wildcard patterns and compares text without regard to ASCII
 * case. Both entry points first decode UTF-8 into code points, so "?" consumes a whole character
 * and not a byte. psLike then compiles the pattern into elements, folded to lower case, and walks
 * text and elements together. The text is folded one character at a time while matching.
 */
#include "core/ps_wildcard.h"

#include <cstdint>
#include <vector>

namespace winsim {

namespace {

std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
    // byte counts as one character of its own.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // The size check stops a sequence cut off at the end of the text from reading past it. For C3
    // 9C the result is (0x03 << 6) | 0x1C = 0xDC.
    for (int k = 1; k < n && i + static_cast<std::size_t>(k) < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

char32_t fold(char32_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// One element of a compiled pattern.
struct Elem {
  enum Kind { kChar, kAny, kStar, kSet } kind;
  char32_t ch = 0;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

std::vector<Elem> compile(const std::vector<char32_t>& p) {
  std::vector<Elem> out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char32_t c = p[i];
    if (c == '`' && i + 1 < p.size()) {
      out.push_back({Elem::kChar, fold(p[++i]), {}});
    } else if (c == '*') {
      out.push_back({Elem::kStar, 0, {}});
    } else if (c == '?') {
      out.push_back({Elem::kAny, 0, {}});
    } else if (c == '[') {
      Elem set{Elem::kSet, 0, {}};
      std::size_t j = i + 1;
      bool closed = false;
      while (j < p.size()) {
        if (p[j] == ']') {
          closed = true;
          break;
        }
        char32_t lo = p[j];
        if (lo == '`' && j + 1 < p.size()) lo = p[++j];
        // A "-" just before "]" is no range: "[a-]" holds "a" and "-", while "[a-c]" becomes one
        // pair.
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
          set.ranges.push_back({fold(lo), fold(p[j + 2])});
          j += 3;
        } else {
          set.ranges.push_back({fold(lo), fold(lo)});
          ++j;
        }
      }
      // i stays on the bracket, so the characters after it are compiled as ordinary pattern text.
      if (!closed) {  // an unclosed bracket is taken literally
        out.push_back({Elem::kChar, '[', {}});
        continue;
      }
      out.push_back(std::move(set));
      i = j;
    } else {
      out.push_back({Elem::kChar, fold(c), {}});
    }
  }
  return out;
}

bool matchOne(const Elem& e, char32_t c) {
  c = fold(c);
  switch (e.kind) {
    case Elem::kChar: return e.ch == c;
    case Elem::kAny: return true;
    case Elem::kSet:
      for (auto [lo, hi] : e.ranges) {
        if (c >= lo && c <= hi) return true;
      }
      return false;
    case Elem::kStar: return true;
  }
  return false;
}

}  // namespace

bool psLike(std::string_view text, std::string_view pattern) {
  auto t = codePoints(text);
  auto p = compile(codePoints(pattern));
  // Classic greedy matcher with one backtrack point per star.
  std::size_t ti = 0, pi = 0, starP = SIZE_MAX, starT = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi].kind == Elem::kStar) {
      starP = pi++;
      starT = ti;
    } else if (pi < p.size() && matchOne(p[pi], t[ti])) {
      ++pi;
      ++ti;
    } else if (starP != SIZE_MAX) {
      // Let the latest star take one more character and retry what follows it. With "abcabc" and
      // "*abc" the first "abc" leaves text over, so the star grows until it covers three
      // characters.
      pi = starP + 1;
      ti = ++starT;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi].kind == Elem::kStar) ++pi;
  // Anything left other than stars still needs a character, so "web" fails "web?".
  return pi == p.size();
}

bool psEquals(std::string_view a, std::string_view b) {
  auto x = codePoints(a);
  auto y = codePoints(b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (fold(x[i]) != fold(y[i])) return false;
  }
  return true;
}

}  // namespace winsim
