/*
 * Packs byte arrays into JSON messages and reads typed fields back out. The readers check a
 * value's JSON type before taking it, so a wrong shape ends as an empty optional and not as the
 * library's type exception. messageKind() goes through textField(), so a "cmd" that is not text
 * still lets "type" name the message.
 */
#include "runtime/message.h"

#include <cstdint>

namespace corvane {

Message binaryValue(ByteSpan bytes) { return Message::binary(Bytes(bytes.begin(), bytes.end())); }

Message binaryValue(Bytes&& bytes) { return Message::binary(std::move(bytes)); }

std::optional<Bytes> bytesValue(const Message& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bin = value.get_binary();
  return Bytes(bin.begin(), bin.end());
}

std::optional<std::int64_t> integerField(const Message& message, std::string_view key) {
  if (!message.is_object()) return std::nullopt;
  const auto it = message.find(key);
  if (it == message.end()) return std::nullopt;
  // The library counts unsigned numbers as integers too, so this test must come first: 2^63 is
  // refused here, while get<std::int64_t>() below would turn it negative.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> textField(const Message& message, std::string_view key) {
  if (!message.is_object()) return std::nullopt;
  const auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string messageKind(const Message& message) {
  if (auto cmd = textField(message, "cmd")) return *cmd;
  if (auto type = textField(message, "type")) return *type;
  return "";
}

}  // namespace corvane
