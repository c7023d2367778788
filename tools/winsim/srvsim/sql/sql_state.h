#pragma once
// The simulated SQL Server's catalog: its instances, each with its edition,
// logins, time zone, the folders its service may reach, its databases and
// the msdb backup history. One JSON file per instance,
// $CORVANE_HOST_ROOT/sql/<instance>/state.json; the pages themselves live in
// the databases' files at their recorded physical paths.
//
// Changes go through SqlInstanceStore::update, which holds the file's
// exclusive lock and replaces it atomically (the simulated host's SimRoot);
// reads take the shared lock. Any process of the stand-in may call either.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sim_root.h"

namespace srvsim {

using Json = nlohmann::ordered_json;

inline constexpr std::int64_t kPageSize = 8192;

struct SqlLogin {
  std::string name;
  bool windows = true;          // a Windows identity (-E); else a SQL login
  std::string passwordSha256;   // SQL logins: lowercase hex SHA-256 of the password
  std::string language = "us_english";  // or "british"
};

struct SqlDbFile {
  std::string logical;
  std::string physical;  // as SQL Server records it (Windows or POSIX path)
  char type = 'D';       // D data, L log
};

struct BackupHistoryRow {
  std::string database;
  char type = 'D';  // D full, I differential, L log
  std::uint64_t firstLsn = 0;
  std::uint64_t lastLsn = 0;
  std::uint64_t checkpointLsn = 0;
  std::uint64_t databaseBackupLsn = 0;
  std::optional<std::uint64_t> differentialBaseLsn;
  // The recovery forks the backup's log starts and ends on, and where the
  // second one left the first (set only when they differ).
  std::string firstForkGuid;
  std::string lastForkGuid;
  std::optional<std::uint64_t> forkPointLsn;
  bool copyOnly = false;
  std::string finishLocal;  // "YYYY-MM-DDThh:mm:ss.mmm" in the instance's time zone
  int timeZone = 0;         // offset from UTC in 15-minute units
  std::string device;
  std::string origin = "sqlcmd";  // "sqlcmd", "foreign" or "wbadmin"
};

struct SimDatabase {
  int id = 0;
  std::string name;
  std::string recoveryModel = "FULL";  // FULL, BULK_LOGGED, SIMPLE
  std::string state = "ONLINE";        // ONLINE, RESTORING, OFFLINE
  std::string familyGuid;
  // The recovery fork the database is on: every restore WITH RECOVERY starts
  // a new one, branching from the fork the restored data was on at
  // forkPointLsn. Empty: the first fork, whose guid is the family guid.
  std::string recoveryForkGuid;
  std::string forkParentGuid;
  std::optional<std::uint64_t> forkPointLsn;
  std::uint64_t lsn = 1000;  // the last LSN handed out
  std::int64_t pageCount = 0;
  std::vector<SqlDbFile> files;
  // Checkpoint LSN of the last full that was not copy-only: the differential base.
  std::optional<std::uint64_t> differentialBaseLsn;
  // Start of the unbroken log chain (set by the first full under FULL recovery).
  std::optional<std::uint64_t> logChainStartLsn;
  // last_lsn of the last log backup that was not copy-only.
  std::optional<std::uint64_t> lastLogBackupLsn;
  // While RESTORING: the LSN the restored data has reached and the
  // checkpoint of the full it started from.
  std::optional<std::uint64_t> restoredLsn;
  std::optional<std::uint64_t> restoredFullCheckpoint;
  std::string restoredForkGuid;  // the fork the restored data is on

  const SqlDbFile* dataFile() const;
  const std::string& currentFork() const { return recoveryForkGuid.empty() ? familyGuid : recoveryForkGuid; }
  const SqlDbFile* logFile() const;
};

struct SimInstance {
  std::string name;                  // "MSSQLSERVER" or the named instance
  std::string edition = "Standard";  // Enterprise, Standard, Express
  bool running = true;
  std::vector<SqlLogin> logins;
  int timeZoneMinutes = 0;  // offset from UTC
  std::vector<std::string> reach;  // path prefixes the service may read and write
  std::vector<SimDatabase> databases;
  std::vector<BackupHistoryRow> history;
  int nextDatabaseId = 5;

  SimDatabase* findDatabase(const std::string& name);  // case-insensitive, as the default collation
  const SimDatabase* findDatabase(const std::string& name) const;
  const SqlLogin* findLogin(const std::string& name) const;
};

Json toJson(const SimInstance& instance);
SimInstance instanceFromJson(const Json& json);

class SqlInstanceStore {
 public:
  SqlInstanceStore(std::filesystem::path hostRoot, std::string instance);

  static std::vector<std::string> listInstances(const std::filesystem::path& hostRoot);
  static std::filesystem::path instanceFolder(const std::filesystem::path& hostRoot, const std::string& instance);

  bool exists() const;
  // Creates the instance; raises std::runtime_error when it exists.
  void create(const SimInstance& instance);
  // The state under the shared lock; raises when the instance does not exist.
  SimInstance read() const;
  // Runs `change` on the state under the exclusive lock and writes it back
  // (unless `change` throws). Returns what `change` returned.
  template <typename F>
  auto update(F&& change) -> decltype(change(std::declval<SimInstance&>()));

 private:
  winsim::SimRoot root_;
  std::string instance_;
  std::string stateName_;  // "sql/<INSTANCE>/state.json"
};

template <typename F>
auto SqlInstanceStore::update(F&& change) -> decltype(change(std::declval<SimInstance&>())) {
  if (!exists()) throw std::runtime_error("no instance " + instance_);
  using Result = decltype(change(std::declval<SimInstance&>()));
  if constexpr (std::is_void_v<Result>) {
    root_.update(stateName_, [&](Json& doc) {
      SimInstance state = instanceFromJson(doc);
      change(state);
      doc = toJson(state);
    });
  } else {
    std::optional<Result> result;
    root_.update(stateName_, [&](Json& doc) {
      SimInstance state = instanceFromJson(doc);
      result.emplace(change(state));
      doc = toJson(state);
    });
    return std::move(*result);
  }
}

}  // namespace srvsim
