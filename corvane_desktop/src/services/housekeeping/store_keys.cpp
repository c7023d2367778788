#include "services/housekeeping/store_keys.h"

#include "services/catalog/restore_point_order.h"

namespace corvane {

std::string manifestsPrefix(const std::string& userId, const std::string& setId) {
  return "users/" + userId + "/sets/" + setId + "/manifests/";
}

std::string packsPrefix(const std::string& userId, const std::string& setId) {
  return "users/" + userId + "/sets/" + setId + "/packs/";
}

std::string incompletePointsPrefix(const std::string& userId, const std::string& setId) {
  return "users/" + userId + "/sets/" + setId + "/incomplete/";
}

std::string incompletePointMarkerKey(const std::string& manifestKey) {
  static const std::string kManifests = "/manifests/";
  const std::size_t at = manifestKey.rfind(kManifests);
  if (at == std::string::npos || manifestKey.find('/', at + kManifests.size()) != std::string::npos ||
      at + kManifests.size() == manifestKey.size())
    return "";
  return manifestKey.substr(0, at) + "/incomplete/" + manifestKey.substr(at + kManifests.size());
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<std::int64_t> runStartOfKey(std::string_view key, std::string_view suffix) {
  return runNumberOfKey(key, suffix);
}

}  // namespace corvane
