// Listing restore points and building their file trees (RealRestoreRunner).

#include <algorithm>
#include <deque>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <utility>

#include "common/base64.h"
#include "common/visible_text.h"
#include "hashing/content_hasher.h"
#include "runtime/debug_lines.h"
#include "services/database/local_db.h"
#include "services/catalog/point_identity.h"
#include "services/catalog/restore_point_order.h"
#include "services/housekeeping/point_writer_checks.h"
#include "services/housekeeping/store_keys.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/keys/manifest_key_names.h"
#include "services/restore/manifest_enumerator.h"
#include "services/restore/manifest_files_parse.h"
#include "services/restore/real_restore_runner.h"
#include "services/storage/destination_presence.h"

namespace corvane {

namespace {

void debugLine(const std::string& line) { writeDebugLine("[RESTORE-DEBUG] " + line); }

const char* boolText(bool value) { return value ? "true" : "false"; }

IsoTime requiredTime(const Json& manifest, const std::string& key) {
  const std::string text = readRequiredText(manifest, key);
  auto time = IsoTime::parse(text);
  if (!time) throw FormatError(key + " is not a date-time: " + text);
  return *time;
}

// `files`: the entries of "files" when the parse set them aside already;
// `deferred`: the parse left them unread.
ManifestInfo toManifestInfo(const ManifestRef& ref, Json manifest, std::optional<std::vector<ManifestFile>> preread,
                            bool deferred) {
  auto type = readOptionalText(manifest, "type");
  auto filesIt = manifest.find("files");
  if (filesIt != manifest.end() && !filesIt->is_null()) {
    if (!filesIt->is_array()) throw InvalidArgumentError("files", "expected a list");
    for (const auto& entry : *filesIt) {
      if (!entry.is_object()) throw InvalidArgumentError("files", "expected a list of maps");
    }
  }
  std::vector<std::string> includePaths;
  auto includeIt = manifest.find("include_paths");
  if (includeIt != manifest.end() && !includeIt->is_null()) {
    if (!includeIt->is_array()) throw InvalidArgumentError("include_paths", "expected a list");
    for (const auto& p : *includeIt) {
      if (!p.is_string()) throw InvalidArgumentError("include_paths", "expected a list of texts");
      includePaths.push_back(p.get<std::string>());
    }
  }
  const std::string setId = readRequiredText(manifest, "backup_set_id");
  const std::string setName = readRequiredText(manifest, "backup_set_name");
  auto destinationId = readOptionalText(manifest, "destination_id");
  IsoTime startedAt = requiredTime(manifest, "started_at");
  IsoTime completedAt = requiredTime(manifest, "completed_at");
  std::optional<std::string> storagePrefix;
  if (manifest.contains("storage_prefix")) storagePrefix = readOptionalText(manifest, "storage_prefix");
  // A file restore point's list is kept once, compact; the other types keep
  // theirs in the manifest (manifest_info.h).
  std::vector<ManifestFile> files;
  const bool fileList = isFileListType(type.value_or("file"));
  if (fileList && filesIt != manifest.end()) {
    files = preread ? std::move(*preread) : readManifestFiles(*filesIt);
    manifest.erase(filesIt);
  }
  return ManifestInfo{
      .key = ref.manifestStorageKey,
      .type = type.value_or("file"),
      .backupSetId = setId,
      .backupSetName = setName,
      .destinationId = destinationId.value_or(ref.set.destinationId()),
      .destination = ref.backend ? ref.backend->name() : "",
      .backupSet = ref.set,
      .startedAt = startedAt,
      .completedAt = completedAt,
      .files = std::move(files),
      .includePaths = std::move(includePaths),
      .storagePrefix = storagePrefix,
      .manifest = std::move(manifest),
      .destinationIndex = ref.destinationIndex,
      .fileListDeferred = fileList && deferred,
      .listedBytes = ref.bytesRead,
  };
}

constexpr const char* kLockedMessage =
    "Manifest body is encrypted but the local agent is not unlocked. Unlock encryption in Settings → "
    "Security and reload the manifest list.";

bool bodyEncrypted(const Json& manifest) {
  auto marker = manifest.find("manifest_body_encryption");
  return marker != manifest.end() && !marker->is_null();
}

// The key fields of a body-encrypted version-2 manifest, as stored in the
// clear beside its body; nothing for another manifest or when one is
// missing or malformed.
std::optional<Json> importFieldsOf(const Json& manifest) {
  if (!bodyEncrypted(manifest)) return std::nullopt;
  auto version = manifest.find("encryption_version");
  if (version == manifest.end() || !version->is_number_integer() || version->get<std::int64_t>() != 2) {
    return std::nullopt;
  }
  Json fields = Json::object();
  fields["encryption_version"] = *version;
  for (const char* field : {"kdf_params", "master_key_envelope"}) {
    auto it = manifest.find(field);
    if (it == manifest.end() || !it->is_object()) return std::nullopt;
    fields[field] = *it;
  }
  return fields;
}

// An encrypted manifest that names a key this machine holds but does not
// open under it.
class DamagedManifestError : public FormatError {
 public:
  using FormatError::FormatError;
};

// A manifest read under a point's key that is another point's (its set or
// its run is not the one the key names): the answer to another request.
class NotThePointError : public StateError {
 public:
  using StateError::StateError;
};

// An encrypted manifest of this machine's own setup (its key-derivation
// salt) whose data key this machine no longer holds: a rotation that
// finished without it forgot the key. Not a lock, and no import helps.
class EarlierKeyError : public StateError {
 public:
  using StateError::StateError;
};

// The same for a set of another device (a mirror) whose owner adopted this
// machine's key setup: its data key is the owner's, which the owner still
// holds (this machine may have rotated its own away since). Not a key this
// machine lost, and no import here helps.
class OtherDeviceKeyError : public StateError {
 public:
  using StateError::StateError;
};

// One listed manifest made a restore point: its body opened when encrypted
// (with the active key, else, during an open rotation, with the previous
// one), its file list set aside (or, with FileEntries::skip, left unread
// when it is compact). Raises StateError when the body is encrypted and
// there is no encryptor or the body was made under another key (another
// machine's: its import is offered), DamagedManifestError when it names a
// key this machine holds yet does not open with it, EarlierKeyError or (for
// another device's set) OtherDeviceKeyError when it is of
// this machine's setup under a data key not held here, and what parsing
// raises.
ManifestInfo openRestorePoint(const ManifestRef& ref, Json manifest, std::optional<ManifestWithFiles> parsed,
                              AesGcmEncryptor* encryptor, FileEntries entries, AesGcmEncryptor* previous = nullptr,
                              const HeldKeyNames& held = {}) {
  if (bodyEncrypted(manifest)) {
    if (!encryptor) throw StateError(kLockedMessage);
    const ManifestKeyNames names = manifestKeyNamesOf(manifest);
    try {
      try {
        parsed = openManifestBodySettingFilesAside(Json(manifest), *encryptor, entries);
      } catch (const std::exception&) {
        if (!previous) throw;
        parsed = openManifestBodySettingFilesAside(Json(manifest), *previous, entries);
      }
    } catch (const std::exception& e) {
      // Under a key this machine holds, a body that does not decrypt or
      // authenticate was altered: damage, not a lock.
      const UnopenedManifest cause = unopenedManifestCause(names, held);
      if (cause == UnopenedManifest::damaged) {
        throw DamagedManifestError("manifest " + ref.manifestStorageKey +
                                   " is damaged: its body does not decrypt or authenticate under the key it names (" +
                                   e.what() + ")");
      }
      if (cause == UnopenedManifest::earlierKey) {
        if (ref.set.ownedByAnotherDevice()) {
          throw OtherDeviceKeyError("restore point " + ref.manifestStorageKey +
                                    " is encrypted under another device's key: restore it on the device that owns "
                                    "its set");
        }
        throw EarlierKeyError("restore point " + ref.manifestStorageKey +
                              " is encrypted under an earlier key that this machine no longer has");
      }
      throw;
    }
    manifest = std::move(parsed->manifest);
  }
  if (std::optional<std::string> why = notThePointNamed(ref.manifestStorageKey, manifest)) {
    throw NotThePointError(notThePointText(ref.manifestStorageKey, *why));
  }
  // The restore reads the key fields beside the body (restore_decrypt_guard.h):
  // a point whose fields do not read (a field name altered on the store)
  // could be listed but never restored, so it is listed as damaged.
  try {
    readEncryptionState(manifest);
  } catch (const std::exception& e) {
    throw DamagedManifestError("manifest " + ref.manifestStorageKey + " is damaged: its encryption fields do not read (" +
                               e.what() + ")");
  }
  std::optional<std::vector<ManifestFile>> files;
  bool skipped = false;
  if (parsed && parsed->filesSetAside) {
    files = std::move(parsed->files);
    skipped = parsed->filesSkipped;
  }
  return toManifestInfo(ref, std::move(manifest), std::move(files), skipped);
}

// The keys a restore point may be under: the active one and, while a
// rotation is open, the previous one (the points not yet moved, or moved
// back by an abort), with the wrapped forms of both.
struct PointKeys {
  std::shared_ptr<AesGcmEncryptor> active;
  std::shared_ptr<AesGcmEncryptor> previous;
  HeldKeyNames names;
};

PointKeys pointKeysOf(const EncryptionKeyService& keyService) {
  PointKeys keys;
  keys.active = keyService.encryptor();
  if (std::optional<SecretBytes> key = keyService.previousDek()) keys.previous = createAesGcmEncryptor(key->span());
  keys.names = heldKeyNamesOf(keyService);
  return keys;
}


// The destinations read whole that list fewer of a set's points than this
// machine recorded storing there: said beside the list rather than passing
// for a shorter history. A record that cannot be read is logged and left out.
std::vector<UnreadableDestination> destinationsListingFewer(LocalDb& db, const std::vector<BackupSet>& sets,
                                                            const ListedPoints& listed,
                                                            const std::vector<UnreadableDestination>& unread) {
  std::vector<UnreadableDestination> out;
  DestinationPresence presence(db);
  for (const BackupSet& set : sets) {
    for (std::size_t d = 0; d < set.destinations().size(); ++d) {
      const bool notRead = std::any_of(unread.begin(), unread.end(), [&](const UnreadableDestination& u) {
        return u.setId == set.id() && u.destinationIndex == d;
      });
      if (notRead) continue;
      try {
        if (std::optional<std::string> reason = presence.listsFewer(set, d, listed)) {
          out.push_back({set.id(), set.name(), d, destinationLabel(set.destinations()[d].destination()), *reason,
                         presence.unlistedPoints(set, d, listed)});
        }
      } catch (const std::exception& e) {
        std::cerr << "RealRestoreRunner: the record of the points of set " << oneLineText(set.id())
                  << " not read: " << oneLineText(e.what()) << "\n";
      }
    }
  }
  return out;
}

// Whether the first bytes of a stored manifest say its body is encrypted
// (and so authenticated by its tag): the envelope names it before the body.
bool sealedBody(const Bytes& stored) {
  constexpr std::string_view kMarker = "\"manifest_body_encryption\":\"";
  const std::string_view text(reinterpret_cast<const char*>(stored.data()),
                              std::min<std::size_t>(stored.size(), 64 * 1024));
  return text.find(kMarker) != std::string_view::npos;
}

// None when `again` (the restore's whole read of the point's manifest)
// holds the bytes the listing read of it, else why not. A plain manifest
// has nothing that proves its bytes but a second read: when the listing
// read only its head, it is read whole once more and the two whole reads
// must agree. One byte changed on the way in a file list restores another
// file under the name.
std::optional<std::string> readsDifferently(BackupBackend& backend, const ManifestInfo& point, const Bytes& again) {
  if (!point.listedBytes) return std::nullopt;
  const ManifestBytesRead& first = *point.listedBytes;
  const auto length = static_cast<std::size_t>(first.length);
  const bool same = first.whole ? again.size() == length && toHex(sha256(again)) == first.sha256
                                : again.size() >= length && toHex(sha256(ByteSpan(again.data(), length))) == first.sha256;
  auto differ = [&](const std::string& which) {
    return "restore point " + point.key + " read differently twice in this restore (" + which +
           "): a read was changed on the way or answered for another request, so nothing is restored from it; run "
           "the restore again";
  };
  if (!same) return differ("the listing's read and the restore's");
  if (first.whole || sealedBody(again)) return std::nullopt;
  const ObjectRead third = backend.read(point.key);
  if (third.status != ObjectStatus::found) {
    return "restore point " + point.key + " could not be read again: " +
           (third.status == ObjectStatus::absent ? std::string("it is gone") : third.detail);
  }
  if (third.bytes != again) return differ("two whole reads of it");
  return std::nullopt;
}

// Marks the points of failed runs that only their marker tells (runs of
// older builds, or a run that failed after its manifest was stored). A
// listing of the markers that fails is logged: the points' own records
// still tell every failed run of this build.
void markFailedRuns(std::vector<ManifestInfo>& points,
                    const std::map<std::pair<std::string, std::size_t>, std::shared_ptr<BackupBackend>>& readFrom) {
  for (const auto& [where, backend] : readFrom) {
    if (!backend) continue;
    std::vector<ManifestInfo*> mine;
    for (ManifestInfo& p : points) {
      if (p.backupSet.id() == where.first && p.destinationIndex == where.second) mine.push_back(&p);
    }
    if (mine.empty()) continue;
    const std::string prefix = incompletePointMarkerKey(mine.front()->key);
    if (prefix.empty()) continue;
    const std::string folder = prefix.substr(0, prefix.rfind('/') + 1);
    KeyListing markers = backend->listGuarded(folder);
    if (!markers.complete) {
      std::cerr << "RealRestoreRunner: the marks of failed runs under " << oneLineText(folder) << " not listed: " << oneLineText(markers.detail)
                << "\n";
    }
    const std::set<std::string> marked(markers.keys.begin(), markers.keys.end());
    for (ManifestInfo* p : mine) p->markedIncomplete = marked.contains(incompletePointMarkerKey(p->key));
  }
}

// Marks the points of this machine's sets that another writer stored (a
// copy of this installation, or another installation under the set's id,
// point_writers.h): listed after the others and never taken as the newest,
// so the default restore never gives another machine's files for this
// machine's. A look that fails is logged and marks nothing.
void markForeignPoints(std::vector<ManifestInfo>& points,
                       const std::map<std::pair<std::string, std::size_t>, std::shared_ptr<BackupBackend>>& readFrom,
                       const std::string& userId) {
  std::optional<LocalDb> db;
  std::set<std::string> ours;
  for (const auto& [where, backend] : readFrom) {
    if (!backend) continue;
    std::vector<ManifestInfo*> mine;
    for (ManifestInfo& p : points) {
      if (p.backupSet.id() == where.first && p.destinationIndex == where.second) mine.push_back(&p);
    }
    if (mine.empty() || mine.front()->backupSet.ownedByAnotherDevice()) continue;
    const BackupSet& set = mine.front()->backupSet;
    try {
      if (!db) {
        db.emplace();
        ours = db->installations();
      }
      const std::optional<PointsWritten> journal = PointJournal(*db).read(set.id());
      const auto foreign = foreignPointsOn(*backend, set.storeUserIdOr(userId), set.id(), journal, ours);
      if (!foreign) continue;
      for (const ForeignPoint& f : *foreign) {
        for (ManifestInfo* p : mine) {
          if (DestinationPresence::pointName(p->key) == f.name) p->storedByAnotherWriter = foreignPointMark(f);
        }
      }
    } catch (const std::exception& e) {
      std::cerr << "RealRestoreRunner: who stored the points of set " << oneLineText(set.id())
                << " not looked at: " << oneLineText(e.what()) << "\n";
    }
  }
}

}  // namespace

void RealRestoreRunner::readFileList(ManifestInfo& restorePoint) const {
  if (!restorePoint.fileListDeferred) return;
  std::shared_ptr<BackupBackend> backend = sourceBackend(restorePoint, std::nullopt);
  ObjectRead read = backend->read(restorePoint.key);
  if (read.status != ObjectStatus::found) {
    const std::string detail = read.status == ObjectStatus::absent ? "it is gone" : read.detail;
    throw StateError("restore point " + restorePoint.key + " could not be read again: " + detail);
  }
  // Judged once the manifest is parsed: a point written again by another
  // run is told as such first.
  const std::optional<std::string> readTwiceDiffers = readsDifferently(*backend, restorePoint, read.bytes);
  const PointKeys held = pointKeysOf(keys());
  const ManifestRef ref{restorePoint.backupSet, backend, restorePoint.key, Json(),
                        restorePoint.destinationIndex.value_or(0)};
  auto readAgain = [&] {
    read = backend->read(restorePoint.key);
    if (read.status != ObjectStatus::found) {
      throw StateError("restore point " + restorePoint.key + " could not be read again: " + read.detail);
    }
  };
  std::optional<ManifestInfo> again;
  // The form the file backup writes, opened holding about one copy of it,
  // under each key the point may be under. A key that does not open it
  // leaves the stored bytes released, never altered: they are read again
  // for the next key.
  std::vector<AesGcmEncryptor*> tries{held.active.get()};
  if (held.previous) tries.push_back(held.previous.get());
  for (AesGcmEncryptor* encryptor : tries) {
    if (again) break;
    if (read.bytes.empty()) readAgain();
    std::optional<Bytes> key;
    if (encryptor) key = encryptor->keyBytes();
    std::optional<ManifestWithFiles> opened = openCompactManifest(std::move(read.bytes), key ? &*key : nullptr);
    if (key) secureZero(*key);
    if (opened) again = toManifestInfo(ref, std::move(opened->manifest), std::move(opened->files), false);
  }
  if (!again) {
    // Any other form, or one that opens under neither key: as the listing
    // reads it, from the stored bytes, with its errors.
    if (read.bytes.empty()) readAgain();
    ManifestWithFiles parsed = parseManifestSettingFilesAside(read.bytes);
    Bytes().swap(read.bytes);
    Json manifest = std::move(parsed.manifest);
    if (!manifest.is_object()) throw FormatError("manifest is not a JSON object");
    again = openRestorePoint(ref, std::move(manifest), std::move(parsed), held.active.get(), FileEntries::read,
                             held.previous.get(), held.names);
  }
  if (std::optional<std::string> why = notThePointNamed(restorePoint.key, again->manifest)) {
    throw StateError(notThePointText(restorePoint.key, *why));
  }
  // The same key written again by another run would be another restore
  // point; a head listed from an unchecked prefix that differs is refused
  // the same way.
  if (again->backupSetId != restorePoint.backupSetId || again->completedAt.time != restorePoint.completedAt.time ||
      again->startedAt.time != restorePoint.startedAt.time || again->type != restorePoint.type) {
    throw StateError("restore point " + restorePoint.key + " changed since it was listed");
  }
  if (readTwiceDiffers) throw StateError(*readTwiceDiffers);
  // Everything the restore reads of it now comes from the checked manifest
  // (and the listing's marks beside it).
  again->markedIncomplete = restorePoint.markedIncomplete;
  again->listedBytes = restorePoint.listedBytes;
  restorePoint = std::move(*again);
}

ManifestListResult RealRestoreRunner::listManifestsWithDiagnostics(FileEntries fileLists) {
  ManifestListResult result;
  EncryptionKeyService& keyService = keys();
  // During an open rotation the points not yet moved open with the previous key.
  const PointKeys held = pointKeysOf(keyService);
  const std::shared_ptr<AesGcmEncryptor> encryptor = held.active;
  const std::shared_ptr<AesGcmEncryptor> previous = held.previous;
  const HeldKeyNames& heldNames = held.names;
  // Each manifest is reduced to its ManifestInfo as soon as it is read, so
  // the listing holds few manifests' JSON at a time. Opening one (decrypting
  // its body, reading its files) is about half of a listing's time: up to
  // kOpeners open at once on threads of their own while the enumerator reads
  // the next ones. Each keeps its outcome and console lines, gathered in
  // listing order afterwards and printed after the count line.
  constexpr std::size_t kOpeners = 2;
  struct Opened {
    std::vector<std::string> lines;
    std::optional<ManifestInfo> info;
    bool locked = false;
    bool parseError = false;
    std::optional<Json> importFields;  // kept only when it turns out locked
    std::optional<std::string> damagedKey;
    std::optional<std::string> earlierKey;
    std::optional<std::string> otherDeviceKey;
    // The manifest read is another point's: the destination did not answer
    // for this one, which is not listed.
    std::optional<UnreadableDestination> notThePoint;
    std::int64_t runStart = 0;
  };
  std::deque<Opened> opened;  // stable addresses for the openers
  std::optional<ManifestWithFiles> setAside;  // what the parse took out of the manifest being visited
  std::deque<std::future<void>> inFlight;     // destroyed (so waited for) before `opened`
  auto open = [encryptor, previous, &heldNames, fileLists](
                  ManifestRef ref, std::optional<ManifestWithFiles> parsed, Opened& out) {
    try {
      Json manifest = std::move(ref.manifest);
      out.info = openRestorePoint(ref, std::move(manifest), std::move(parsed), encryptor.get(), fileLists,
                                  previous.get(), heldNames);
    } catch (const DamagedManifestError& e) {
      out.parseError = true;
      out.damagedKey = ref.manifestStorageKey;
      out.lines.push_back(std::string("  ") + e.what());
    } catch (const EarlierKeyError& e) {
      out.earlierKey = ref.manifestStorageKey;
      out.lines.push_back(std::string("  ") + e.what());
    } catch (const OtherDeviceKeyError& e) {
      out.otherDeviceKey = ref.manifestStorageKey;
      out.lines.push_back(std::string("  ") + e.what());
    } catch (const NotThePointError& e) {
      out.notThePoint = UnreadableDestination{ref.set.id(), ref.set.name(), ref.destinationIndex,
                                              ref.backend ? ref.backend->name() : std::string(), e.what()};
      out.lines.push_back(std::string("  ") + e.what());
    } catch (const StateError& e) {
      out.locked = true;
      out.lines.push_back("  StateError on " + ref.manifestStorageKey + ": " + e.what());
    } catch (const std::exception& e) {
      out.parseError = true;
      out.lines.push_back(std::string("  ") + typeid(e).name() + " on " + ref.manifestStorageKey + ": " + e.what());
    } catch (...) {
      out.parseError = true;
      out.lines.push_back("  unknown error on " + ref.manifestStorageKey);
    }
  };
  ListedPoints listedNames;
  // Each destination read, by set id and destination index: its failed
  // runs' markers are listed once the points are.
  std::map<std::pair<std::string, std::size_t>, std::shared_ptr<BackupBackend>> readFrom;
  auto visit = [&](ManifestRef&& ref) {
    listedNames[{ref.set.id(), ref.destinationIndex}].insert(DestinationPresence::pointName(ref.manifestStorageKey));
    readFrom.emplace(std::make_pair(ref.set.id(), ref.destinationIndex), ref.backend);
    std::optional<ManifestWithFiles> parsed = std::exchange(setAside, std::nullopt);
    auto marker = ref.manifest.find("manifest_body_encryption");
    const bool encrypted = marker != ref.manifest.end() && !marker->is_null();
    Opened& slot = opened.emplace_back();
    slot.lines.push_back("try unwrap key=" + ref.manifestStorageKey + " bodyEncMarker=" +
                         (encrypted ? marker->dump() : std::string("null")) +
                         " hasEncBody=" + boolText(ref.manifest.contains("encrypted_body")));
    if (encrypted) {
      slot.importFields = importFieldsOf(ref.manifest);
      if (slot.importFields) slot.runStart = runNumberOfManifestKey(ref.manifestStorageKey).value_or(0);
    }
    if (inFlight.size() >= kOpeners) {
      inFlight.front().wait();
      inFlight.pop_front();
    }
    inFlight.push_back(std::async(std::launch::async, open, std::move(ref), std::move(parsed), std::ref(slot)));
  };
  auto parse = [&](const Bytes& bytes) {
    ManifestWithFiles parsed = parseManifestSettingFilesAside(bytes, fileLists);
    Json manifest = std::move(parsed.manifest);
    setAside = std::move(parsed);
    return manifest;
  };
  // Listing heads only: each manifest's head from its first bytes, when
  // they hold it (manifest_files_parse.h), else the whole manifest as above.
  std::optional<Bytes> headKey;
  if (fileLists == FileEntries::skip && encryptor) headKey = encryptor->keyBytes();
  struct WipeKey {
    std::optional<Bytes>& key;
    ~WipeKey() {
      if (key) secureZero(*key);
    }
  } wipeKey{headKey};
  ManifestEnumeratorService::HeadParser head;
  if (fileLists == FileEntries::skip) {
    head = [&](const Bytes& prefix) -> std::optional<Json> {
      std::optional<ManifestWithFiles> parsed = readManifestHead(prefix, headKey ? &*headKey : nullptr);
      if (!parsed) return std::nullopt;
      Json manifest = std::move(parsed->manifest);
      setAside = std::move(*parsed);
      return manifest;
    };
  }
  try {
    LocalDb db;
    DestinationBackendFactory factory = [this](const DestinationConfig& d) { return backendOf(d); };
    ManifestEnumeratorService enumerator(db, factory, options_.audit);
    enumerator.setCacheEnabled(false);
    result.unreadableDestinations =
        enumerator.forEachManifest(userId_, sets_, visit, parse, head, options_.manifestHeadBytes,
                                   // A manifest that does not parse is counted, not hidden.
                                   [&](const std::string& key) {
                                     ++result.parseErrorCount;
                                     noteSkippedPoint(listedNames, sets_, key);
                                   });
    result.shortDestinations = destinationsListingFewer(db, sets_, listedNames, result.unreadableDestinations);
  } catch (const std::exception& e) {
    std::cerr << "RealRestoreRunner: enumeration failed: " << oneLineText(e.what()) << "\n";
    ManifestListResult failed;
    failed.unreadableDestinations.push_back({"", "", 0, "every destination", e.what()});
    return failed;
  }
  for (auto& f : inFlight) f.wait();
  debugLine("enumerated " + std::to_string(opened.size()) + " manifest ref(s) isUnlocked=" +
            boolText(keyService.isUnlocked()) + " encryptorNonNull=" + boolText(encryptor != nullptr));
  std::vector<ManifestInfo> listed;
  std::int64_t importRunStart = -1;
  for (Opened& one : opened) {
    for (const auto& line : one.lines) debugLine(line);
    if (one.locked) ++result.lockedCount;
    if (one.locked && one.importFields && one.runStart > importRunStart) {
      importRunStart = one.runStart;
      result.lockedImportFields = std::move(one.importFields);
    }
    if (one.parseError) ++result.parseErrorCount;
    if (one.damagedKey) result.damagedManifests.push_back(*one.damagedKey);
    if (one.earlierKey) result.earlierKeyManifests.push_back(*one.earlierKey);
    if (one.otherDeviceKey) result.otherDeviceKeyManifests.push_back(*one.otherDeviceKey);
    if (one.notThePoint) result.unreadableDestinations.push_back(std::move(*one.notThePoint));
    if (one.info) listed.push_back(std::move(*one.info));
  }

  markFailedRuns(listed, readFrom);
  markForeignPoints(listed, readFrom, userId_);
  sortNewestFirst(listed, std::chrono::system_clock::now());
  for (auto& info : listed) {
    result.destinationIndexes.push_back(*info.destinationIndex);
    result.manifests.push_back(std::move(info));
  }
  return result;
}

std::vector<ManifestInfo> RealRestoreRunner::listManifests(FileEntries fileLists) {
  return listManifestsWithDiagnostics(fileLists).manifests;
}

FileTreeNode RealRestoreRunner::buildTree(const ManifestInfo& restorePoint) {
  return buildFileTree(restorePoint.files);
}

}  // namespace corvane
