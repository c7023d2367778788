#pragma once
// The chain of backups a SQL restore applies to one database, decided from
// the LSNs every manifest element records. SqlRestoreRunner restores by it,
// and the restore page describes a chain by the same rule before the run, so
// what the page promises is what the runner does.
//
// Without a stop time: a full alone; a differential after the full whose
// checkpoint is its base; a log after the newest full it can follow, that
// full's newest differential not past the log, then the logs that continue
// it, ending at the chosen log. With a stop time the chain ends at the first
// log (up to the chosen point) finished at or after it and starts from the
// newest full (and differential) finished at or before it. Elements without
// LSNs restore only as a lone full. Pure; any thread.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/time_format.h"
#include "services/sql/sql_backup_chain.h"

namespace corvane {

// One backup of one database as a manifest element records it.
struct SqlStoredBackup {
  std::string manifestKey;
  nlohmann::ordered_json element;
  std::optional<SqlBackupLsns> lsns;

  static SqlStoredBackup of(std::string manifestKey, nlohmann::ordered_json element);
  // The LSNs' type when recorded, else "backup_type" ("full" when absent).
  std::string type() const;
  // msdb's finish time (server local, offset in 15-minute units) as UTC.
  std::optional<SystemTime> finishUtc() const;
};

// Why no chain could be built: `noFull` when no stored full can start it,
// `other` for a missing link or a backup without LSNs.
enum class SqlChainProblem { none, noFull, other };

struct SqlChainPlan {
  std::vector<SqlStoredBackup> chain;  // oldest first; empty when refused
  SqlChainProblem problem = SqlChainProblem::none;
  std::string error;  // the refusal, as the runner reports it
};

// The chain that restores `chosen` (or reaches `stopAt`) from `stored`: every
// element of the database on one destination up to the chosen restore point.
SqlChainPlan planSqlChain(const std::vector<SqlStoredBackup>& stored, const SqlStoredBackup& chosen,
                          const std::optional<SystemTime>& stopAt);

// The server-local 'YYYY-MM-DDThh:mm:ss' of a UTC time, with the offset an
// element records (15-minute units).
std::string sqlServerLocalTime(SystemTime t, int quarterHours);

}  // namespace corvane
