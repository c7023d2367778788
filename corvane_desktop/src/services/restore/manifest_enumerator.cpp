/*
 * Walks the backup sets, each set's destinations and each destination's manifest keys, and hands
 * every manifest it can read to a visitor. A destination that cannot be listed or a manifest that
 * cannot be read is noted and passed over, so one failure does not end the walk.
 * enumerateAllManifests gathers the visits into a list and may answer from a cache guarded by the
 * mutex; enumerateForRotation reshapes that list.
 */
#include "services/restore/manifest_enumerator.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "hashing/content_hasher.h"
#include "runtime/debug_lines.h"
#include "services/database/local_db.h"
#include "services/keys/encryption_audit_service.h"
#include "services/storage/destination_presence.h"

namespace corvane {

namespace {

// Hash and size cover just the bytes given: for a head of 4096 bytes of a longer manifest they
// describe those 4096, and whole is false to say so.
ManifestBytesRead bytesReadOf(const Bytes& bytes, bool whole) {
  return {toHex(sha256(bytes)), static_cast<std::int64_t>(bytes.size()), whole};
}

// Why the folder of a folder destination holds nothing to list, by its real
// cause: absent, a file in its place or in the place of a folder on its way,
// or a folder that cannot be looked at; none when it is a folder.
std::optional<std::string> destinationFolderProblem(const std::string& folder) {
  namespace fs = std::filesystem;
  const std::string named = "the destination folder " + folder;
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  if (!ec && fs::is_directory(status)) return std::nullopt;
  if (!ec && fs::exists(status)) return named + " is not a folder";
  // These two codes mean absent, the second when a file stands in the middle of the path; any
  // other error means the folder could not be looked at.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return named + " cannot be read: " + ec.message();
  }
  // Absent: is a file standing where one of the folders on its way should be?
  for (fs::path up = fs::path(folder).parent_path(); !up.empty(); up = up.parent_path()) {
    std::error_code upEc;
    const fs::file_status upStatus = fs::status(up, upEc);
    // The nearest ancestor that exists settles it: for /mnt/usb/backups with a plain file at
    // /mnt/usb, the answer names /mnt/usb; if /mnt/usb is a folder, the destination is simply
    // missing.
    if (!upEc && fs::exists(upStatus)) {
      if (!fs::is_directory(upStatus)) return named + " cannot be there: " + up.string() + " is not a folder";
      break;
    }
    // The root is its own parent, so without this the climb might not end.
    if (up == up.parent_path()) break;
  }
  return named + " is missing";
}

constexpr const char* kComponent = "ManifestEnumerator: ";

// On the debug trail: the command line keeps these out of the terminal.
void logLine(const std::string& line) { writeDebugLine(std::string(kComponent) + line); }

bool endsWithJson(const std::string& key) {
  // The size test must come first: for a key of 4 characters, size() - 5 would wrap round to a
  // huge position and compare would throw.
  return key.size() >= 5 && key.compare(key.size() - 5, 5, ".json") == 0;
}

// An exception_ptr can only be looked into by throwing it again; a null one gives an empty text.
std::string describe(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
  return "";
}

}  // namespace

// The database is declared first because the service keeps a reference to it and must be destroyed
// before it. The lambda asks for the installed factory at each use, so one installed after the
// first call still takes effect.
ManifestEnumeratorService& ManifestEnumeratorService::instance() {
  static LocalDb db;
  static ManifestEnumeratorService service(
      db, [](const DestinationConfig& d) { return installedDestinationBackendFactory()(d); },
      &EncryptionAuditService::instance());
  return service;
}

ManifestEnumeratorService::ManifestEnumeratorService(LocalDb& db, DestinationBackendFactory factory,
                                                     EncryptionAuditService* audit, Options options)
    : db_(db), factory_(std::move(factory)), audit_(audit), options_(std::move(options)) {}

ManifestEnumeratorService::ManifestEnumeratorService(LocalDb& db, DestinationBackendFactory factory,
                                                     EncryptionAuditService* audit)
    : ManifestEnumeratorService(db, std::move(factory), audit, Options{}) {}

