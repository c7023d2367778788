#pragma once
// The key layout of one backup set on a destination, as every runner writes
// it: "users/<userId>/sets/<setId>/manifests/<runStartMs>.json" and
// "users/<userId>/sets/<setId>/packs/<runStartMs>.pack" / ".idx".
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

std::string manifestsPrefix(const std::string& userId, const std::string& setId);
std::string packsPrefix(const std::string& userId, const std::string& setId);

bool endsWith(std::string_view text, std::string_view suffix);

// The run start (epoch milliseconds) that names a key "<...>/<digits><suffix>",
// or nothing when the last path segment is not decimal digits followed by the
// suffix (or does not fit in 63 bits).
std::optional<std::int64_t> runStartOfKey(std::string_view key, std::string_view suffix);

}  // namespace corvane
