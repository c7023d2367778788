#pragma once
// HMAC-SHA-256 over OpenSSL, for the request signers. Thread-safe.

#include <array>
#include <string_view>

#include "common/bytes.h"

namespace corvane {

using HmacDigest = std::array<std::uint8_t, 32>;

HmacDigest hmacSha256(ByteSpan key, std::string_view message);

}  // namespace corvane
