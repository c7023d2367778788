/*
 * Compares the set id and run number parsed out of a manifest's key with those recorded inside the
 * manifest, and words the first mismatch found. The set is compared before the run, and a field
 * the manifest does not carry is passed over instead of being reported. notThePointText wraps that
 * reason into the full message.
 */
#include "services/catalog/point_identity.h"

#include "services/catalog/restore_point_order.h"

namespace corvane {

namespace {

// The set id a manifest key names: the segment after "sets/" in
// ".../sets/<setId>/manifests/<n>.json"; none for any other key.
std::optional<std::string> setIdOfKey(std::string_view key) {
  constexpr std::string_view kManifests = "/manifests/";
  // The last occurrence counts, so an earlier "/manifests/" in the prefix does not shift the
  // parse.
  const std::size_t manifests = key.rfind(kManifests);
  if (manifests == std::string_view::npos) return std::nullopt;
  const std::string_view before = key.substr(0, manifests);
  const std::size_t slash = before.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view sets = before.substr(0, slash);
  // Only a whole segment passes: "users/u/sets" does, "users/u/mysets" does not.
  if (!(sets == "sets" || sets.ends_with("/sets"))) return std::nullopt;
  return std::string(before.substr(slash + 1));
}

}  // namespace

std::optional<std::string> notThePointNamed(std::string_view key, const Json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  const std::optional<std::int64_t> number = runNumberOfManifestKey(key);
  const std::optional<std::string> setId = setIdOfKey(key);
  if (!number || !setId) return std::nullopt;
  // A null id counts as absent, like a missing one.
  if (auto it = manifest.find("backup_set_id"); it != manifest.end() && !it->is_null()) {
    if (!it->is_string()) return std::string("its backup_set_id is not a text");
    if (it->get_ref<const std::string&>() != *setId) {
      return "it is the manifest of set '" + it->get<std::string>() + "', not of '" + *setId + "'";
    }
  }
  auto run = manifest.find(kRunNumberField);
  if (run == manifest.end()) return std::nullopt;
  if (!run->is_number_integer()) return std::string("its run_number is not a number");
  const std::int64_t recorded = run->get<std::int64_t>();
  // With 5000 recorded, keys 5000 to 6000 pass; 6001 is too far, and 4999 fails because a run only
  // moves forward.
  if (*number >= recorded && *number - recorded <= kRunNumberMoves) return std::nullopt;
  return "it is the manifest of run " + std::to_string(recorded) + ", not of run " + std::to_string(*number);
}

std::string notThePointText(std::string_view key, const std::string& why) {
  return "restore point " + std::string(key) + " was answered with another point's manifest (" + why + ")";
}

}  // namespace corvane
