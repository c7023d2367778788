// Backup sets and backup jobs.
#include <iostream>

#include "services/database/destination_secrets.h"
#include "services/database/local_db.h"

namespace corvane {

namespace {

// Decodes one list column in place; a text that is not JSON fails the row.
void decodeListColumn(Json& row, const char* column) {
  auto it = row.find(column);
  if (it == row.end() || !it->is_string()) return;
  Json decoded = Json::parse(it->get<std::string>(), nullptr, false);
  if (decoded.is_discarded()) throw FormatError(std::string("column ") + column + " is not valid JSON");
  *it = std::move(decoded);
}

std::string rowId(const Json& row) {
  auto it = row.find("id");
  return it != row.end() && it->is_string() ? it->get<std::string>() : "<no id>";
}

}  // namespace

std::optional<BackupSet> LocalDb::readSetRow(Json& row) {
  try {
    decodeListColumn(row, "include_paths");
    decodeListColumn(row, "exclude_patterns");
    auto dest = row.find("destinations");
    if (dest != row.end() && dest->is_string())
      *dest = unprotectDestinationSecrets(dest->get<std::string>(), protector_, rowId(row));
    return BackupSet::fromJson(row);
  } catch (const std::exception& e) {
    // One damaged row (say a malformed set pulled from the backend) must
    // not hide every other set from the scheduler and the window.
    std::cerr << "LocalDb: skipping unreadable backup set " << rowId(row) << ": " << e.what() << std::endl;
    return std::nullopt;
  }
}

std::vector<BackupSet> LocalDb::getBackupSets() {
  std::vector<BackupSet> sets;
  for (auto& row : db().query("SELECT * FROM backup_sets ORDER BY name ASC")) {
    if (auto set = readSetRow(row)) sets.push_back(std::move(*set));
  }
  return sets;
}

std::optional<BackupSet> LocalDb::getBackupSet(const std::string& setId) {
  auto rows = db().query("SELECT * FROM backup_sets WHERE id = ?", {setId});
  if (rows.empty()) return std::nullopt;
  return readSetRow(rows.front());
}

void LocalDb::saveBackupSet(const BackupSet& set) {
  Json row = set.toJson();
  row["include_paths"] = row["include_paths"].dump();
  row["exclude_patterns"] = row["exclude_patterns"].dump();
  row["destinations"] = protectDestinationSecrets(row["destinations"].get<std::string>(), protector_);
  db().insert("backup_sets", row, ConflictPolicy::replace);
}

std::optional<BackupSet> LocalDb::insertNewBackupSet(const BackupSet& set) {
  std::optional<BackupSet> stored;
  Database& d = db();
  d.transaction([&] {
    // SQLite's lower() folds ASCII letters only, as the command line's
    // lookup does.
    if (!d.query("SELECT id FROM backup_sets WHERE lower(name) = lower(?) LIMIT 1", {set.name()}).empty()) return;
    Json row = set.toJson();
    row["id"] = freeBackupSetId(set.id());
    BackupSet fresh = BackupSet::fromJson(row);
    saveBackupSet(fresh);
    stored = std::move(fresh);
  });
  return stored;
}

std::string LocalDb::freeBackupSetId(const std::string& id) {
  Database& d = db();
  std::string free = id;
  const bool numeric = !id.empty() && id.size() < 19 && id.find_first_not_of("0123456789") == std::string::npos;
  while (!d.query("SELECT id FROM backup_sets WHERE id = ? LIMIT 1", {free}).empty()) {
    if (!numeric) throw StateError("a backup set with id " + free + " exists already");
    free = std::to_string(std::stoll(free) + 1);
  }
  return free;
}

void LocalDb::deleteBackupSet(const std::string& setId) {
  db().execute("DELETE FROM backup_sets WHERE id = ?", {setId});
}

int LocalDb::healOwnSetsMarkedAsMirrors(const std::string& deviceId) {
  if (deviceId.empty()) return 0;
  return db().execute(
      "UPDATE backup_sets SET is_remote_mirror = 0 WHERE is_remote_mirror <> 0 AND lower(owning_device_id) = lower(?)",
      {deviceId});
}

void LocalDb::saveBackupJob(const BackupJob& job) {
  db().insert("backup_jobs", job.toJson(), ConflictPolicy::replace);
}

std::vector<BackupJob> LocalDb::getBackupJobs(int limit, const std::optional<std::string>& status) {
  std::vector<Json> rows =
      status ? db().query("SELECT * FROM backup_jobs WHERE status = ? ORDER BY started_at DESC LIMIT ?", {*status, limit})
             : db().query("SELECT * FROM backup_jobs ORDER BY started_at DESC LIMIT ?", {limit});
  std::vector<BackupJob> jobs;
  jobs.reserve(rows.size());
  for (const auto& row : rows) {
    try {
      jobs.push_back(BackupJob::fromJson(row));
    } catch (const std::exception& e) {
      std::cerr << "LocalDb: skipping unreadable backup job " << rowId(row) << ": " << e.what() << std::endl;
    }
  }
  return jobs;
}

}  // namespace corvane
