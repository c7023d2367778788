#include "services/housekeeping/store_keys.h"

#include "services/catalog/restore_point_order.h"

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
  return runNumberOfKey(key, suffix);
}

}  // namespace corvane
