// Backup jobs.
#include <algorithm>
#include <iostream>

#include "common/visible_text.h"
#include "services/database/local_db.h"

namespace corvane {

namespace {

// Reads the raw row because it names rows BackupJob::fromJson has refused; a missing or non-string
// id gives "<no id>" rather than a second exception.
std::string jobRowId(const Json& row) {
  auto it = row.find("id");
  return it != row.end() && it->is_string() ? it->get<std::string>() : "<no id>";
}

}  // namespace

// A row already stored under this id is overwritten; addBackupJob is the one that moves to a free
// id instead.
void LocalDb::saveBackupJob(const BackupJob& job) {
  db().insert("backup_jobs", job.toJson(), ConflictPolicy::replace);
}

BackupJob LocalDb::addBackupJob(const BackupJob& job) {
  Json row = job.toJson();
  const std::string wanted = job.id();
  // At most 18 digits, so std::stoll cannot overflow here, and even eighteen nines plus one still
  // fits 64 bits.
  const bool numeric = !wanted.empty() && wanted.size() < 19 &&
                       std::all_of(wanted.begin(), wanted.end(), [](char c) { return c >= '0' && c <= '9'; });
  Database& d = db();
  d.transaction([&] {
    std::string id = wanted;
    // With "1700" and "1701" taken, the row gets "1702"; with "run" and "run-2" taken, it gets
    // "run-3". A numeric id stays numeric.
    for (int n = 2; !d.query("SELECT 1 FROM backup_jobs WHERE id = ?", {id}).empty(); ++n)
      id = numeric ? std::to_string(std::stoll(id) + 1) : wanted + "-" + std::to_string(n);
    row["id"] = id;
    // The abort policy turns a clash into an error, where replace would destroy the other run's
    // row.
    d.insert("backup_jobs", row, ConflictPolicy::abort);
  });
  if (row["id"] != wanted)
    std::cerr << "LocalDb: job id " << wanted << " was taken by another run; this run's row is "
              << row["id"].get<std::string>() << std::endl;
  return BackupJob::fromJson(row);
}

// A run that did not complete still counts once it has processed a file or uploaded a byte.
// Without exceptJobId the comparison is with "", which excludes no row that has a non-empty id.
bool LocalDb::hasBackupJobsThatMayHaveStored(const std::string& setId, const std::optional<std::string>& exceptJobId) {
  return !db().query("SELECT 1 FROM backup_jobs WHERE backup_set_id = ? AND id <> ? AND (status = 'completed' OR "
                     "files_processed > 0 OR bytes_uploaded > 0) LIMIT 1",
                     {setId, exceptJobId.value_or("")})
              .empty();
}

// The limit applies before the rows are parsed, so unreadable ones use up places: limit 10 with
// two unreadable rows returns eight jobs.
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
      std::cerr << "LocalDb: skipping unreadable backup job " << oneLineText(jobRowId(row)) << ": "
                << oneLineText(e.what()) << std::endl;
      unreadable.push_back({text(row, "id"), text(row, "backup_set_name"), text(row, "status"),
                            text(row, "started_at"), e.what()});
    }
  }
  // Taken only for the swap, not during the query. Each call replaces the previous list, so
  // unreadableJobs() speaks of the latest listing alone, with its limit and status filter.
  std::lock_guard<std::mutex> lock(unreadableMutex_);
  unreadableJobs_ = std::move(unreadable);
  return jobs;
}

std::vector<LocalDb::UnreadableJobRow> LocalDb::unreadableJobs() {
  std::lock_guard<std::mutex> lock(unreadableMutex_);
  return unreadableJobs_;
}

}  // namespace corvane
