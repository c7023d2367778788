#pragma once
// The SQL Server backup run's settings and the statements it sends: the
// set's type metadata read once, whether a "-S" target is this computer, the
// BACKUP statements, the catalog and msdb queries and the reading of msdb's
// answer. Database names go between "[" and "]" (names holding "]" never get
// here) and every literal has its "'" doubled. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/backup_set.h"
#include "services/sql/sql_backup_chain.h"

namespace corvane {

// The set's type metadata with its defaults (a missing map counts as empty).
struct SqlSetup {
  std::string instanceName = "MSSQLSERVER";
  std::string connectionTarget;  // the local host name when absent
  std::string authMode = "windows";
  std::optional<std::string> credentialId;
  std::string backupType = "full";  // lower-cased
  bool allUserDatabases = false;
  std::vector<std::string> databases;
};
SqlSetup readSqlSetup(const BackupSet& set, const std::string& hostName);
// "full", "differential" and "log": the values of sql_backup_type a run takes.
bool isSqlBackupType(const std::string& type);

// Whether a "-S" target names this computer: its name, ".", "(local)",
// "localhost" or a loopback address, with an optional protocol, instance and port.
bool targetIsThisComputer(std::string target, const std::string& host);

inline constexpr const char* kEnumerateUserDatabasesQuery =
    "SET NOCOUNT ON; SELECT CONVERT(varchar(512), CAST(name AS varbinary(256)), 2) FROM sys.databases WHERE "
    "database_id > 4 AND state_desc = 'ONLINE' ORDER BY name";
std::string recoveryModelQuery(const std::string& database);
// kind "differential", "log", or anything else for a full.
std::string backupStatement(const std::string& kind, const std::string& database, const std::string& path,
                            bool compression);
std::string backupHistoryQuery(const std::string& path);

// One backup set of msdb for a device.
struct MsdbRecord {
  SqlBackupLsns lsns;
  std::string finishDate;
  std::optional<int> timeZone;
};
// A row of backupHistoryQuery's answer; nothing when it is not one.
std::optional<MsdbRecord> parseBackupHistoryRow(const std::string& row);

}  // namespace corvane