// Switching off leaves the stored list in place: switched on again within its lifetime, it can be
// served once more if the fingerprint matches.
void ManifestEnumeratorService::setCacheEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  options_.cacheEnabled = enabled;
}

bool ManifestEnumeratorService::cacheEnabled() const {
  std::lock_guard lock(mu_);
  return options_.cacheEnabled;
}

// Sorted by id, so the same sets in another order give the same text. User u1 with set s1, two
// destinations and store user u7 gives "u=u1|s1#2@u7".
std::string ManifestEnumeratorService::fingerprint(const std::string& userId, const std::vector<BackupSet>& sets) {
  std::vector<const BackupSet*> sorted;
  for (const auto& s : sets) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(), [](const BackupSet* a, const BackupSet* b) { return a->id() < b->id(); });
  std::string text = "u=" + userId;
  for (const BackupSet* s : sorted) {
    text += "|" + s->id() + "#" + std::to_string(s->destinations().size());
    if (s->storeUserId()) text += "@" + *s->storeUserId();
  }
  return text;
}

std::vector<ManifestRef> ManifestEnumeratorService::enumerateAllManifests(
    const std::string& userId, const std::optional<std::vector<BackupSet>>& givenSets) {
  const std::vector<BackupSet> sets = givenSets ? *givenSets : db_.getBackupSets();
  const std::string print = fingerprint(userId, sets);
  {
    // The lock is held for the lookup and again for the store, not during the walk, so slow
    // destinations do not block other callers. Two callers that both miss each walk, and the later
    // store wins. A list exactly cacheLifetime old is already stale.
    std::lock_guard lock(mu_);
    if (options_.cacheEnabled && cached_ && cachedFingerprint_ == print &&
        options_.clock() - cachedAt_ < options_.cacheLifetime) {
      return *cached_;
    }
  }

  std::vector<ManifestRef> refs;
  // The list of unreadable destinations is not passed on here; a caller that needs it calls
  // forEachManifest itself.
  forEachManifest(userId, sets, [&refs](ManifestRef&& ref) { refs.push_back(std::move(ref)); });

  std::lock_guard lock(mu_);
  if (options_.cacheEnabled) {
    cached_ = refs;
    cachedAt_ = options_.clock();
    cachedFingerprint_ = print;
  }
  return refs;
}

