#include "common/bytes.h"

#include <string.h>

#include "common/errors.h"

namespace corvane {

std::string toHex(ByteSpan bytes) {
  std::string out;
  appendHex(out, bytes);
  return out;
}

void appendHex(std::string& out, ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[at + 2 * i] = kDigits[bytes[i] >> 4];
    out[at + 2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Bytes fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw InvalidArgumentError("hex", "must have an even length", std::to_string(hex.size()));
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hexDigitValue(hex[2 * i]);
    int lo = hexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw InvalidArgumentError("hex", "not a hexadecimal digit", std::string(hex.substr(2 * i, 2)));
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

void secureZero(void* data, std::size_t size) {
  // glibc's explicit_bzero clears at memset's pace (a decrypted manifest runs
  // to tens of megabytes) and, unlike memset, is never dropped by the
  // optimiser as a store to memory about to be freed.
  if (size != 0) ::explicit_bzero(data, size);
}

bool constantTimeEquals(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

}  // namespace corvane
