#pragma once
// Standard base64 (RFC 4648 section 4, with "=" padding) as manifests and key
// files store byte arrays, and the unpadded URL-safe form (section 5) of
// web tokens. The standard decoder is strict: no white space, no unpadded or
// over-padded input, no characters outside the alphabet, and non-zero bits in
// the final partial group are refused, so every accepted text has exactly one
// byte array. Stateless; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace corvane {

std::string base64Encode(ByteSpan bytes);

// Raises FormatError with a short reason ("invalid character '%' at offset 3",
// "length 5 is not a multiple of 4", ...) on malformed input.
Bytes base64Decode(std::string_view text);
// The same strict decoder, giving nothing instead of raising.
std::optional<Bytes> tryBase64Decode(std::string_view text);

// The URL-safe alphabet ("-" and "_" for "+" and "/") without padding, as
// JSON web tokens and PKCE code challenges carry bytes.
std::string base64UrlEncode(ByteSpan bytes);

}  // namespace corvane
