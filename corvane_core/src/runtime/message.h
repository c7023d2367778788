#pragma once
// Message: what workers and their starters exchange. A message is a JSON value,
// normally a map with text keys ("cmd" or "type" naming it); byte arrays travel
// as JSON binary values, which no text encoding touches. Failures cross as text.
// These helpers read fields defensively: a message of the wrong shape gives
// nothing instead of raising, because the protocols ignore such messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/bytes.h"

namespace corvane {

using Message = nlohmann::json;

// A byte array as a message value.
Message binaryValue(ByteSpan bytes);
Message binaryValue(Bytes&& bytes);

// The bytes of a binary value; nothing for any other value.
std::optional<Bytes> bytesValue(const Message& value);

// The integer under the key when the message is a map and the value is an
// integer (not a boolean, not a floating-point number).
std::optional<std::int64_t> integerField(const Message& message, std::string_view key);

// The text under the key when the message is a map and the value is a text.
std::optional<std::string> textField(const Message& message, std::string_view key);

// The value of "cmd", or of "type" when there is no "cmd"; empty when neither
// is a text.
std::string messageKind(const Message& message);

}  // namespace corvane
