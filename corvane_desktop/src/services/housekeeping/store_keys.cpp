#include "services/housekeeping/store_keys.h"

#include <limits>

namespace corvane {

std::string manifestsPrefix(const std::string& userId, const std::string& setId) {
  return "users/" + userId + "/sets/" + setId + "/manifests/";
}

std::string packsPrefix(const std::string& userId, const std::string& setId) {
  return "users/" + userId + "/sets/" + setId + "/packs/";
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<std::int64_t> runStartOfKey(std::string_view key, std::string_view suffix) {
  if (!endsWith(key, suffix)) return std::nullopt;
  std::string_view stem = key.substr(0, key.size() - suffix.size());
  std::size_t slash = stem.rfind('/');
  if (slash != std::string_view::npos) stem = stem.substr(slash + 1);
  if (stem.empty() || stem.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : stem) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace corvane
