// Backup sets and backup jobs.
#include <iostream>
#include <map>
#include <set>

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

// Columns without which a set cannot be named, found or restored.
// Columns a set cannot be run or shown without: what it is, where it
// stores, what it backs up and whose it is. Left out, a run would store
// nothing (or too much) and its retention could prune the real points, or
// another device's set would run here; such a row is skipped and named.
bool essentialColumn(const std::string& column) {
  static const std::set<std::string> kEssential{
      "id",          "name",          "destinations",     "include_paths",    "exclude_patterns", "backup_type",
      "type_metadata", "destination_id", "destination_path", "owning_device_id", "is_remote_mirror"};
  return kEssential.contains(column);
}

// What a column that cannot be read is read as: the table's default for it
// (a set whose flag "enabled" is unreadable stays on, as a new row would be),
// nothing for a column without one.
Json defaultOfColumn(const std::string& column) {
  static const std::map<std::string, int> kDefaults{
      {"enabled", 1},     {"vss_enabled", 1}, {"email_notification", 1}, {"remote_dirty", 1},
      {"cdp_enabled", 0}, {"file_count", 0},  {"total_size_bytes", 0},    {"email_only_on_failure", 0}};
  auto it = kDefaults.find(column);
  return it == kDefaults.end() ? Json() : Json(it->second);
}

}  // namespace

