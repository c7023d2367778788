/*
 * Finds the newest manifest of a set by listing its keys, fetches that one object and streams it
 * through a SAX handler that tracks nesting depth to tell whether the body is encrypted. Only when
 * it is are the same bytes gone through again for the key names. A listing or fetch that fails
 * raises, while an empty set, a vanished object or malformed JSON returns normally with the
 * encrypted flag still false.
 */
#include "services/housekeeping/newest_manifest.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "common/time_format.h"
#include "runtime/run_log.h"
#include "services/catalog/restore_point_order.h"
#include "services/housekeeping/backup_run_start.h"
#include "services/storage/backup_backend.h"

namespace corvane {

namespace {

// Notes, of the outermost object only, whether an encryption key holds a
// value other than null; everything else is passed over.
class TopLevelMarkers : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool encrypted = false;

  bool null() override { return value(false); }
  bool boolean(bool) override { return value(true); }
  bool number_integer(number_integer_t) override { return value(true); }
  bool number_unsigned(number_unsigned_t) override { return value(true); }
  bool number_float(number_float_t, const string_t&) override { return value(true); }
  bool string(string_t&) override { return value(true); }
  bool binary(binary_t&) override { return value(true); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& k) override {
    // Only keys at depth 1 are remembered, so in {"a":{"encryption_version":1}} the inner key is
    // ignored and its value, met at depth 2, sets nothing.
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value(bool notNull) {
    if (depth_ == 1 && notNull && (key_ == "manifest_body_encryption" || key_ == "encryption_version")) {
      encrypted = true;
    }
    return true;
  }
  bool open() {
    // Must run before the depth goes up: an object or list that is the value of a top-level key is
    // itself a non-null value at depth 1, and one level deeper it would be missed.
    value(true);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  std::string key_;
};

}  // namespace

NewestManifest newestManifestState(BackupBackend& backend, const std::string& userId, const std::string& setId,
                                   RunLogger& log) {
  const std::string prefix = "users/" + userId + "/sets/" + setId + "/manifests/";
  NewestManifest out;
  auto t0 = std::chrono::steady_clock::now();
  KeyListing listing = backend.listGuarded(prefix);
  // A partial listing cannot be used, since the newest key might be among those it left out.
  if (!listing.complete) {
    log.backend("list", prefix, millisecondsSince(t0), {.error = listing.detail});
    throw StateError(unansweredText(backend.name(), "the listing of this set's backups", listing.detail));
  }
  log.backend("list", prefix, millisecondsSince(t0));
  std::vector<std::string> keys = std::move(listing.keys);
  // Names that are not run numbers are no restore points.
  std::erase_if(keys, [](const std::string& k) { return !runNumberOfManifestKey(k); });
  if (keys.empty()) return out;
  out.key = newestManifestKey(keys, epochMillis(std::chrono::system_clock::now()));

  t0 = std::chrono::steady_clock::now();
  std::optional<Bytes> bytes;
  try {
    bytes = backend.get(*out.key);
  } catch (const std::exception& e) {
    log.backend("get", *out.key, millisecondsSince(t0), {.error = std::string(e.what())});
    throw;
  }
  // The key stays set in the result although its object is gone, so a caller can tell this from a
  // set without manifests.
  if (!bytes) {
    log.backend("get", *out.key, millisecondsSince(t0), {.error = std::string("returned null")});
    return out;
  }
  log.backend("get", *out.key, millisecondsSince(t0), {.sizeBytes = static_cast<std::int64_t>(bytes->size())});
  TopLevelMarkers markers;
  // The markers are read only after a complete parse; one met ahead of the malformed spot does not
  // count.
  if (!nlohmann::json::sax_parse(bytes->begin(), bytes->end(), &markers)) {
    log.info("newest manifest " + *out.key + " is not JSON; taken as not encrypted");
    return out;
  }
  out.encrypted = markers.encrypted;
  if (out.encrypted) {
    out.keyNames = manifestKeyNamesOf(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  return out;
}

}  // namespace corvane
