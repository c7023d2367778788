#pragma once
// The index of the newest file manifest of a set on one destination: the
// files of the previous run by relative path, which decides each file's
// status (new, modified, unchanged) and which files were deleted since.
//
// The newest manifest is the last ".json" key under the set's manifests
// prefix in text order (the names are equal-length epoch milliseconds). An
// encrypted manifest is read through its envelope with the run's encryptor.
// Every failure (listing, reading, decrypting, parsing) is logged as "load
// previous manifest failed: <error>" and gives an empty index, so every file
// is then new and none is deleted.
//
// Besides the index, the load says whether the newest manifest is encrypted,
// whether it could be read or not: a run that holds no data key must not
// write a plaintext backup on top of an encrypted one.
//
// Blocking; runs on the caller's thread. Memory: one entry per file of the
// previous manifest.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "encryption/aes_gcm_encryptor.h"
#include "runtime/run_log.h"
#include "services/storage/backup_backend.h"

namespace corvane {

struct PreviousFile {
  std::string relativePath;
  std::string hash;
  std::int64_t size = 0;
  SystemTime modifiedAt{};
  std::string modifiedAtText;  // as the manifest wrote it
};

class PreviousManifestIndex {
 public:
  // A later entry with the same relative path replaces the earlier one in
  // its place.
  void add(PreviousFile file);
  const PreviousFile* find(const std::string& relativePath) const;
  // In the manifest's order.
  const std::vector<PreviousFile>& files() const { return files_; }
  bool empty() const { return files_.empty(); }

 private:
  std::vector<PreviousFile> files_;
  std::unordered_map<std::string, std::size_t> byPath_;
};

struct PreviousManifest {
  PreviousManifestIndex index;
  std::optional<std::string> key;  // the newest manifest's key, when there is one
  bool encrypted = false;          // it carries encryption fields or an encrypted body
};

// "users/<userId>/sets/<setId>/manifests/".
std::string manifestsPrefixFor(const std::string& userId, const std::string& setId);

PreviousManifest loadPreviousManifest(BackupBackend& backend, const std::string& manifestsPrefix,
                                      AesGcmEncryptor* encryptor, RunLogger& log);

}  // namespace corvane
