#pragma once
// ManifestEnumeratorService lists every manifest of an account's backup sets
// on every destination of each set, fetches and parses each one, and hands
// back the list with, for each manifest, its set, the backend of the
// destination it was read from and its key. Manifests come back as stored:
// an encrypted one keeps its envelope.
//
// It is tolerant: a destination that cannot be built or listed is skipped,
// logged ("ManifestEnumerator: destination <id> on set <setId> unreachable:
// ...") and reported in one encryption audit event; a manifest that cannot
// be read or parsed is skipped and logged. A listing that fails part-way
// counts as unreachable rather than passing for a shorter list.
//
// Results are grouped by set (in the order given), then by destination (in
// the set's order), then in listing order. A 60-second cache keyed by the
// user and each set's destination count spares repeated calls; the
// restore-point listing switches it off.
//
// Threads: blocking; any thread. The cache is guarded; two overlapping calls
// both enumerate and the later one leaves its result. Cost: every manifest of
// every destination fetched and parsed on each call that misses the cache.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/time_format.h"
#include "models/backup_set.h"
#include "services/catalog/manifest_info.h"
#include "services/restore/destination_backends.h"
#include "services/storage/backup_backend.h"

namespace corvane {

class LocalDb;
class EncryptionAuditService;

struct ManifestRef {
  BackupSet set;
  std::shared_ptr<BackupBackend> backend;
  std::string manifestStorageKey;
  Json manifest;
  // Which destination of the set (index into set.destinations()) the
  // manifest was read from: the same run key exists on every destination.
  std::size_t destinationIndex = 0;
  // What forEachManifest read of its bytes (a head, or the whole object).
  std::optional<ManifestBytesRead> bytesRead = std::nullopt;
};

// A destination whose manifests could not all be read: it could not be
// built, its listing failed, or a manifest it listed could not be fetched.
struct UnreadableDestination {
  std::string setId;
  std::string setName;
  std::size_t destinationIndex = 0;  // into the set's destinations
  std::string label;                 // the backend's name, else the stored kind id
  std::string detail;                // why
  // Of a destination that lists fewer points than this machine stored
  // there: the manifest file names ("<n>.json") it lacks.
  std::vector<std::string> missingPoints = {};
};

// What data-key rotation consumes: the same four values.
struct DekRotationManifestEntry {
  BackupSet set;
  std::shared_ptr<BackupBackend> backend;
  std::string manifestStorageKey;
  Json manifest;
};

class ManifestEnumeratorService {
 public:
  struct Options {
    std::chrono::milliseconds cacheLifetime = std::chrono::seconds(60);
    bool cacheEnabled = true;
    std::function<SystemTime()> clock = [] { return std::chrono::system_clock::now(); };
  };

  // The shared instance: its own LocalDb, the installed destination factory,
  // the process's audit service, the cache on.
  static ManifestEnumeratorService& instance();

  // `audit` may be null (no audit event is recorded).
  ManifestEnumeratorService(LocalDb& db, DestinationBackendFactory factory, EncryptionAuditService* audit,
                            Options options);
  ManifestEnumeratorService(LocalDb& db, DestinationBackendFactory factory, EncryptionAuditService* audit);

  void setCacheEnabled(bool enabled);
  bool cacheEnabled() const;

  // `sets` absent: every set of the local database. Raises only when loading
  // the sets from the database raises.
  std::vector<ManifestRef> enumerateAllManifests(const std::string& userId,
                                                 const std::optional<std::vector<BackupSet>>& sets = std::nullopt);
  std::vector<DekRotationManifestEntry> enumerateForRotation(const std::string& userId);

  // Turns one manifest's bytes into its map; what it raises skips the
  // manifest as a parse error does.
  using ManifestParser = std::function<Json(const Bytes& bytes)>;
  // Enumerates as enumerateAllManifests does (same order, skips, log lines
  // and audit event) but hands each manifest to `visit` as soon as it is
  // read, holding no other one: a caller that keeps only a digest of each
  // needs memory for one manifest at a time. The cache is neither read nor
  // filled. `parse` (null: the plain JSON parse) may set parts of the
  // manifest aside for the caller: `visit` is called right after `parse`
  // succeeded, with that same manifest. What `visit` raises passes on.
  // Returns the destinations that could not be read completely, so that a
  // caller can tell "no manifests" from "could not look".
  //
  // With `head` given, each manifest is first read only as far as its first
  // `headBytes` bytes, and `head` makes its map from them; when the object
  // is shorter, that read fails, or `head` gives nothing, the manifest is
  // read and parsed whole as above.
  // `onSkipped`, when given, hears of every manifest skipped because its
  // bytes did not read or parse (a damaged manifest), with its key.
  using HeadParser = std::function<std::optional<Json>(const Bytes& prefix)>;
  using SkippedManifest = std::function<void(const std::string& key)>;
  std::vector<UnreadableDestination> forEachManifest(const std::string& userId, const std::vector<BackupSet>& sets,
                                                     const std::function<void(ManifestRef&&)>& visit,
                                                     const ManifestParser& parse = nullptr,
                                                     const HeadParser& head = nullptr, std::int64_t headBytes = 0,
                                                     const SkippedManifest& onSkipped = nullptr);

  // "u=<userId>|<setId>#<destinations>[@<store user>]|..." over the sets
  // sorted by id. `userId` is what a set without its own store user
  // (BackupSet::storeUserId) is listed under.
  static std::string fingerprint(const std::string& userId, const std::vector<BackupSet>& sets);

 private:
  LocalDb& db_;
  DestinationBackendFactory factory_;
  EncryptionAuditService* audit_;
  Options options_;
  mutable std::mutex mu_;
  std::optional<std::vector<ManifestRef>> cached_;
  SystemTime cachedAt_{};
  std::string cachedFingerprint_;
};

}  // namespace corvane
