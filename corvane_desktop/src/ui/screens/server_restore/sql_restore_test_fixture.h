#pragma once
// The SQL Server restore page under test: restore points of one "sql" set
// built in memory (databases with LSNs, as the backup runner records them),
// and the page opened with scripted ports that list those points and record
// what a run was handed. GUI thread.
#include <QtWidgets/QWidget>

#include <atomic>
#include <mutex>

#include "ui/screens/server_restore/sql_restore_screen.h"
#include "ui/testkit/ui_fixture.h"

namespace corvane::ui::testing {

// One database element: its type and LSNs (first, last, checkpoint, base).
struct DbBackup {
  std::string name;
  std::string type;
  std::uint64_t first = 0, last = 0, checkpoint = 0;
  std::optional<std::uint64_t> base;
  bool withHashes = true;
};

inline Json databaseElement(const DbBackup& b) {
  Json e = {{"name", b.name},         {"backup_type", b.type},
            {"size_bytes", 3 * 1024 * 1024}, {"chunk_count", 3},
            {"first_lsn", std::to_string(b.first)}, {"last_lsn", std::to_string(b.last)},
            {"checkpoint_lsn", std::to_string(b.checkpoint)}, {"database_backup_lsn", "0"}};
  if (b.base) e["differential_base_lsn"] = std::to_string(*b.base);
  if (b.withHashes) e["chunk_hashes"] = Json::array({std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')});
  return e;
}

// A restore point of set "sql-set" run at minute `minute` of a fixed day.
inline ManifestInfo sqlPoint(int minute, const std::vector<DbBackup>& databases,
                             const std::string& source = "SRV01") {
  const auto at = std::chrono::system_clock::from_time_t(1'780'000'000) + std::chrono::minutes(minute);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  Json list = Json::array();
  for (const DbBackup& d : databases) list.push_back(databaseElement(d));
  Json manifest = {{"type", "sql"}, {"databases", list}};
  if (!source.empty()) manifest["instance"] = {{"connection_target", source}};
  return ManifestInfo{.key = "users/u/sets/sql-set/manifests/" + std::to_string(ms) + ".json",
                      .type = "sql",
                      .backupSetId = "sql-set",
                      .backupSetName = "Sales DBs",
                      .destinationId = "local_pc",
                      .destination = "Local folder",
                      .backupSet = BackupSet(BackupSetFields{.id = "sql-set", .name = "Sales DBs", .backupType = "sql"}),
                      .startedAt = IsoTime::inUtc(at - std::chrono::seconds(30)),
                      .completedAt = IsoTime::inUtc(at),
                      .files = {},
                      .includePaths = {},
                      .storagePrefix = std::nullopt,
                      .manifest = manifest,
                      .destinationIndex = 0};
}

// Scripted ports: a listing of `listed` (or its error) and a run that records
// its request and answers `answer` (which may raise).
struct ScriptedSeams {
  std::vector<ManifestInfo> listed;
  std::optional<std::string> listError;
  std::mutex mu;
  std::vector<SqlRestoreRequest> requests;
  std::vector<std::vector<std::string>> listedSetIds;  // the set ids of each listing asked for
  std::function<SqlRestoreResult(const SqlRestoreRequest&, const CancellationToken&,
                                 const std::function<void(const SqlRestoreProgress&)>&,
                                 std::vector<SqlDatabaseRestoreReport>&)>
      answer;

  SqlRestoreSeams ports() {
    SqlRestoreSeams p;
    p.list = [this](const std::string&, const std::vector<BackupSet>& sets) {
      {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<std::string>& ids = listedSetIds.emplace_back();
        for (const BackupSet& set : sets) ids.push_back(set.id());
      }
      if (listError) throw std::runtime_error(*listError);
      return listed;
    };
    p.run = [this](const SqlRestoreRequest& r, const CancellationToken& t,
                   const std::function<void(const SqlRestoreProgress&)>& report,
                   std::vector<SqlDatabaseRestoreReport>& finished) {
      {
        std::lock_guard<std::mutex> lock(mu);
        requests.push_back(r);
      }
      if (answer) return answer(r, t, report, finished);
      SqlRestoreResult result;
      result.connectionTarget = r.options.targetInstance;
      for (const std::string& name : r.options.databases) {
        result.reports.push_back({name, "full", 1024, true, std::nullopt, std::nullopt});
      }
      return result;
    };
    return p;
  }
};

}  // namespace corvane::ui::testing
