#pragma once
// The chain of backups a SQL restore applies to one database, decided from
// the LSNs every manifest element records, never from the times the agent's
// clock gave the restore points. SqlRestoreRunner restores by it, the backup
// runner stores a differential or log only where it would plan one, and the
// restore page describes a chain by the same rule before the run, so what
// the page promises is what the runner does.
//
// Without a stop time: a full alone; a differential after the full whose
// checkpoint is its base; a log after the full it records as its base
// (database_backup_lsn), that full's newest differential not past the log,
// then the logs of that base that continue it, ending at the chosen log.
// When a full taken after that base lies inside the log's reach, the
// database was restored to the base and backed up on (a roll-back): the
// differentials and logs of the abandoned line are passed over. A log whose
// base is not stored is refused, naming the base's checkpoint LSN.
//
// With a stop time the chain follows the recovery line the database was on
// at that time: the line of the fork with a backup taken for certain by the
// time and another taken for certain from it on (a time before a roll-back
// lies on the line the roll-back left); failing that, the line of the fork
// whose first backup came first after the time (a line's first log covers
// every time from the roll-back that started it), unless that fork is on the
// chosen point's line; else the chosen point's line. A choice of line that
// rests on the date of another line's backup that cannot be believed is
// refused, naming it. The
// chosen point bounds the time, not the line: a point taken after the time
// restores it along whichever line held it. On that line the chain ends at
// the first log taken for certain at or after the time and starts from that
// log's base when it was taken for certain by then, else from the newest
// full (and differential) taken for certain by then that the logs carry.
// When a backup was taken is read from the order the server took the
// line's backups in (LSNs): a date that order contradicts (a clock set back
// or forward) is believed for neither backup of the pair, which is then
// known only to lie between the nearest backups whose dates agree; a time
// that falls there is refused, naming the points. So is a backup of a line a
// roll-back left dated after the first backup of the line that left it
// (sql_backup_dates.h): two lines are never live at once.
//
// Every chain is checked against the rules SQL Server restores by
// (sqlChainBreak) and refused, before anything is restored, when it breaks
// one. Elements without LSNs restore only as a lone full; backups marked
// damaged are never part of a chain. Pure; any thread.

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
  // A backup known by its LSNs alone (one a run has just taken).
  static SqlStoredBackup of(std::string manifestKey, const SqlBackupLsns& lsns);
  // The LSNs' type when recorded, else "backup_type" ("full" when absent).
  std::string type() const;
  // msdb's finish time (server local, offset in 15-minute units) as UTC.
  std::optional<SystemTime> finishUtc() const;
  bool damaged() const { return lsns && lsns->damaged; }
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
// element of the database on one destination, in any order. With
// `avoidDamaged` false, pieces marked damaged are planned like sound ones
// (the backup runner asks which pieces a chain would lean on).
SqlChainPlan planSqlChain(const std::vector<SqlStoredBackup>& stored, const SqlStoredBackup& chosen,
                          const std::optional<SystemTime>& stopAt, bool avoidDamaged = true);

// Where `chain` (oldest first) breaks a rule SQL Server applies as it
// restores: it starts with a full; a differential is based on that full and
// begins where the data restored before it ends or later; a log begins at or
// before the LSN reached and ends at or after it, on the recovery path the
// data is on (a log on one fork follows data on that fork; a log spanning a
// fork point follows data on its first fork up to the point, or data on its
// last fork from the point on). Nothing when SQL Server would take it;
// planSqlChain refuses a chain that breaks one, before any RESTORE.
std::optional<std::string> sqlChainBreak(const std::vector<SqlStoredBackup>& chain);

// What storing `next` (a differential or log a run has just taken) beside
// `stored` would lean on.
struct SqlChainJoin {
  bool fits = false;  // a restore of it plans over sound pieces alone
  std::string reason;  // why not
  // The chain it would follow leans on a piece marked damaged; `baseDamaged`:
  // that piece is the chain's full.
  bool leansOnDamage = false;
  bool baseDamaged = false;
};
SqlChainJoin joinStoredChain(const std::vector<SqlBackupLsns>& stored, const SqlBackupLsns& next);

// The server-local 'YYYY-MM-DDThh:mm:ss' of a UTC time, with the offset an
// element records (15-minute units).
std::string sqlServerLocalTime(SystemTime t, int quarterHours);

}  // namespace corvane
