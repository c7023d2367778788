#pragma once
// When each backup of one SQL Server recovery line was taken, as far as the
// dates msdb gave the backups can be believed. Along one line the server's
// LSNs only grow, so the line's backups ordered by last LSN are in the order
// they were taken. A date that order contradicts (a backup dated before one
// it follows, as under a clock set back or forward) cannot tell which of the
// pair is wrong, so neither date is believed: each such backup is known only
// to have been taken between the nearest backups whose dates agree with the
// order (without bound on a side that has none). Two lines are never live at
// once: every backup of a recovery fork a roll-back left was taken before the
// first backup of a fork started from it, so a backup dated after that is
// dated out of order too, and known only to lie before it. Pure; any thread;
// a line costs a sort of its backups and a pass over every stored one.

#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "common/time_format.h"
#include "services/sql/sql_backup_chain.h"
#include "services/sql/sql_chain_plan.h"

namespace corvane {

// When one backup was taken.
struct SqlTakenWithin {
  std::optional<SystemTime> earliest;  // nothing: no bound
  std::optional<SystemTime> latest;
  bool datedInOrder = false;           // its own date agrees with every other one's
  bool takenBy(SystemTime t) const { return latest && *latest <= t; }
  bool takenFrom(SystemTime t) const { return earliest && *earliest >= t; }
  bool maybeAt(SystemTime t) const { return (!earliest || *earliest <= t) && (!latest || *latest >= t); }
};

// The backups of one line (indexes into the stored list) in the order the
// server took them, each with when it was taken.
struct SqlDatedLine {
  std::vector<std::size_t> order;
  std::map<std::size_t, SqlTakenWithin> taken;
};

// `members` (indexes into `all`, each with LSNs) dated as one line.
SqlDatedLine datedSqlLine(const std::vector<SqlStoredBackup>& all, std::vector<std::size_t> members);

// The LSNs of every stored backup that records them.
std::vector<SqlBackupLsns> knownSqlLsns(const std::vector<SqlStoredBackup>& all);

// The stored backups on the recovery line `end` ends (every one when `end`
// records no LSNs), up to `end`, dated.
SqlDatedLine sqlLineUpTo(const std::vector<SqlStoredBackup>& all, const std::vector<SqlBackupLsns>& known,
                         const std::optional<SqlBackupLsns>& end);

}  // namespace corvane