std::optional<BackupSet> LocalDb::readSetRow(Json& row) {
  const Json raw = row;
  auto parse = [this](Json r) {
    decodeListColumn(r, "include_paths");
    decodeListColumn(r, "exclude_patterns");
    auto dest = r.find("destinations");
    if (dest != r.end() && dest->is_string())
      *dest = unprotectDestinationSecrets(dest->get<std::string>(), protector_, rowId(r));
    return BackupSet::fromJson(r);
  };
  auto note = [this](UnreadableSetRow entry) {
    std::lock_guard<std::mutex> lock(unreadableMutex_);
    unreadable_.push_back(std::move(entry));
  };
  auto nameOf = [](const Json& r) {
    auto it = r.find("name");
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string("<unreadable>");
  };
  try {
    return parse(raw);
  } catch (const std::exception& first) {
    // One damaged column (one character of a date changed) must not hide
    // the set: it would stop running unnoticed, its name would be taken and
    // it could be neither restored nor deleted. It is read without the
    // columns that fail, which are named wherever sets are listed.
    auto shown = [](const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); };
    auto salvagedWith = [&](const Json& salvaged, const std::string& detail) {
      BackupSet set = parse(salvaged);
      std::cerr << "LocalDb: backup set " << rowId(raw) << " read without its unreadable columns: " << detail
                << std::endl;
      note({rowId(raw), nameOf(raw), detail, false});
      return set;
    };
    // Most often one column is damaged: the first one without which the
    // row reads.
    for (auto it = raw.begin(); it != raw.end(); ++it) {
      if (essentialColumn(it.key()) || it.value().is_null()) continue;
      Json trial = raw;
      trial[it.key()] = defaultOfColumn(it.key());
      try {
        return salvagedWith(trial, it.key() + " \"" + shown(it.value()) + "\" is unreadable (" + first.what() + ")");
      } catch (const std::exception&) {
      }
    }
    // Several: each column an error names is left out in turn.
    Json salvaged = raw;
    std::string detail;
    std::string error = first.what();
    for (std::size_t round = 0; round < raw.size(); ++round) {
      std::string named;
      for (auto it = salvaged.begin(); it != salvaged.end(); ++it) {
        if (!essentialColumn(it.key()) && !it.value().is_null() && error.find(it.key()) != std::string::npos) {
          named = it.key();
          break;
        }
      }
      if (named.empty()) break;
      detail += (detail.empty() ? "" : "; ") + named + " \"" + shown(salvaged[named]) + "\" is unreadable (" + error + ")";
      salvaged[named] = defaultOfColumn(named);
      try {
        return salvagedWith(salvaged, detail);
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    std::cerr << "LocalDb: skipping unreadable backup set " << rowId(raw) << ": " << first.what() << std::endl;
    note({rowId(raw), nameOf(raw), first.what(), true});
    return std::nullopt;
  }
}

std::vector<LocalDb::UnreadableSetRow> LocalDb::unreadableSets() {
  std::lock_guard<std::mutex> lock(unreadableMutex_);
  return unreadable_;
}

std::vector<BackupSet> LocalDb::getBackupSets() {
  {
    std::lock_guard<std::mutex> lock(unreadableMutex_);
    unreadable_.clear();
  }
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

std::optional<BackupSet> LocalDb::unreadableSetForRestore(const std::string& name) {
  for (Json& row : db().query("SELECT * FROM backup_sets WHERE lower(name) = lower(?) ORDER BY name", {name})) {
    Json forRestore = row;
    forRestore["include_paths"] = "[]";
    forRestore["exclude_patterns"] = "[]";
    if (auto set = readSetRow(forRestore)) return set;
  }
  return std::nullopt;
}

int LocalDb::deleteUnreadableBackupSets(const std::string& name) {
  Database& d = db();
  int deleted = 0;
  d.transaction([&] {
    for (Json& row :
         d.query("SELECT rowid AS backup_set_row, * FROM backup_sets WHERE lower(name) = lower(?)", {name})) {
      const Json rowNumber = row["backup_set_row"];
      row.erase("backup_set_row");
      if (readSetRow(row)) continue;
      deleted += d.execute("DELETE FROM backup_sets WHERE rowid = ?", {rowNumber});
    }
  });
  return deleted;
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
  const std::string records = "destination_points:" + setId;
  db().transaction([&] {
    db().execute("DELETE FROM backup_sets WHERE id = ?", {setId});
    db().execute("DELETE FROM settings WHERE key = ? OR substr(CAST(key AS BLOB), 1, ?) = CAST(? AS BLOB)",
                 {records, static_cast<std::int64_t>(records.size() + 1), records + ":"});
  });
}

int LocalDb::healOwnSetsMarkedAsMirrors(const std::string& deviceId) {
  if (deviceId.empty()) return 0;
  return db().execute(
      "UPDATE backup_sets SET is_remote_mirror = 0 WHERE is_remote_mirror <> 0 AND lower(owning_device_id) = lower(?)",
      {deviceId});
}

int LocalDb::claimUnownedSets(const std::string& deviceId) {
  if (deviceId.empty()) return 0;
  return db().execute(
      "UPDATE backup_sets SET owning_device_id = ?, remote_dirty = 1 "
      "WHERE is_remote_mirror = 0 AND (owning_device_id IS NULL OR owning_device_id = '') "
      "AND (last_synced_at IS NULL OR last_synced_at = '')",
      {deviceId});
}

void LocalDb::saveBackupJob(const BackupJob& job) {
  db().insert("backup_jobs", job.toJson(), ConflictPolicy::replace);
}

bool LocalDb::hasBackupJobsThatMayHaveStored(const std::string& setId, const std::optional<std::string>& exceptJobId) {
  return !db().query("SELECT 1 FROM backup_jobs WHERE backup_set_id = ? AND id <> ? AND (status = 'completed' OR "
                     "files_processed > 0 OR bytes_uploaded > 0) LIMIT 1",
                     {setId, exceptJobId.value_or("")})
              .empty();
}

std::vector<BackupJob> LocalDb::getBackupJobs(int limit, const std::optional<std::string>& status) {
  std::vector<Json> rows =
      status ? db().query("SELECT * FROM backup_jobs WHERE status = ? ORDER BY started_at DESC LIMIT ?", {*status, limit})
             : db().query("SELECT * FROM backup_jobs ORDER BY started_at DESC LIMIT ?", {limit});
  std::vector<BackupJob> jobs;
  std::vector<UnreadableJobRow> unreadable;
  jobs.reserve(rows.size());
  auto text = [](const Json& row, const char* column) {
    auto it = row.find(column);
    if (it == row.end() || it->is_null()) return std::string();
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  for (const auto& row : rows) {
    try {
      jobs.push_back(BackupJob::fromJson(row));
    } catch (const std::exception& e) {
      std::cerr << "LocalDb: skipping unreadable backup job " << rowId(row) << ": " << e.what() << std::endl;
      unreadable.push_back({text(row, "id"), text(row, "backup_set_name"), text(row, "status"),
                            text(row, "started_at"), e.what()});
    }
  }
  std::lock_guard<std::mutex> lock(unreadableMutex_);
  unreadableJobs_ = std::move(unreadable);
  return jobs;
}

std::vector<LocalDb::UnreadableJobRow> LocalDb::unreadableJobs() {
  std::lock_guard<std::mutex> lock(unreadableMutex_);
  return unreadableJobs_;
}

}  // namespace corvane
