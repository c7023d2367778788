#pragma once
// HMAC-SHA-256 and MD5 over OpenSSL, for the request signers. Thread-safe.

#include <array>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace corvane {

using HmacDigest = std::array<std::uint8_t, 32>;

HmacDigest hmacSha256(ByteSpan key, std::string_view message);

// The base64 MD5 of `bytes`, as a Content-MD5 header carries it: the
// service recomputes it over what arrived and refuses a body damaged on
// the way.
std::string contentMd5(ByteSpan bytes);

}  // namespace corvane
