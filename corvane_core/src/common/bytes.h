#pragma once
// Byte arrays as every layer of the engine passes them around.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string toString(ByteSpan bytes) { return std::string(bytes.begin(), bytes.end()); }

// Lower-case hexadecimal, two digits per byte, leading zeros kept.
std::string toHex(ByteSpan bytes);
// The same digits put at the end of `out`.
void appendHex(std::string& out, ByteSpan bytes);
// Parses hexadecimal of either case; an odd length or a non-hex digit is an
// InvalidArgumentError naming "hex".
Bytes fromHex(std::string_view hex);
// The value of one hexadecimal digit of either case, or -1 for any other
// character.
int hexDigitValue(char c);

// Overwrites a buffer with zeros in a way the optimiser may not drop; used for
// key bytes and plaintext that must not outlive their use.
void secureZero(void* data, std::size_t size);
inline void secureZero(Bytes& bytes) { secureZero(bytes.data(), bytes.size()); }

// Equality that takes the same time wherever the first difference lies.
bool constantTimeEquals(ByteSpan a, ByteSpan b);

}  // namespace corvane
