/*
 * Fetches one manifest by key, parses it, opens its body when that is encrypted, and copies its
 * fields into a ManifestInfo. Identity fields that are missing fall back to the given backup set,
 * while the two times have no fallback and raise. The whole document goes along in the result, so
 * later steps can read the VMs and disks from it.
 */
#include "services/hyperv_restore/hyperv_restore_point.h"

#include "common/errors.h"
#include "services/keys/encryption_manifest_fields.h"

namespace corvane {

ManifestInfo loadHypervRestorePoint(BackupBackend& backend, const std::string& key, const BackupSet& set,
                                    AesGcmEncryptor* encryptor, std::optional<std::size_t> destinationIndex) {
  std::optional<Bytes> bytes = backend.get(key);
  if (!bytes) throw StateError("manifest " + key + " not found in backend");
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line tests together with the type.
  Json doc = Json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw FormatError("manifest " + key + " is not a JSON object");
  if (auto it = doc.find("manifest_body_encryption"); it != doc.end() && !it->is_null()) {
    // Replaces the document before a field is read, so the values below come from the opened body.
    // A null marker counts as not encrypted.
    doc = resolveManifestBody(doc, encryptor);
    if (!doc.is_object()) throw FormatError("manifest " + key + " has a body that is not a JSON object");
  }
  // A value of another type is treated like a missing one and gives the fallback.
  auto text = [&](const char* field, const std::string& fallback) {
    auto it = doc.find(field);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  auto time = [&](const char* field) {
    auto it = doc.find(field);
    if (it == doc.end() || !it->is_string()) throw FormatError(std::string(field) + " missing in " + key);
    std::optional<IsoTime> t = IsoTime::parse(it->get<std::string>());
    if (!t) throw FormatError(std::string(field) + " of " + key + " is not a time");
    return *t;
  };
  std::vector<std::string> includePaths;
  if (auto it = doc.find("include_paths"); it != doc.end() && it->is_array()) {
    for (const Json& p : *it) {
      // Entries that are not text are left out; the others keep their order.
      if (p.is_string()) includePaths.push_back(p.get<std::string>());
    }
  }
  std::optional<std::string> prefix;
  if (auto it = doc.find("storage_prefix"); it != doc.end() && it->is_string()) prefix = it->get<std::string>();
  // Braced initializers are evaluated in the order written, so the text() and time() calls read
  // `doc` before the last one moves it away. A field that reads `doc` must stay above `manifest`.
  ManifestInfo info{.key = key,
                    .type = text("type", "hyperv"),
                    .backupSetId = text("backup_set_id", set.id()),
                    .backupSetName = text("backup_set_name", set.name()),
                    .destinationId = text("destination_id", set.destinationId()),
                    .destination = "",
                    .backupSet = set,
                    .startedAt = time("started_at"),
                    .completedAt = time("completed_at"),
                    .files = {},
                    .includePaths = std::move(includePaths),
                    .storagePrefix = prefix,
                    .manifest = std::move(doc)};
  // When known, this index lets the restore pick the destination directly instead of matching it
  // by its stored id.
  info.destinationIndex = destinationIndex;
  return info;
}

}  // namespace corvane
