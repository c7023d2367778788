#pragma once
// The index of the newest file manifest of a set on one destination: the
// files of the previous run by relative path, which decides each file's
// status (new, modified, unchanged) and which files were deleted since.
//
// The newest manifest is the newest restore point's under the set's
// manifests prefix (restore_point_order.h); ".json" names that are no run
// numbers are passed over. An encrypted manifest is read through its
// envelope with the run's encryptor. A listing that fails (refused, cut
// short) raises StateError "<destination> did not answer the listing of this
// set's backups (<why>), ..." (unansweredText): the run cannot tell what the
// set holds. Every
// other failure (reading, decrypting, parsing) is logged as "load previous
// manifest failed: <error>" and gives an empty index, so every file is then
// new and none is deleted.
//
// Besides the index, the load says whether the newest manifest is encrypted,
// whether it could be read or not: a run that holds no data key must not
// write a plaintext backup on top of an encrypted one. Of an encrypted one
// it keeps the key names beside the body, so that a run whose key does not
// open it can tell an earlier key of this machine's from damage.
//
// A manifest in the file backup's own compact form, on a destination that
// tells an object's size, is read a few MiB at a time (ranged reads, the
// body decoded and decrypted as it arrives, its entries read on several
// threads) and its files count only once the body's tag has verified: a
// load then holds the index and a few pieces, never the stored bytes whole.
// Any other manifest is read whole as a stream of JSON events straight into
// the index, never as a document tree; that load holds the stored bytes
// once (an encrypted body is decoded and decrypted over them, and read only
// once its tag has verified). Both give the same index, errors and log
// lines for the same manifest.
//
// Blocking; runs on the caller's thread (the runner's: beside the folder
// scan, its log lines kept until the scan is over).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encryption/aes_gcm_encryptor.h"
#include "runtime/run_log.h"
#include "services/backup/previous_manifest_index.h"
#include "services/keys/manifest_key_names.h"
#include "services/storage/backup_backend.h"

namespace corvane {

struct PreviousManifest {
  PreviousManifestIndex index;
  std::optional<std::string> key;  // the newest manifest's key, when there is one
  bool encrypted = false;          // it carries encryption fields or an encrypted body
  // The key names stored beside an encrypted body, which tell a body that
  // did not open under the run's key apart (manifest_key_names.h).
  ManifestKeyNames keyNames;
};

// "users/<userId>/sets/<setId>/manifests/".
std::string manifestsPrefixFor(const std::string& userId, const std::string& setId);

// The run log lines of a load, kept so that a load that runs beside the
// folder scan writes them after the scan's own lines, as a load after the
// scan would. Filled by one thread, written by one thread afterwards.
class PreviousManifestLog {
 public:
  void backend(std::string operation, std::string key, std::int64_t durationMs, RunLogBackendDetails details = {});
  void error(std::string message);
  // Whether the load failed (it logged an error).
  bool failed() const;
  void writeTo(RunLogger& log) const;
  // Each line without its duration ("get <key> size=N", "get <key> error=...",
  // "error: ..."), to tell whether two loads logged the same.
  std::vector<std::string> withoutDurations() const;

 private:
  struct Line {
    bool isError = false;
    std::string operationOrMessage;
    std::string key;
    std::int64_t durationMs = 0;
    RunLogBackendDetails details;
  };
  std::vector<Line> lines_;
};

// How a manifest in the backup's own form is read a piece at a time.
struct ManifestStreamOptions {
  std::size_t pieceBytes = 1u << 20;  // stored bytes per ranged read
  std::size_t threads = 0;            // threads reading entries; 0: the machine's cores, at most 4
};

PreviousManifest loadPreviousManifest(BackupBackend& backend, const std::string& manifestsPrefix,
                                      AesGcmEncryptor* encryptor, PreviousManifestLog& log,
                                      const ManifestStreamOptions& streamOptions = {});
// The same, its lines written to `log` as soon as the load ends.
PreviousManifest loadPreviousManifest(BackupBackend& backend, const std::string& manifestsPrefix,
                                      AesGcmEncryptor* encryptor, RunLogger& log);

}  // namespace corvane
