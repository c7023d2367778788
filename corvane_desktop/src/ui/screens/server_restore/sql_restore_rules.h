#pragma once
// The decisions of the SQL Server restore page that need no widget: what a
// restore point offers, which restore points can form a chain with it, the
// chain summary (by the runner's own chain rule, planSqlChain), the file
// moves handed to the runner and how a finished run reads. Pure functions;
// any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/time_format.h"
#include "services/catalog/manifest_info.h"
#include "services/sql/sql_restore_runner.h"

namespace corvane::ui {

// One entry of a restore point's "databases".
struct SqlDatabaseEntry {
  std::string name;        // "unknown" when absent
  std::string backupType;  // lower-cased; "full" when absent
  std::int64_t sizeBytes = 0;
  std::int64_t chunkCount = 0;  // "chunk_count", else the hashes, else 0
  bool restorable = false;      // "chunk_hashes" is a non-empty list
  bool named = true;            // false: "name" absent (selected as "")
};

std::vector<SqlDatabaseEntry> sqlDatabasesOf(const Json& manifest);
// "instance"."connection_target", or empty.
std::string sqlSourceOf(const Json& manifest);
// The first database's type, lower-cased; "full" when there is none.
std::string sqlBackupTypeOf(const ManifestInfo& point);

// The restore points a chain of `point` can use: type "sql", the same set,
// read from the same destination (the runner reads one) and the same source
// instance; oldest first. Takes the listing over (the candidates are moved
// out of it).
std::vector<ManifestInfo> sqlChainCandidates(std::vector<ManifestInfo> listed, const ManifestInfo& point);
// The candidate of `point`'s key, else the newest, else none.
std::optional<ManifestInfo> initialStopPoint(const std::vector<ManifestInfo>& candidates, const ManifestInfo& point);

// "Will apply 1 full + 1 differential + 3 log backups in sequence." or
// "Empty chain." for the types of a chain, oldest first.
std::string describeChainTypes(const std::vector<std::string>& types);

struct SqlChainSummary {
  std::string text;                   // one line, or one line per database when their chains differ
  bool noFull = false;                // a database's chain has no full to start from
  std::vector<std::string> problems;  // other refusals, "<database>: <why>"
};

// The chains the runner will apply to reach `stopPoint` for `databases`
// (empty: every database of the stop point), built by planSqlChain over
// every candidate (the chain follows LSNs, not the points' times).
SqlChainSummary summarizeSqlChain(const std::vector<ManifestInfo>& candidates, const ManifestInfo& stopPoint,
                                  const std::set<std::string>& databases, const std::optional<SystemTime>& stopAt);

struct SqlFileMoveInput {
  std::string database;
  std::string logicalName;
  std::string targetPath;
};
// "<database>:<logical name>" -> path for every row with all three set
// (trimmed; a later row replaces an earlier one); none when no row is complete.
std::optional<std::map<std::string, std::string>> buildSqlFileMoves(const std::vector<SqlFileMoveInput>& rows);

// A finished run as the result panel shows it: the runner's reports, then one
// failed report per selected database the restore point reached does not hold
// (the runner skips those silently).
struct SqlResultView {
  bool success = false;
  std::vector<SqlDatabaseRestoreReport> reports;
  std::vector<std::string> missing;
};
SqlResultView sqlResultView(const SqlRestoreResult& result, const std::set<std::string>& selected);

// The message of a cancelled run, naming the databases finished before it.
std::string sqlCancelMessage(const std::vector<SqlDatabaseRestoreReport>& finishedBeforeCancel);

}  // namespace corvane::ui
