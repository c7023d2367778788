/*
 * Carries out directives addressed to this device and turns each into a completed, failed or acked
 * result. A batch runs in order with failures kept apart; each directive's envelope is validated
 * and then dispatched by type. Pausing and resuming change backup sets through the injected list
 * and save callbacks, while restore requests go to one of three snapshot restores. Those share a
 * shape: require the device key, fetch and check the snapshot's description, and only then write
 * files or a vector index, decrypting with the ring of current and earlier keys.
 */
#include "services/ai_assets/directive_processor.h"

#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "common/errors.h"
#include "common/visible_text.h"
#include "services/ai_assets/ai_asset_vault_restorer.h"
#include "services/ai_assets/ai_connection_service.h"
#include "services/ai_assets/restore_root.h"
#include "services/ai_assets/vault_transfer.h"
#include "services/database/local_db.h"
#include "services/notifications/notifications_service.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Gives null alike for a non-object, an absent key and a JSON null, so callers can treat all three
// as not given. The pointer leads into `object`, which must outlive it.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A value of another type reads as absent, so a numeric id counts as missing instead of raising a
// JSON type error.
std::optional<std::string> textMember(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A destination of three spaces counts as not given, just like an empty or absent one.
bool blank(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(" \t\r\n") == std::string::npos;
}

DirectiveResult completed(const std::string& id, Json result) { return {id, "completed", std::move(result), std::nullopt}; }
DirectiveResult failed(const std::string& id, const std::string& message) { return {id, "failed", std::nullopt, message}; }

// An absent or null list gives no ids, but a value that is not a list, or an item that is not
// text, throws. A damaged manifest therefore cannot pass for a file without chunks.
std::vector<std::string> chunkIdsOf(const Json& entry, const char* key) {
  std::vector<std::string> ids;
  const Json* list = member(entry, key);
  if (!list) return ids;
  if (!list->is_array()) throw FormatError(std::string("\"") + key + "\" is not a list");
  for (const Json& h : *list) {
    if (!h.is_string()) throw FormatError(std::string("\"") + key + "\" holds a value that is not text");
    ids.push_back(h.get<std::string>());
  }
  return ids;
}

const char* kNoKey = "Device key not available. The agent is not fully authenticated.";

}  // namespace

Json DirectiveResult::toJson() const {
  Json out = {{"directive_id", directiveId}, {"status", status}};
  if (result) out["result"] = *result;
  if (errorMessage) out["error_message"] = *errorMessage;
  return out;
}

DirectiveProcessor::DirectiveProcessor(LocalDb& db, BackupApiClient& api, std::optional<Bytes> deviceKey,
                                       ListSets listSets, SaveSet saveSet, DirectiveProcessorOptions options)
    : db_(db),
      api_(api),
      deviceKey_(std::move(deviceKey)),
      listSets_(std::move(listSets)),
      saveSet_(std::move(saveSet)),
      options_(std::move(options)) {
  // The restores dereference the transport without a check, so it is filled in here when the
  // caller left it out.
  if (!options_.transport) options_.transport = defaultHttpTransport();
}

