#include "services/sync/backup_set_server_row.h"

#include <iostream>

#include "common/errors.h"
#include "common/visible_text.h"
#include "services/database/destination_secrets.h"

namespace corvane {

namespace {

Json optionalText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optionalInt(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json optionalTime(const std::optional<IsoTime>& v) { return v ? Json(v->toIsoString()) : Json(nullptr); }

// The destination's JSON form without secrets that are still this machine's
// protected text: another machine can never open them, and sending them
// would only replace a usable secret on a mirror with an unusable one.
Json shareableDestination(const DestinationConfig& dest, const std::string& setId, std::size_t index) {
  Json form = dest.toJson();
  auto config = form.find("cloud_config");
  if (config == form.end() || !config->is_object()) return form;
  for (const auto& key : secretCloudConfigKeys(dest.destination())) {
    auto value = config->find(key);
    if (value == config->end() || !value->is_string()) continue;
    if (value->get<std::string>().rfind(kProtectedSecretMarker, 0) != 0) continue;
    std::cerr << "[BackupSetSync] the " << oneLineText(key) << " of destination " << index + 1 << " of set "
              << oneLineText(setId) << " cannot be read on this machine; it is not sent" << std::endl;
    config->erase(value);
  }
  return form;
}

// Keys a backend row must not set on the local set.
constexpr const char* kLocalOnlyKeys[] = {"last_run",          "last_run_status",      "file_count",
                                          "total_size_bytes",  "last_run_log_path",    "bandwidth_limit_kbps",
                                          "is_remote_mirror",  "remote_dirty",         "last_synced_at",
                                          "destination_id",    "destination_path",     "taken_over_from_here_at"};

}  // namespace

Json backupSetToServerRow(const BackupSet& set, const std::optional<std::string>& installation) {
  if (set.destinations().empty()) throw StateError("backup set " + set.id() + " has no destination");
  Json destinations = Json::array();
  for (std::size_t i = 0; i < set.destinations().size(); ++i)
    destinations.push_back(shareableDestination(set.destinations()[i], set.id(), i));
  Json row = Json::object();
  row["id"] = set.id();
  row["name"] = set.name();
  row["backup_type"] = set.backupType();
  row["include_paths"] = set.includePaths();
  row["exclude_patterns"] = set.excludePatterns();
  row["destinations"] = std::move(destinations);
  row["type_metadata"] = set.typeMetadata() ? *set.typeMetadata() : Json(nullptr);
  row["schedule_type"] = set.scheduleType();
  row["schedule_time"] = optionalText(set.scheduleTime());
  row["schedule_day_of_week"] = optionalInt(set.scheduleDayOfWeek());
  row["schedule_day_of_month"] = optionalInt(set.scheduleDayOfMonth());
  row["schedule_date"] = optionalTime(set.scheduleDate());
  row["enabled"] = set.enabled();
  row["cdp_enabled"] = set.cdpEnabled();
  row["vss_enabled"] = set.vssEnabled();
  row["email_notification"] = set.emailNotification();
  row["email_only_on_failure"] = set.emailOnlyOnFailure();
  row["paused_until"] = optionalTime(set.pausedUntil());
  row["owning_device_id"] = optionalText(set.owningDeviceId());
  // Added beside the first keys: where the set stores its points, so that
  // its other devices list and restore them there whoever they are signed
  // in as (absent until the set first stored).
  if (set.storeUserId()) row["store_user_id"] = *set.storeUserId();
  if (installation && !installation->empty()) row["owning_installation_id"] = *installation;
  return row;
}

BackupSet backupSetFromServerRow(const Json& row, bool isRemoteMirror, const std::optional<BackupSet>& local) {
  Json shared = row;
  for (const char* key : kLocalOnlyKeys) shared.erase(key);
  shared["is_remote_mirror"] = isRemoteMirror;
  shared["remote_dirty"] = false;
  auto updated = row.find("updated_at");
  if (updated != row.end() && updated->is_string() && IsoTime::parse(updated->get<std::string>()))
    shared["last_synced_at"] = *updated;
  else if (local && local->lastSyncedAt())
    shared["last_synced_at"] = local->lastSyncedAt()->toIsoString();
  if (local) {
    shared["last_run"] = optionalTime(local->lastRun());
    shared["last_run_status"] = optionalText(local->lastRunStatus());
    shared["file_count"] = local->fileCount();
    shared["total_size_bytes"] = local->totalSizeBytes();
    shared["last_run_log_path"] = optionalText(local->lastRunLogPath());
    shared["bandwidth_limit_kbps"] = optionalInt(local->bandwidthLimitKbps());
  }
  return BackupSet::fromJson(shared);
}

}  // namespace corvane