// The visitor is called outside the try blocks, so an exception from it ends the whole walk,
// before the audit record is written. Each manifest is moved to the visitor and not kept here.
std::vector<UnreadableDestination> ManifestEnumeratorService::forEachManifest(
    const std::string& userId, const std::vector<BackupSet>& sets, const std::function<void(ManifestRef&&)>& visit,
    const ManifestParser& parse, const HeadParser& head, std::int64_t headBytes, const SkippedManifest& onSkipped) {
  std::vector<std::string> unreachable;
  std::vector<UnreadableDestination> unreadable;
  for (const auto& set : sets) {
    // Each set's points lie where it stored them, whoever is signed in now.
    const std::string& setUser = set.storeUserIdOr(userId);
    const std::string prefix = "users/" + setUser + "/sets/" + set.id() + "/manifests/";
    for (std::size_t d = 0; d < set.destinations().size(); ++d) {
      const DestinationConfig& destination = set.destinations()[d];
      const std::string destinationId = destinationStoredId(destination.destination());
      std::shared_ptr<BackupBackend> backend;
      KeyListing listing;
      try {
        backend = factory_(destination);
        if (!backend) throw StateError("no backend for destination");
        // A folder destination that is gone, or an empty mount point where
        // this machine stored the set's points (destination_presence.h),
        // holds no restore points to list; it is not one that holds none.
        if (destination.localPath() && !destination.localPath()->empty()) {
          // Judged by its normal form, as this machine's records of it are.
          const std::string folder = std::filesystem::path(*destination.localPath()).lexically_normal().string();
          if (auto problem = destinationFolderProblem(folder)) throw StateError(*problem);
        }
        listing = backend->listChecked(prefix);
        // An incomplete listing is refused whole, even if it brought some keys: visiting just
        // those would make the other restore points look as if they did not exist.
        if (!listing.complete) {
          throw StateError(listing.detail.empty() ? describe(listing.error) : listing.detail);
        }
        // One manifest key proves the destination is there, so the further presence check is made
        // only when the listing has none.
        if (std::none_of(listing.keys.begin(), listing.keys.end(), endsWithJson)) {
          const std::optional<bool> holds = DestinationPresence::holdsSetObjects(set, *backend, setUser);
          if (std::optional<std::string> absent = DestinationPresence(db_).problem(set, destination, holds)) {
            throw DestinationAbsentError(*absent);
          }
        }
      } catch (const std::exception& e) {
        logLine("destination " + destinationId + " on set " + set.id() + " unreachable: " + e.what());
        unreachable.push_back(set.id() + ":" + destinationId);
        // The backend is still null when the factory failed, and the stored id then stands in for
        // its name.
        unreadable.push_back({set.id(), set.name(), d, backend ? backend->name() : destinationId, e.what()});
        continue;
      }
      for (const auto& key : listing.keys) {
        if (!endsWithJson(key)) continue;
        std::optional<ManifestRef> parsed;
        // Anything short of a JSON object from the head, be it a failed read, no value or an
        // exception, falls through to the whole read below, so the head can save work but not lose
        // a manifest.
        if (head && headBytes > 0) {
          try {
            ObjectRead prefix = backend->readRange(key, 0, headBytes);
            if (prefix.status == ObjectStatus::found) {
              std::optional<Json> manifest = head(prefix.bytes);
              if (manifest && manifest->is_object()) {
                parsed = ManifestRef{set, backend, key, std::move(*manifest), d, bytesReadOf(prefix.bytes, false)};
              }
            }
          } catch (const std::exception& e) {
            logLine("head of manifest " + key + " not read, reading it whole: " + e.what());
          }
          if (parsed) {
            visit(std::move(*parsed));
            continue;
          }
        }
        try {
          ObjectRead read = backend->read(key);
          if (read.status == ObjectStatus::absent) continue;  // vanished since the listing
          if (read.status == ObjectStatus::failed) {
            // Not a damaged manifest: the destination did not answer for it.
            const std::string detail = read.detail.empty() ? describe(read.error) : read.detail;
            logLine("manifest " + key + " unreadable: " + detail);
            // Goes into the returned list but not into unreachable, so the audit does not count
            // it. Three such manifests on one destination add three entries.
            unreadable.push_back({set.id(), set.name(), d, backend->name(), "reading " + key + " failed: " + detail});
            continue;
          }
          Json manifest = parse ? parse(read.bytes) : Json::parse(read.bytes.begin(), read.bytes.end());
          if (!manifest.is_object()) throw FormatError("manifest is not a JSON object");
          parsed = ManifestRef{set, backend, key, std::move(manifest), d, bytesReadOf(read.bytes, true)};
        } catch (const std::exception& e) {
          // Also reached when the read itself throws. The key goes to onSkipped, not to the
          // unreadable list, and the remaining keys are still tried.
          logLine("skip manifest " + key + ": " + e.what());
          if (onSkipped) onSkipped(key);
          continue;
        }
        visit(std::move(*parsed));
      }
    }
  }

  // One record covers the whole walk, and a failure to write it is only logged, so the caller
  // still gets its result.
  if (!unreachable.empty() && audit_) {
    try {
      Json metadata = {{"event_subtype", "enumeration_partial"}, {"unreachable", unreachable}};
      audit_->record("Manifest enumeration partial: " + std::to_string(unreachable.size()) +
                         " destination(s) unreachable",
                     EncryptionAuditOutcome::failure, EncryptionAuditEventType::rotationProgress, metadata);
    } catch (const std::exception& e) {
      logLine(std::string("audit record failed: ") + e.what());
    }
  }
  return unreadable;
}

std::vector<DekRotationManifestEntry> ManifestEnumeratorService::enumerateForRotation(const std::string& userId) {
  std::vector<DekRotationManifestEntry> entries;
  // The list is this call's own copy, so moving out of its entries leaves the cached one intact.
  for (auto& ref : enumerateAllManifests(userId)) {
    entries.push_back(DekRotationManifestEntry{std::move(ref.set), std::move(ref.backend),
                                               std::move(ref.manifestStorageKey), std::move(ref.manifest)});
  }
  return entries;
}

}  // namespace corvane