// Pause ends and generated index names both take their time from here, so an injected clock fixes
// both.
SystemTime DirectiveProcessor::now() const {
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

// Returns one result for each directive, in input order; a value that is not an array gives none.
std::vector<DirectiveResult> DirectiveProcessor::processAll(const Json& directives) {
  std::vector<DirectiveResult> results;
  if (!directives.is_array()) return results;
  for (const Json& directive : directives) {
    // Read outside the try because the failure result needs an id too. A directive that is not an
    // object, or has no text id, is reported as "unknown".
    const std::string id = textMember(directive, "id").value_or("unknown");
    try {
      results.push_back(process(directive));
    } catch (const std::exception& e) {
      std::cerr << "DirectiveProcessor: " << oneLineText(id) << " failed: " << oneLineText(e.what()) << std::endl;
      results.push_back(failed(id, e.what()));
    }
  }
  return results;
}

// Structural faults throw and become failures in processAll; an unknown type is returned as a
// failure directly.
DirectiveResult DirectiveProcessor::process(const Json& directive) {
  if (!directive.is_object()) throw FormatError("A directive is not a JSON object");
  const auto id = textMember(directive, "id");
  if (!id) throw FormatError("A directive has no text \"id\"");
  const auto type = textMember(directive, "directive_type");
  if (!type) throw FormatError("Directive " + *id + " has no text \"directive_type\"");
  const Json* payloadValue = member(directive, "payload");
  // Handlers can look members up without a null check. A payload of a type other than object is
  // passed on as it is, and member() then finds nothing in it.
  const Json payload = payloadValue ? *payloadValue : Json::object();
  if (*type == "pause_device_backups") return pauseDeviceBackups(*id, payload);
  if (*type == "resume_device_backups") return resumeDeviceBackups(*id);
  if (*type == "enqueue_restore_job") return enqueueRestoreJob(*id, payload);
  if (*type == "cancel_restore_job") return completed(*id, {{"note", "no-op in v1"}});
  return failed(*id, "Unknown directive type: " + *type);
}

DirectiveResult DirectiveProcessor::pauseDeviceBackups(const std::string& id, const Json& payload) {
  std::int64_t hours = 1;
  if (const Json* d = member(payload, "duration_hours")) {
    if (!d->is_number()) return failed(id, "duration_hours must be in [1, 168]");
    const double value = d->get<double>();
    // The upper bound is an exclusive 169 because the fraction is cut off afterwards: 168.9 gives
    // 168 hours and 169 is refused, while 0.9 is refused before truncation could make it 0. NaN
    // would pass both comparisons, so it needs the finite check before the cast.
    if (!std::isfinite(value) || value < 1 || value >= 169) return failed(id, "duration_hours must be in [1, 168]");
    hours = static_cast<std::int64_t>(std::trunc(value));
  }
  const SystemTime until = now() + std::chrono::hours(hours);
  Json names = Json::array();
  for (const BackupSet& set : listSets_()) {
    // Sets that are already off get no pause end, which is what resuming looks for, so this pause
    // does not mark them to be switched on later.
    if (!set.enabled()) continue;
    saveSet_(set.copyWith({.enabled = false, .pausedUntil = IsoTime::inUtc(until)}));
    names.push_back(set.name());
  }
  // Echoed back unchanged, whatever its JSON type.
  const Json* reason = member(payload, "reason");
  return completed(id, {{"paused_set_count", names.size()},
                        {"paused_sets", names},
                        {"resumes_at", utcIsoString(until)},
                        {"reason", reason ? *reason : Json(nullptr)}});
}

DirectiveResult DirectiveProcessor::resumeDeviceBackups(const std::string& id) {
  Json names = Json::array();
  for (const BackupSet& set : listSets_()) {
    // A disabled set without a pause end was not switched off by a pause and stays disabled.
    if (!set.pausedUntil()) continue;
    // Both fields change together: with the end time left in place, the next resume would pick the
    // same set again.
    saveSet_(set.copyWith({.enabled = true, .clearPausedUntil = true}));
    names.push_back(set.name());
  }
  return completed(id, {{"resumed_set_count", names.size()}, {"resumed_sets", names}});
}

DirectiveResult DirectiveProcessor::enqueueRestoreJob(const std::string& id, const Json& payload) {
  const auto type = textMember(payload, "snapshot_type");
  const auto snapshotId = textMember(payload, "snapshot_id");
  if (!type || !snapshotId) return failed(id, "snapshot_type and snapshot_id required");
  // An exception from a restore becomes a failed result here, ahead of the catch in processAll. A
  // type other than these three falls through to the intent record below.
  try {
    if (*type == "ai_vector_db") return restoreAiVectorDb(id, *snapshotId, payload);
    if (*type == "file") return restoreFileSnapshot(id, *snapshotId, payload);
    if (*type == "ai_model") return restoreAiModel(id, *snapshotId, payload);
  } catch (const std::exception& e) {
    return failed(id, e.what());
  }
  std::cerr << "DirectiveProcessor: enqueue_restore_job for type=" << oneLineText(*type)
            << " received — execution not yet wired. Ack + persist intent." << std::endl;
  try {
    // The key carries the directive id, and the value is three fields joined by '|'. Type t,
    // snapshot s7 and destination out give "t|s7|out"; without a destination the last field is
    // empty, "t|s7|".
    db_.saveSetting("pending_restore_intent_" + id,
                    *type + "|" + *snapshotId + "|" + textMember(payload, "destination").value_or(""));
  } catch (const std::exception& e) {
    std::cerr << "DirectiveProcessor: could not keep the restore intent of " << oneLineText(id) << ": "
              << oneLineText(e.what()) << std::endl;
  }
  return {id, "acked",
          Json{{"note", "Restore execution for " + *type +
                            " ships in a follow-up. Intent persisted locally so the agent can pick it up once the "
                            "restore path is wired."}},
          std::nullopt};
}

// Shows through the injected service when there is one, else through the shared instance. Only a
// count of exactly 1 drops the plural: "1 model file", but "0 model files".
void DirectiveProcessor::notifyRestored(const std::string& what, std::int64_t files, const std::string& folder) {
  NotificationsService& n = options_.notifications ? *options_.notifications : NotificationsService::instance();
  n.show("Restore complete", "Restored " + std::to_string(files) + " " + what + " file" + (files == 1 ? "" : "s") +
                                 " requested from your account into " + folder);
}

// Resolves the restore root, checks the manifest, then creates the folder and writes the files in
// manifest order. An exception midway is reported as a failure by enqueueRestoreJob; this method
// does not itself remove files finished before it.
DirectiveResult DirectiveProcessor::restoreFileSnapshot(const std::string& id, const std::string& snapshotId,
                                                        const Json& payload) {
  if (!deviceKey_) return failed(id, kNoKey);
  const auto destination = textMember(payload, "destination");
  if (blank(destination)) {
    return failed(id, "destination folder is required for file restores. The agent refuses to restore over original "
                      "paths to avoid clobbering live files unintentionally.");
  }
  const fs::path root = directiveRestoreRoot(db_);
  Json manifest = api_.fileSnapshotRestoreManifest(snapshotId);
  const Json* files = member(manifest, "files");
  if (!files || !files->is_array() || files->empty()) return failed(id, "Snapshot " + snapshotId + " has no files");
  const auto missing = chunkIdsOf(manifest, "missing_chunks");
  if (!missing.empty()) {
    return failed(id, std::to_string(missing.size()) +
                          " chunks are missing from the vault — restore would be incomplete. First missing: " +
                          missing.front());
  }
  std::map<std::string, std::string> urls;
  if (const Json* u = member(manifest, "chunk_urls"); u && u->is_object()) {
    // A link that is not text is dropped, so its chunk later looks the same as one that has no
    // link.
    for (const auto& item : u->items())
      if (item.value().is_string()) urls[item.key()] = item.value().get<std::string>();
  }
  // Every path is checked before the folder is made, so a snapshot with a
  // path that names no file writes nothing at all.
  for (const Json& f : *files) {
    const auto path = textMember(f, "path");
    if (!path) throw FormatError("A file entry of snapshot " + snapshotId + " has no text \"path\"");
    // The restore loop skips entries without chunks, so their path is never used and need not name
    // a file. Reading the ids here also makes a malformed list throw before anything is created.
    if (!chunkIdsOf(f, "chunk_hashes").empty() && cleanRelativePath(*path).empty()) {
      throw StateError("The file path \"" + *path + "\" names no file");
    }
  }
  const fs::path folder = createDirectiveFolder(root, *destination);
  auto encryptor = DeviceKeyRing::load(db_, *deviceKey_).encryptor();
  std::int64_t restored = 0, bytes = 0;
  for (const Json& f : *files) {
    const auto ids = chunkIdsOf(f, "chunk_hashes");
    // An entry without chunks creates no file and is not counted as restored.
    if (ids.empty()) continue;
    // The path can be dereferenced untested because the loop above threw for any entry without
    // one.
    const fs::path target = prepareRestoredFile(folder, *textMember(f, "path"));
    bytes += restoreChunksToFile(
        *options_.transport, *encryptor, ids,
        [&](const std::string& c) -> std::optional<std::string> {
          auto it = urls.find(c);
          return it == urls.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        target.string(), false, nullptr, true);
    ++restored;
  }
  notifyRestored("backed-up", restored, folder.string());
  return completed(id, {{"snapshot_type", "file"},
                        {"source_job_id", snapshotId},
                        {"destination", folder.string()},
                        {"files_restored", restored},
                        {"bytes_written", bytes},
                        {"chunks_downloaded", urls.size()}});
}

// Follows the file restore, but the file list comes from the snapshot's own metadata and the chunk
// links are requested separately once the ids of all files are gathered. The folder is created
// only when each chunk has a link.
DirectiveResult DirectiveProcessor::restoreAiModel(const std::string& id, const std::string& snapshotId,
                                                   const Json& payload) {
  if (!deviceKey_) return failed(id, kNoKey);
  const auto destination = textMember(payload, "destination");
  if (blank(destination)) return failed(id, "destination directory is required for ai_model restores.");
  const fs::path root = directiveRestoreRoot(db_);
  Json detail = api_.aiAssetSnapshotDetail(snapshotId);
  const Json* snapshot = member(detail, "snapshot");
  if (!snapshot || !snapshot->is_object()) return failed(id, "Snapshot " + snapshotId + " not found");
  const Json* metaValue = member(*snapshot, "metadata");
  // Metadata of another type is taken as empty and so ends in the missing-manifest failure below.
  const Json metadata = metaValue && metaValue->is_object() ? *metaValue : Json::object();
  const Json* files = member(metadata, "files");
  if (!files || !files->is_array() || files->empty()) {
    return failed(id, "Snapshot has no files manifest in metadata. Expected metadata.files = [{relative_path, "
                      "chunk_hashes, size_bytes}, …].");
  }
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (const Json& f : *files) {
    const auto path = textMember(f, "relative_path");
    if (!path) throw FormatError("A file of snapshot " + snapshotId + " has no text \"relative_path\"");
    // Unlike in the file restore, the path must name a file even for an entry without chunks,
    // since the write loop prepares a target for every entry.
    if (cleanRelativePath(*path).empty()) throw StateError("The file path \"" + *path + "\" names no file");
    // Files can share chunks, so each id is requested once, in the order first seen: lists [a, b]
    // and [b, c] give [a, b, c].
    for (const auto& c : chunkIdsOf(f, "chunk_hashes"))
      if (seen.insert(c).second) unique.push_back(c);
  }
  // Refuses a manifest made up entirely of files without chunks. With at least one chunk present,
  // such files still go through the write loop and are counted.
  if (unique.empty()) return failed(id, "Manifest references zero chunks");
  std::map<std::string, std::string> urls;
  std::vector<std::string> missing;
  forEachVaultChunkUrl(api_, unique, [&](const std::string& hash, std::optional<std::string> url) {
    if (url) urls[hash] = std::move(*url);
  });
  // Comparing afterwards, not inside the callback, counts a hash as missing whether it came back
  // without a link or was never reported. The one named in the message is the first in manifest
  // order.
  for (const auto& c : unique)
    if (!urls.count(c)) missing.push_back(c);
  if (!missing.empty()) {
    return failed(id, std::to_string(missing.size()) + " chunks missing from vault. First: " + missing.front());
  }
  const fs::path folder = createDirectiveFolder(root, *destination);
  auto encryptor = DeviceKeyRing::load(db_, *deviceKey_).encryptor();
  std::int64_t restored = 0, bytes = 0;
  for (const Json& f : *files) {
    const fs::path target = prepareRestoredFile(folder, *textMember(f, "relative_path"));
    // The file's own id list is passed, repeats and order included, because the content is its
    // chunks in sequence; `unique` serves only to collect links.
    bytes += restoreChunksToFile(
        *options_.transport, *encryptor, chunkIdsOf(f, "chunk_hashes"),
        [&](const std::string& c) -> std::optional<std::string> {
          auto it = urls.find(c);
          return it == urls.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        target.string(), false, nullptr, true);
    ++restored;
  }
  notifyRestored("model", restored, folder.string());
  const Json* modelRoot = member(metadata, "model_root");
  return completed(id, {{"snapshot_type", "ai_model"},
                        {"source_snapshot_id", snapshotId},
                        {"destination", folder.string()},
                        {"files_restored", restored},
                        {"bytes_written", bytes},
                        {"unique_chunks_downloaded", urls.size()},
                        {"model_root_original", modelRoot ? *modelRoot : Json(nullptr)}});
}

// Works in two hops: the vault chunks are assembled into a local file, which the connection
// service then loads into an index at the provider. The connection is chosen and its credential
// fetched first, so a directive without a usable connection ends before the restorer runs.
DirectiveResult DirectiveProcessor::restoreAiVectorDb(const std::string& id, const std::string& snapshotId,
                                                      const Json& payload) {
  if (!deviceKey_) {
    return failed(id, "Device key not available. The agent is not fully authenticated; user must re-login in the GUI.");
  }
  Json detail = api_.aiAssetSnapshotDetail(snapshotId);
  const Json* asset = member(detail, "asset");
  if (!asset || !asset->is_object()) return failed(id, "Snapshot " + snapshotId + " has no associated asset");
  const auto provider = textMember(*asset, "provider");
  const auto assetId = textMember(*asset, "id");
  if (!provider || !assetId) return failed(id, "Asset missing provider/id");

  Json list = api_.aiConnectionList();
  const Json* connections = member(list, "connections");
  const Json all = connections && connections->is_array() ? *connections : Json::array();
  // An absent status counts as active, the same default that StoredAiConnection::fromJson applies.
  auto statusOf = [](const Json& c) { return textMember(c, "status").value_or("active"); };
  // Points into `all`, a local copy that lasts until the method returns, so it stays valid after
  // the search.
  const Json* chosen = nullptr;
  const auto wanted = textMember(payload, "connection_id");
  // A connection named by id is either used or refused; one that is inactive or of another
  // provider does not fall back to a different connection. A blank id counts as not given and
  // leads to the automatic choice.
  if (!blank(wanted)) {
    for (const Json& c : all)
      if (textMember(c, "id") == wanted) chosen = &c;
    if (!chosen) return failed(id, "connection_id " + *wanted + " not found among the user's AI connections.");
    const std::string its = textMember(*chosen, "provider").value_or("");
    if (its != *provider) {
      return failed(id, "connection_id " + *wanted + " is for provider " + its + " but the snapshot is from " + *provider +
                            ". Refusing to cross-restore.");
    }
    if (statusOf(*chosen) != "active") return failed(id, "connection_id " + *wanted + " is not active.");
  } else {
    // The first active connection in the order of the reply wins, with the provider compared as
    // exact text.
    for (const Json& c : all) {
      if (textMember(c, "provider") == provider && statusOf(c) == "active") {
        chosen = &c;
        break;
      }
    }
    if (!chosen) {
      return failed(id, "No active " + *provider +
                            " connection found. Reconnect in the customer portal → AI Assets → Connections.");
    }
  }
  // The list entry serves only for the choice; the encrypted credential is read from the record
  // fetched here.
  Json got = api_.aiConnectionGet(textMember(*chosen, "id").value_or(""));
  const Json* record = member(got, "connection");
  if (!record || !record->is_object()) throw FormatError("connection_get reply has no \"connection\" object");
  const auto credential = textMember(*record, "encrypted_credential");
  if (!credential) throw FormatError("The connection has no text \"encrypted_credential\"");
  const StoredAiConnection connection = StoredAiConnection::fromJson(*record);

  std::string target;
  // An explicit destination is used as given. Otherwise the name comes from the asset's metadata,
  // then from the asset's own name, and last from the fixed fallback.
  if (auto dest = textMember(payload, "destination"); !blank(dest)) {
    target = *dest;
  } else {
    std::string indexName = "restored-index";
    const Json* meta = member(*asset, "metadata");
    if (auto n = meta ? textMember(*meta, "index_name") : std::nullopt) {
      indexName = *n;
    } else if (auto name = textMember(*asset, "name")) {
      // Keeps what follows the last separator: in "Prod / docs" it is found at 4, so the name
      // starts at 7 and is "docs". A name without the separator is taken whole.
      const auto cut = name->rfind(" / ");
      indexName = cut == std::string::npos ? *name : name->substr(cut + 3);
    }
    // The time in milliseconds sets the target apart from the source index and from restores made
    // at other moments, as in "docs-restored-1700000000000".
    target = indexName + "-restored-" + std::to_string(epochMillis(now()));
  }

  // One ring serves both the service, which opens the stored credential, and the restorer, which
  // opens the chunks, as the two may be under different keys.
  const DeviceKeyRing keys = DeviceKeyRing::load(db_, *deviceKey_);
  AiConnectionService service(api_, keys,
                              options_.adapterOptions ? *options_.adapterOptions : pineconeAdapterOptions(db_));
  const std::string folder = makePrivateTempFolder("cv_directive_");
  // All work after the folder exists happens inside this try, so an exception from any step still
  // leads to its removal.
  try {
    VaultSealBook seals(db_);
    AiAssetVaultRestorer restorer(api_, keys, options_.transport, &seals);
    auto restored = restorer.restore(*assetId, folder + "/restored.jsonl", snapshotId);
    VectorDbSnapshot snapshot;
    // The local file is wrapped as a snapshot because restoreSnapshot takes one. It refers to the
    // file by path, so the folder must stay until that call has returned.
    snapshot.versionLabel = "directive-" + id;
    snapshot.bytesTransferred = restored.bytesTransferred;
    snapshot.localPath = restored.outputPath;
    snapshot.metadata = {{"source", "agent_directive"}};
    service.restoreSnapshot(connection, target, *credential, snapshot);
    removePrivateTempFolder(folder);
    return completed(id, {{"snapshot_type", "ai_vector_db"},
                          {"source_snapshot_id", snapshotId},
                          {"source_asset_id", *assetId},
                          {"provider", *provider},
                          {"destination_index", target},
                          {"chunk_count", restored.chunkCount},
                          {"bytes_transferred", restored.bytesTransferred},
                          {"integrity_verified", restored.integrityVerified},
                          {"note", nullptr}});
  } catch (...) {
    // The restored file holds the vectors in clear.
    removePrivateTempFolder(folder);
    // Passed on after the cleanup so that enqueueRestoreJob can report the original message.
    throw;
  }
}

}  // namespace corvane
