#pragma once
// Which SQL Server backups a destination can restore from, by their LSNs.
//
// Every database element of a "sql" manifest records the backup's LSNs as
// msdb gave them (decimal strings). From the elements of one database found
// on one destination, the chain a restore can follow is: the newest full,
// its newest differential (whose base is that full's checkpoint), then the
// log backups that continue it, each starting at or before the LSN reached
// and ending after it. A new differential or log backup is worth storing on
// a destination only when it extends that chain; otherwise the run takes a
// full instead, so no stored backup depends on one the destination lacks.
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

struct SqlBackupLsns {
  std::string backupType;  // "full", "differential" or "log"
  std::uint64_t firstLsn = 0;
  std::uint64_t lastLsn = 0;
  std::uint64_t checkpointLsn = 0;
  std::uint64_t databaseBackupLsn = 0;
  std::optional<std::uint64_t> differentialBaseLsn;
  // msdb's recovery forks of the backup: the fork its LSNs start on and the
  // one they end on, and where the second left the first (only when they
  // differ). Empty when not recorded (an older manifest): such a backup
  // joins chains by its LSNs alone.
  std::string firstForkGuid{};
  std::string lastForkGuid{};
  std::optional<std::uint64_t> forkPointLsn{};
  // A chunk of this backup is recorded damaged (or is missing) on the
  // destination: no restore can read it, so no chain may lean on it.
  bool damaged = false;
};

// The recovery path one backup ends on, as far as the stored backups tell:
// its own fork up to its last LSN, then each fork that one left, up to the
// fork point where it left (a backup spanning two forks records the point).
// A roll-back (a restore WITH RECOVERY) starts a new fork, so the line the
// database left behind is not on the path although its LSNs may be.
class SqlForkLine {
 public:
  SqlForkLine() = default;  // holds every backup
  static SqlForkLine of(const std::vector<SqlBackupLsns>& stored, const SqlBackupLsns& end);
  // Whether `b` lies on the path: it ends on one of its forks, no later than
  // the path leaves that fork. Backups that record no fork (and paths of a
  // backup that records none) are judged by their LSNs alone, as before.
  bool holds(const SqlBackupLsns& b) const;

 private:
  std::vector<std::pair<std::string, std::uint64_t>> forks_;  // newest first: fork, last LSN on the path
};

// The stored backups (indexes into `stored`) that record the steps of
// `end`'s line from its own fork back to `fork`: for each fork on the way,
// the backup spanning into it from its parent that SqlForkLine::of follows
// (`end` itself is not listed). A restore of `end` from a backup on `fork`
// knows that backup is on its path only through them. Stops where no stored
// backup records a step.
std::vector<std::size_t> lineStepsBackTo(const std::vector<SqlBackupLsns>& stored, const SqlBackupLsns& end,
                                         const std::string& fork);

// Whether a recovery fork recorded by `stored` left `b`'s fork at or before
// `b`'s end: the database was restored to an earlier point and went on.
bool leftBehindByFork(const std::vector<SqlBackupLsns>& stored, const SqlBackupLsns& b);

// The LSNs of one manifest database element; nothing when it has none (a
// manifest written before they were recorded) or they do not parse.
std::optional<SqlBackupLsns> lsnsOfManifestEntry(const nlohmann::ordered_json& entry);

// The LSN a restore of this destination's backups of one database reaches,
// or nothing when it holds no full with LSNs.
std::optional<std::uint64_t> restorableChainEnd(const std::vector<SqlBackupLsns>& stored);

// Whether `next` (a differential or a log) can be restored on top of what the
// destination stores, by the rule a restore follows (planSqlChain): a
// differential needs the full of its base; a log the full it records as its
// base and the logs that carry that full to it. Fulls always fit.
bool extendsStoredChain(const std::vector<SqlBackupLsns>& stored, const SqlBackupLsns& next);

// Whether the destination stores any sound full of the database (with LSNs).
bool hasStoredFull(const std::vector<SqlBackupLsns>& stored);

}  // namespace corvane
