#pragma once
// The statement shapes the simulated SQL Server understands: a closed set,
// so that any drift in the text the agent sends answers "Incorrect syntax"
// instead of passing. A batch is statements separated by ";".
//
//   SET NOCOUNT ON|OFF
//   SELECT 1
//   SELECT CONVERT(varchar(512), CAST(name AS varbinary(256)), 2) FROM sys.databases
//     WHERE database_id > 4 AND state_desc = 'ONLINE' ORDER BY name
//   SELECT recovery_model_desc|state_desc FROM sys.databases WHERE name = N'<name>'
//   SELECT bs.type, ... FROM msdb.dbo.backupset bs JOIN msdb.dbo.backupmediafamily mf
//     ON mf.media_set_id = bs.media_set_id WHERE mf.physical_device_name = N'<path>'
//   BACKUP DATABASE|LOG [<name>] TO DISK = N'<path>' [WITH <options>]
//   RESTORE FILELISTONLY FROM DISK = N'<path>'
//   RESTORE DATABASE|LOG [<name>] FROM DISK = N'<path>' [WITH <options>]
//
// Options: FORMAT, INIT, DIFFERENTIAL, COMPRESSION, CHECKSUM, COPY_ONLY,
// STATS [= n], RECOVERY, NORECOVERY, REPLACE, MOVE N'<logical>' TO N'<path>',
// STOPAT = '<time>'; each where SQL Server takes it.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sql/sql_tokenizer.h"

namespace srvsim {

struct SqlOptions {
  bool format = false;
  bool init = false;
  bool differential = false;
  bool compression = false;
  bool checksum = false;
  bool copyOnly = false;
  std::optional<int> stats;
  bool recovery = false;
  bool norecovery = false;
  bool replace = false;
  std::vector<std::pair<std::string, std::string>> moves;  // logical name, new physical path
  std::optional<std::string> stopAt;
};

struct SetNocountStmt {
  bool on = true;
};
struct SelectOneStmt {};
struct ListDatabasesStmt {};
struct DatabaseColumnStmt {
  enum class Column { recoveryModel, state } column = Column::recoveryModel;
  std::string database;
};
struct BackupHistoryStmt {
  std::string device;
};
struct BackupStmt {
  bool log = false;
  std::string database;
  std::string device;
  SqlOptions options;
};
struct FileListStmt {
  std::string device;
};
struct RestoreStmt {
  bool log = false;
  std::string database;
  std::string device;
  SqlOptions options;
};

using SqlStatement = std::variant<SetNocountStmt, SelectOneStmt, ListDatabasesStmt, DatabaseColumnStmt,
                                  BackupHistoryStmt, BackupStmt, FileListStmt, RestoreStmt>;

// Every statement of the batch, in order. Raises SqlError (Msg 102 near the
// first token that fits no shape, or the tokenizer's error) for the whole
// batch, as the server compiles a batch before running it.
std::vector<SqlStatement> parseSqlBatch(const std::string& text);

// A short name of the statement's shape, for the journal ("backup_database").
std::string statementShapeName(const SqlStatement& statement);

}  // namespace srvsim
