#pragma once
// Which SQL Server restore point is the newest, by the order the server gave
// its backups rather than by the agent's clock. A run's manifest is named by
// the time its run began; a clock set back names a later log as an older
// point, and "the newest" by name then quietly brings back the backup before
// it. Within one recovery path the server's LSNs only grow, so for each
// database the end of the live line is the backup with the highest last LSN
// among those no later roll-back left behind (a recovery fork recorded by
// another backup that left its fork at or before its end). A database
// dropped and made again under its name is another database whose LSNs
// start low again: only the history (recovery forks joined by backups that
// span them) of the database the newest listed point holds is judged.
//
// Points are judged among those of one set on one destination, the set and
// destination of the listing's newest point. Pure; any thread.

#include <cstddef>
#include <optional>
#include <set>
#include <vector>

#include "services/catalog/manifest_info.h"
#include "services/sql/sql_backup_chain.h"

namespace corvane {

struct SqlPointOrder {
  // Index in the listing of the point holding the live line's end for the
  // most databases (the newest listed on a tie); nothing when no point of
  // that set and destination records LSNs.
  std::optional<std::size_t> newest;
  // Points dated before a point whose backups they follow on the same
  // recovery path: their time disagrees with the server's order.
  std::set<std::size_t> datedOutOfOrder;
};

// One backup of one database and where its point is listed (lower: newer).
struct SqlListedBackup {
  std::size_t point = 0;
  SqlBackupLsns lsns;
};

// Which of one database's backups ends its live line, by the rule above:
// among the backups of the history the newest listed one belongs to, the
// highest last LSN that no roll-back left behind. Nothing when none is given.
std::optional<std::size_t> sqlLiveLineEnd(const std::vector<SqlListedBackup>& backups);

// `points` newest first, as the listings give them.
SqlPointOrder orderSqlRestorePoints(const std::vector<ManifestInfo>& points);

}  // namespace corvane
