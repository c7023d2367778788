#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding) for shared keys and block
// ids. Pure; thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace corvane {

std::string base64Encode(ByteSpan bytes);
// nullopt for text that is not canonical padded base64 (whitespace included).
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace corvane
