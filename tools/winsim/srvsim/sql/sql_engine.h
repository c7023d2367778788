#pragma once
// The simulated SQL Server's engine: runs a batch of the statement shapes of
// sql_statement.h against an instance's catalog and its databases' files,
// and the control operations tests use to shape a server (databases, page
// writes, backups taken outside the agent).
//
// Rules enforced as SQL Server does: COMPRESSION on Express (Msg 1844), a
// log backup under SIMPLE (4208) or with no full ever (4214), a
// differential with no base (3035), a device outside the service's reach
// ("Operating system error 5", 3201), an unknown database (911). Every
// failed BACKUP ends with Msg 3013. Every .bak written is journaled with its
// SHA-256. A restore WITH RECOVERY starts a new recovery fork where the
// restored data ends: msdb records each backup's first and last fork (and
// the fork point when they differ), and a log on another recovery path than
// the restored data's is refused (Msg 4330). A log spanning a fork point
// (the first log after such a restore) may follow data on its first fork
// that has not passed the point, or data on its last fork (a full or
// differential taken after that restore), as SQL Server's recovery paths
// allow.
//
// One session per sqlcmd process; statements run one at a time, each under
// the instance's exclusive lock while it touches the catalog or the files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sql/sql_state.h"
#include "sql/sql_statement.h"

namespace srvsim {

using SimTime = std::chrono::system_clock::time_point;

struct SqlSimContext {
  std::filesystem::path hostRoot;
  std::string computerName = "SRV01";
  std::function<SimTime()> clock = [] { return std::chrono::system_clock::now(); };
  // Knobs.
  bool compressionOneBlock = false;     // deflate a compressed body as one stream
  bool noHistoryRow = false;            // BACKUP leaves no msdb row
  std::optional<int> failBackupAtPercent;  // BACKUP stops with an I/O error there
  int statsDelayMs = 0;                 // pause before each STATS line
  // BACKUP copies this earlier .bak to the device (and records its LSNs)
  // instead of reading the database: a backup whose every chunk is known.
  std::string bakFrom;
  // Extra journal entries (a .bak written or read with its digest).
  std::function<void(const Json&)> journal;
};

struct ResultSet {
  std::vector<std::string> columns;
  std::vector<int> widths;  // declared widths, for output without -W
  std::vector<std::vector<std::optional<std::string>>> rows;
};

class SqlOutputSink {
 public:
  virtual ~SqlOutputSink() = default;
  virtual void resultSet(const ResultSet& rows, bool nocount) = 0;
  virtual void message(const std::string& text) = 0;
  virtual void error(const SqlError& error) = 0;
};

class SqlSession {
 public:
  SqlSession(SqlSimContext context, std::string instance, std::string login);
  // Runs every statement of the batch; false when one failed (its error and
  // any follow-up went to the sink, and the batch stopped there).
  bool runBatch(const std::string& text, SqlOutputSink& sink);
  const std::string& serverName() const { return serverName_; }

 private:
  void run(const SqlStatement& statement, SqlOutputSink& sink);
  SqlSimContext context_;
  std::string instance_;
  std::string login_;
  std::string serverName_;
  bool nocount_ = false;
};

// --- control operations ---

struct NewDatabase {
  std::string name;
  std::int64_t pages = 128;
  std::string recoveryModel = "FULL";
  // Folder of the data and log files (Windows or POSIX path).
  std::string folder;
  std::uint64_t seed = 1;
};
void addDatabase(const SqlSimContext& context, const std::string& instance, const NewDatabase& database);
// DROP DATABASE: the database and its files go; msdb keeps its backup
// history, as SQL Server does. A database made again under the name is a
// new one (new family and ids): it has no current full.
void dropDatabase(const SqlSimContext& context, const std::string& instance, const std::string& database);

struct PageWrite {
  std::string database;
  std::int64_t first = 0;  // first page written (the database grows past its end)
  std::int64_t count = 1;
  std::optional<SimTime> at;  // the log records' time; now when absent
  std::uint64_t seed = 7;
};
// Returns the first and last LSN handed out.
std::pair<std::uint64_t, std::uint64_t> writePages(const SqlSimContext& context, const std::string& instance,
                                                   const PageWrite& write);

// The data file's pages as they were once the write of LSN `atLsn` (or the
// last write at or before `atTime`) was done, written to `out`. Every page
// write keeps the page's earlier bytes in the database's undo file
// (sql/<instance>/undo/<id>.undo), which a RESTORE DATABASE over it empties:
// a moment before the database's creation or its last restore gives the
// pages as they were then.
void snapshotAt(const SqlSimContext& context, const std::string& instance, const std::string& database,
                std::optional<std::uint64_t> atLsn, std::optional<SimTime> atTime, const std::filesystem::path& out);
std::filesystem::path undoPath(const std::filesystem::path& hostRoot, const std::string& instance, int databaseId);

// A backup taken outside the agent (a DBA's log backup, another tool's
// full): written to `device` and recorded in msdb like any other.
BackupHistoryRow foreignBackup(const SqlSimContext& context, const std::string& instance,
                               const std::string& database, char type, const std::string& device,
                               bool copyOnly);

// A new upper-case GUID, as SQL Server gives a family or recovery fork.
std::string newSqlGuid();

// UTF-16LE bytes of UTF-8 text in upper-case hex, as
// CONVERT(varchar, CAST(name AS varbinary), 2) gives them.
std::string utf16HexOf(const std::string& utf8);

// "YYYY-MM-DDThh:mm:ss.mmm" of `t` shifted by `offsetMinutes`.
std::string localIso(SimTime t, int offsetMinutes);

}  // namespace srvsim
