#include "services/backup/previous_manifest.h"

#include <algorithm>
#include <chrono>

#include "common/errors.h"
#include "services/keys/encryption_manifest_fields.h"

namespace corvane {

namespace {

std::int64_t msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

bool hasNonNull(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

const Json& member(const Json& object, const char* key, const char* what) {
  const auto it = object.find(key);
  if (it == object.end()) throw FormatError(std::string("manifest file entry has no ") + what);
  return *it;
}

PreviousFile previousFileOf(const Json& entry) {
  if (!entry.is_object()) throw FormatError("manifest file entry is not an object");
  PreviousFile file;
  file.relativePath = member(entry, "relative_path", "relative_path").get<std::string>();
  file.hash = member(entry, "hash", "hash").get<std::string>();
  const Json& size = member(entry, "size", "size");
  if (!size.is_number()) throw FormatError("manifest file entry size is not a number");
  file.size = size.is_number_float() ? static_cast<std::int64_t>(size.get<double>()) : size.get<std::int64_t>();
  file.modifiedAtText = member(entry, "modified_at", "modified_at").get<std::string>();
  if (!parseIsoString(file.modifiedAtText, file.modifiedAt)) {
    throw FormatError("manifest file entry modified_at is not a time: " + file.modifiedAtText);
  }
  return file;
}

}  // namespace

void PreviousManifestIndex::add(PreviousFile file) {
  const auto it = byPath_.find(file.relativePath);
  if (it != byPath_.end()) {
    files_[it->second] = std::move(file);
    return;
  }
  byPath_.emplace(file.relativePath, files_.size());
  files_.push_back(std::move(file));
}

const PreviousFile* PreviousManifestIndex::find(const std::string& relativePath) const {
  const auto it = byPath_.find(relativePath);
  return it == byPath_.end() ? nullptr : &files_[it->second];
}

std::string manifestsPrefixFor(const std::string& userId, const std::string& setId) {
  return "users/" + userId + "/sets/" + setId + "/manifests/";
}

PreviousManifest loadPreviousManifest(BackupBackend& backend, const std::string& manifestsPrefix,
                                      AesGcmEncryptor* encryptor, RunLogger& log) {
  PreviousManifest out;
  try {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> keys = backend.list(manifestsPrefix);
    log.backend("list", manifestsPrefix, msSince(t0));
    keys.erase(std::remove_if(keys.begin(), keys.end(),
                              [](const std::string& k) { return k.size() < 5 || k.compare(k.size() - 5, 5, ".json") != 0; }),
               keys.end());
    if (keys.empty()) return out;
    std::sort(keys.begin(), keys.end());
    out.key = keys.back();

    t0 = std::chrono::steady_clock::now();
    std::optional<Bytes> bytes;
    try {
      bytes = backend.get(*out.key);
    } catch (const std::exception& e) {
      log.backend("get", *out.key, msSince(t0), {.error = std::string(e.what())});
      throw;
    }
    if (!bytes) {
      log.backend("get", *out.key, msSince(t0), {.error = std::string("returned null")});
      return out;
    }
    log.backend("get", *out.key, msSince(t0), {.sizeBytes = static_cast<std::int64_t>(bytes->size())});

    Json manifest = Json::parse(bytes->begin(), bytes->end());
    if (!manifest.is_object()) throw FormatError("manifest is not a JSON object");
    out.encrypted = hasNonNull(manifest, "manifest_body_encryption") || hasNonNull(manifest, "encryption_version");
    if (hasNonNull(manifest, "manifest_body_encryption")) {
      if (!encryptor) throw StateError("manifest " + *out.key + " is encrypted and no data key is unlocked");
      manifest = resolveManifestBody(manifest, encryptor);
    }
    const auto files = manifest.find("files");
    if (files != manifest.end() && !files->is_null()) {
      if (!files->is_array()) throw FormatError("manifest files is not a list");
      for (const Json& entry : *files) out.index.add(previousFileOf(entry));
    }
  } catch (const std::exception& e) {
    log.error(std::string("load previous manifest failed: ") + e.what());
    out.index = PreviousManifestIndex();
  }
  return out;
}

}  // namespace corvane
