/*
 * Tells which points of a set other installations stored, by matching the manifest keys against
 * writer markers kept under their own prefix, and writes and removes those markers. The check asks
 * the backend for one thing at a time and stops as soon as the answer is settled. An incomplete
 * listing gives no value at all, which callers must keep apart from an empty list. Failures to
 * write or remove a marker are logged and do not reach the caller.
 */
#include "services/housekeeping/point_writer_checks.h"

#include "common/time_format.h"
#include "services/housekeeping/housekeeping_log.h"
#include "services/housekeeping/set_owner_record.h"
#include "services/housekeeping/store_keys.h"

namespace corvane {

std::int64_t claimedSinceOn(BackupBackend& backend, const std::string& userId, const std::string& setId,
                            const std::set<std::string>& ours) {
  const OwnerLook look = readOwnerRecord(backend, userId, setId);
  // Zero stands for no claim: no record, a record held by an installation outside ours, or a time
  // that does not parse.
  if (!look.record || !ours.contains(look.record->installation)) return 0;
  SystemTime at;
  return parseIsoString(look.record->takenOverAt, at) ? epochMillis(at) : 0;
}

std::optional<std::vector<ForeignPoint>> foreignPointsOn(BackupBackend& backend, const std::string& userId,
                                                         const std::string& setId,
                                                         const std::optional<PointsWritten>& journal,
                                                         const std::set<std::string>& ours) {
  if (!journal) return std::vector<ForeignPoint>{};
  const KeyListing writers = backend.listChecked(pointWritersPrefix(manifestsPrefix(userId, setId)));
  if (!writers.complete) return std::nullopt;
  // No writer named: nothing to judge, and no listing of the manifests.
  if (writers.keys.empty()) return std::vector<ForeignPoint>{};
  const KeyListing manifests = backend.listChecked(manifestsPrefix(userId, setId));
  if (!manifests.complete) return std::nullopt;
  // The first pass uses 0 as the claim time, which spares reading the owner record when nothing
  // foreign turns up. Otherwise the same keys are judged again with the real time.
  std::vector<ForeignPoint> foreign = foreignPoints(manifests.keys, writers.keys, journal, ours, 0);
  // Only points another writer stored are worth the read of the record.
  if (foreign.empty()) return foreign;
  return foreignPoints(manifests.keys, writers.keys, journal, ours, claimedSinceOn(backend, userId, setId, ours));
}

void markPointWriter(BackupBackend& backend, const std::string& label, const std::string& manifestKey,
                     const std::string& installation) {
  const std::string marker = pointWriterMarkerKey(manifestKey, installation);
  if (marker.empty() || installation.empty()) return;
  try {
    // The marker is an empty object, so its key carries all the information.
    if (!backend.put(marker, ByteSpan())) logHousekeeping("PointWriters: the writer of " + manifestKey + " not recorded on " + label);
  } catch (const std::exception& e) {
    logHousekeeping("PointWriters: the writer of " + manifestKey + " not recorded on " + label + ": " + e.what());
  }
}

void removePointWriters(BackupBackend& backend, const std::vector<std::string>& manifestKeys,
                        const std::set<std::string>& ours) {
  for (const std::string& key : manifestKeys) {
    // Every own id is tried for every key, so 3 keys and 2 ids make up to 6 removals; markers
    // under other ids are left alone. Each removal has its own try, so one failure does not stop
    // the rest.
    for (const std::string& id : ours) {
      const std::string marker = pointWriterMarkerKey(key, id);
      if (marker.empty()) continue;
      try {
        backend.remove(marker);
      } catch (const std::exception& e) {
        logHousekeeping("PointWriters: the writer marker " + marker + " not removed: " + e.what());
      }
    }
  }
}

}  // namespace corvane
