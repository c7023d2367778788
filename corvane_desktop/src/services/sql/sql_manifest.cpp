/*
 * Builds a run's "sql" manifest as JSON and reads earlier manifests back into a history of backups
 * by database. Building leaves out optional fields that have no value. Reading sorts the set's
 * manifest keys and takes each manifest through fetch, parse, decryption and a type check before
 * collecting its LSNs. A failed listing ends the read with an exception, while a failure inside
 * one manifest is counted and the loop goes on.
 */
#include "services/sql/sql_manifest.h"

#include <algorithm>

#include "services/catalog/point_identity.h"
#include "services/housekeeping/store_keys.h"
#include "services/keys/encryption_manifest_fields.h"

namespace corvane {

using Json = nlohmann::ordered_json;

// ordered_json keeps insertion order, so the order of the assignments here is the order of the
// keys in the stored text.
Json buildSqlManifest(const SqlManifestHeader& h, const std::vector<SqlManifestDatabase>& dbs) {
  Json databases = Json::array();
  for (const SqlManifestDatabase& d : dbs) {
    Json e;
    e["name"] = d.name;
    e["backup_type"] = d.backupType;
    e["size_bytes"] = d.sizeBytes;
    e["chunk_hashes"] = d.chunkHashes;
    e["chunk_count"] = static_cast<std::int64_t>(d.chunkHashes.size());
    if (d.lsns) {
      // A reader that holds JSON numbers as doubles is exact only up to 2^53; as strings, larger
      // LSNs keep every digit.
      e["first_lsn"] = std::to_string(d.lsns->firstLsn);
      e["last_lsn"] = std::to_string(d.lsns->lastLsn);
      e["checkpoint_lsn"] = std::to_string(d.lsns->checkpointLsn);
      e["database_backup_lsn"] = std::to_string(d.lsns->databaseBackupLsn);
      if (d.lsns->differentialBaseLsn) e["differential_base_lsn"] = std::to_string(*d.lsns->differentialBaseLsn);
      // The fork GUIDs are written only as a pair and the fork point only beside them, so one
      // empty GUID leaves out all three.
      if (!d.lsns->firstForkGuid.empty() && !d.lsns->lastForkGuid.empty()) {
        e["first_recovery_fork_guid"] = d.lsns->firstForkGuid;
        e["last_recovery_fork_guid"] = d.lsns->lastForkGuid;
        if (d.lsns->forkPointLsn) e["fork_point_lsn"] = std::to_string(*d.lsns->forkPointLsn);
      }
    }
    if (!d.finishDate.empty()) e["backup_finish_date"] = d.finishDate;
    if (d.timeZone) e["time_zone"] = *d.timeZone;
    databases.push_back(std::move(e));
  }
  Json m;
  m["version"] = 1;
  m["type"] = "sql";
  m["backup_set_id"] = h.backupSetId;
  m["backup_set_name"] = h.backupSetName;
  m["user_id"] = h.userId;
  m["started_at"] = h.startedAt;
  m["completed_at"] = h.completedAt;
  if (h.runNumber) m[kRunNumberField] = *h.runNumber;
  m["destination_id"] = h.destinationId;
  m["storage_prefix"] = "users/" + h.userId + "/sets/" + h.backupSetId + "/sql/chunks";
  m["instance"] = Json{{"name", h.instanceName}, {"connection_target", h.connectionTarget}, {"auth_mode", h.authMode}};
  if (h.run) writeRunCompleteness(m, *h.run);
  m["databases"] = std::move(databases);
  m["files"] = Json::array();
  return m;
}

SqlStoredHistory readSqlHistory(BackupBackend& backend, const std::string& userId, const std::string& setId,
                                AesGcmEncryptor* encryptor, RunLogger& log,
                                const std::function<bool(const std::string&)>& isStored) {
  SqlStoredHistory history;
  std::vector<std::string> keys;
  // A listing that failed is no history: read as "no backups there" it would
  // base the run's differential and log backups on nothing.
  try {
    for (std::string& k : backend.listWhole(manifestsPrefix(userId, setId))) {
      // Other objects under the prefix are dropped here, so none of them can be taken for the
      // newest manifest.
      if (runStartOfKey(k, ".json")) keys.push_back(std::move(k));
    }
  } catch (const std::exception& e) {
    log.error(std::string("manifest listing failed: ") + e.what());
    throw;
  }
  // The last key in text order counts as the newest manifest.
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    const bool newest = key == keys.back();
    try {
      std::optional<Bytes> raw = backend.get(key);
      if (!raw) throw std::runtime_error("missing");
      Json manifest = Json::parse(raw->begin(), raw->end());
      const bool encrypted = manifest.contains("manifest_body_encryption") || manifest.contains("encryption_version");
      // Recorded before decryption and the type check, so these facts are known even when the body
      // cannot be opened. If the fetch or the parse fails they stay unset; an older manifest does
      // not take the newest one's place.
      if (newest) {
        history.newestKey = key;
        history.newestEncrypted = encrypted;
        history.newestKeyNames = manifestKeyNamesOf(manifest);
      }
      if (manifest.contains("manifest_body_encryption")) {
        if (!encryptor) throw std::runtime_error("encrypted and no data key is held");
        manifest = resolveManifestBody(manifest, encryptor);
      }
      // A manifest of another type is skipped without being counted as unreadable.
      if (manifest.value("type", "") != "sql" || !manifest.contains("databases") || !manifest["databases"].is_array()) {
        continue;
      }
      for (const Json& entry : manifest["databases"]) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
        if (std::optional<SqlBackupLsns> lsns = lsnsOfManifestEntry(entry)) {
          if (isStored) {
            for (const Json& id : entry.value("chunk_hashes", Json::array())) {
              if (!id.is_string() || !isStored(id.get<std::string>())) {
                // One denied chunk settles it, so the loop stops there. The backup stays in the
                // history with its mark instead of being dropped.
                lsns->damaged = true;
                log.info("stored backup damaged key=" + key + " db=" + entry["name"].get<std::string>() +
                         " type=" + lsns->backupType + ": chunk " + id.dump() + " is recorded damaged or gone");
                break;
              }
            }
          }
          // Manifests are walked in key order, so each database's list runs from the lowest key to
          // the highest.
          history.byDatabase[entry["name"].get<std::string>()].push_back(*lsns);
        }
      }
    } catch (const std::exception& e) {
      ++history.unreadable;
      log.info("previous manifest not read key=" + key + ": " + e.what());
    }
  }
  return history;
}

}  // namespace corvane
