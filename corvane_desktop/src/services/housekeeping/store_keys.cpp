/*
 * Builds a backup set's key prefixes, reads run numbers back out of keys, and compares a listing
 * with this machine's own record of what it stored. Prefixes end in a slash, so a key is prefix
 * plus name; ids are joined as given. Parsing run numbers is left to restore_point_order.h. The
 * names recordedPointsNotListed finds missing are what notListedText puts into words.
 */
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
  // Refuses a key without the folder, with a deeper path or with no name after the slash. The name
  // itself is not checked: ".../manifests/zzz.json" gives ".../incomplete/zzz.json".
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

bool isManifestKey(std::string_view key) { return runNumberOfManifestKey(key).has_value(); }

std::vector<std::string> recordedPointsNotListed(const std::vector<std::string>& listedKeys,
                                                 const std::set<std::string>& expected) {
  std::set<std::string_view> listed;
  for (const std::string& key : listedKeys) {
    const std::size_t slash = key.rfind('/');
    // The views point into listedKeys; substr on the std::string itself would leave a view of a
    // destroyed temporary.
    listed.insert(slash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(slash + 1));
  }
  std::vector<std::string> missing;
  for (const std::string& name : expected) {
    if (!listed.contains(name)) missing.push_back(name);
  }
  return missing;
}

// `missing` must be a subset of the expected names, or the unsigned subtraction wraps. With 5
// expected and 4 missing the text says 1 of the 5, names three and adds "(1 more)".
std::string notListedText(const std::string& prefix, std::size_t expected, const std::vector<std::string>& missing) {
  constexpr std::size_t kNamed = 3;
  std::string names;
  for (std::size_t i = 0; i < missing.size() && i < kNamed; ++i) names += (i ? ", " : "") + missing[i];
  if (missing.size() > kNamed) names += ", … (" + std::to_string(missing.size() - kNamed) + " more)";
  return "the listing of " + prefix + " names " + std::to_string(expected - missing.size()) + " of the " +
         std::to_string(expected) + " restore points this machine stored there (missing: " + names +
         "), so nothing is deleted on its word";
}

}  // namespace corvane
