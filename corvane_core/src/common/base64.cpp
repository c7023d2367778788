/*
 * Turns bytes into base64 text and back. The standard encoder and decoder share one alphabet, from
 * which the decode table is built at compile time, so the two cannot drift apart. Decoding runs
 * whole groups through a fast loop, takes a padded last group separately, and looks for the exact
 * offending character only once a group has proved bad. The URL-safe encoder stands apart: it
 * feeds bytes through a bit accumulator and writes no padding.
 */
#include "common/base64.h"

#include "common/errors.h"

namespace corvane {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 0..63 for the characters of the alphabet, 0xFF for every other byte.
struct DecodeTable {
  std::uint8_t value[256];
  constexpr DecodeTable() : value() {
    for (auto& v : value) v = 0xFF;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
};
constexpr DecodeTable kDecode;

int decodeChar(char c) {
  // Where char is signed, bytes from 0x80 up are negative; without the cast they would index
  // before the table.
  const std::uint8_t v = kDecode.value[static_cast<unsigned char>(c)];
  return v == 0xFF ? -1 : v;
}

// Called once a group is known to hold a bad character, and scans from the group's start so that
// the first one is reported. '=' is not in the table, so it counts as bad here; real padding comes
// after the offending character and is never the one named.
[[noreturn]] void throwBadCharacter(std::string_view text, std::size_t group) {
  for (std::size_t j = group; j < group + 4; ++j) {
    if (decodeChar(text[j]) < 0) {
      std::string shown = (text[j] == '=') ? "misplaced padding" : "invalid character";
      throw FormatError(shown + " at offset " + std::to_string(j));
    }
  }
  throw FormatError("invalid character at offset " + std::to_string(group));
}
}  // namespace

// Manifests carry megabytes of base64, so both directions work on whole
// groups of three bytes / four characters written into sized buffers.
std::string base64Encode(ByteSpan bytes) {
  // Filling with '=' up front means that a partial last group overwrites only the characters it
  // has. Four bytes give (4 + 2) / 3 * 4 = 8 characters, the last two left as padding.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
    o[0] = kAlphabet[v >> 18 & 63];
    o[1] = kAlphabet[v >> 12 & 63];
    o[2] = kAlphabet[v >> 6 & 63];
    o[3] = kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t(bytes[i]) << 16;
    o[0] = kAlphabet[v >> 18 & 63];
    o[1] = kAlphabet[v >> 12 & 63];
  } else if (rest == 2) {
    std::uint32_t v = std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8;
    o[0] = kAlphabet[v >> 18 & 63];
    o[1] = kAlphabet[v >> 12 & 63];
    o[2] = kAlphabet[v >> 6 & 63];
  }
  return out;
}

Bytes base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    throw FormatError("length " + std::to_string(text.size()) + " is not a multiple of 4");
  }
  std::size_t padding = 0;
  // A non-empty text has at least four characters by now, so looking at the last but one stays in
  // range.
  if (!text.empty() && text.back() == '=') padding = (text[text.size() - 2] == '=') ? 2 : 1;
  Bytes out(text.size() / 4 * 3 - padding);
  std::uint8_t* o = out.data();
  // A padded group must stay out of the fast loop, where its '=' would look up as 0xFF and be
  // refused.
  const std::size_t fullGroups = text.empty() ? 0 : text.size() / 4 - (padding ? 1 : 0);
  for (std::size_t g = 0; g < fullGroups; ++g, o += 3) {
    const std::size_t i = g * 4;
    const std::uint8_t a = kDecode.value[static_cast<unsigned char>(text[i])];
    const std::uint8_t b = kDecode.value[static_cast<unsigned char>(text[i + 1])];
    const std::uint8_t c = kDecode.value[static_cast<unsigned char>(text[i + 2])];
    const std::uint8_t d = kDecode.value[static_cast<unsigned char>(text[i + 3])];
    if ((a | b | c | d) & 0x80) throwBadCharacter(text, i);  // only 0xFF has the high bit
    const std::uint32_t v = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | d;
    o[0] = std::uint8_t(v >> 16);
    o[1] = std::uint8_t(v >> 8 & 0xFF);
    o[2] = std::uint8_t(v & 0xFF);
  }
  if (padding) {
    const std::size_t i = text.size() - 4;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      int d = 0;  // '=' already accounted for
      if (j < 4 - padding) {
        d = decodeChar(text[i + j]);
        if (d < 0) throwBadCharacter(text, i);
      }
      v = v << 6 | std::uint32_t(d);
    }
    // "Zg==" gives v = 0x660000, so the byte is 0x66 and the dropped bits are zero. "Zh==" gives
    // 0x661000: the same byte, but with a stray bit that the check below refuses.
    o[0] = std::uint8_t(v >> 16);
    if (padding < 2) o[1] = std::uint8_t(v >> 8 & 0xFF);
    // Bits that padding drops must be zero, or two texts would decode alike.
    if ((padding == 2 && (v & 0xFFFF) != 0) || (padding == 1 && (v & 0xFF) != 0)) {
      throw FormatError("non-canonical final group at offset " + std::to_string(i));
    }
  }
  return out;
}

// Only FormatError becomes an empty result; other exceptions, such as a failed allocation, still
// reach the caller.
std::optional<Bytes> tryBase64Decode(std::string_view text) {
  try {
    return base64Decode(text);
  } catch (const FormatError&) {
    return std::nullopt;
  }
}

std::string base64UrlEncode(ByteSpan bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    // Old bits are never cleared: they shift out at the top, and the 0x3F mask keeps them out of
    // each character.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kUrlAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // Two or four bits can be left, and zeros fill them up to six. For "f" (0x66), 'Z' takes the
  // first six bits and the remaining binary 10 becomes 100000, which is 'g'.
  if (bits > 0) out += kUrlAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

}  // namespace corvane
