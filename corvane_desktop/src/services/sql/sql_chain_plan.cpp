#include "services/sql/sql_chain_plan.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

#include "services/catalog/restore_point_order.h"
#include "services/sql/sql_backup_dates.h"

namespace corvane {

using Json = nlohmann::ordered_json;

SqlStoredBackup SqlStoredBackup::of(std::string manifestKey, Json element) {
  std::optional<SqlBackupLsns> lsns = lsnsOfManifestEntry(element);
  return SqlStoredBackup{std::move(manifestKey), std::move(element), std::move(lsns)};
}

std::string SqlStoredBackup::type() const {
  if (lsns) return lsns->backupType;
  const auto it = element.find("backup_type");
  return it != element.end() && it->is_string() ? it->get<std::string>() : std::string("full");
}

std::optional<SystemTime> SqlStoredBackup::finishUtc() const {
  const auto it = element.find("backup_finish_date");
  if (it == element.end() || !it->is_string()) return std::nullopt;
  const std::string text = it->get<std::string>();
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) < 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const std::time_t local = timegm(&tm);
  const int zone = element.value("time_zone", 0);
  return std::chrono::system_clock::from_time_t(local - static_cast<std::time_t>(zone) * 900) +
         std::chrono::milliseconds(ms);
}

std::string sqlServerLocalTime(SystemTime t, int quarterHours) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t) + static_cast<std::time_t>(quarterHours) * 900;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

namespace {

SqlChainPlan refused(SqlChainProblem problem, std::string error) {
  SqlChainPlan plan;
  plan.problem = problem;
  plan.error = std::move(error);
  return plan;
}

// The stored backups a chain ending at `end` may use: with LSNs, on the
// recovery path `end` lies on, and sound unless told.
std::vector<SqlStoredBackup> usable(const std::vector<SqlStoredBackup>& all, bool avoidDamaged,
                                    const SqlStoredBackup& end) {
  std::vector<SqlBackupLsns> known;
  for (const SqlStoredBackup& b : all) {
    if (b.lsns) known.push_back(*b.lsns);
  }
  const SqlForkLine line = end.lsns ? SqlForkLine::of(known, *end.lsns) : SqlForkLine();
  std::vector<SqlStoredBackup> out;
  for (const SqlStoredBackup& b : all) {
    if (b.lsns && !(avoidDamaged && b.damaged()) && line.holds(*b.lsns)) out.push_back(b);
  }
  return out;
}

// The full whose checkpoint is `checkpoint`; `damagedOne` tells whether a
// damaged copy of it is all there is.
const SqlStoredBackup* fullWithCheckpoint(const std::vector<SqlStoredBackup>& all, std::uint64_t checkpoint,
                                          const std::vector<SqlStoredBackup>& everything, bool& damagedOne) {
  for (const SqlStoredBackup& b : all) {
    if (b.type() == "full" && b.lsns->checkpointLsn == checkpoint) return &b;
  }
  damagedOne = false;
  for (const SqlStoredBackup& b : everything) {
    damagedOne = damagedOne || (b.lsns && b.type() == "full" && b.lsns->checkpointLsn == checkpoint && b.damaged());
  }
  return nullptr;
}

// The logs that carry a restore from LSN `end` to `last`, appended to
// `chain`; the refusal when one is missing.
std::optional<std::string> appendLogs(const std::vector<SqlStoredBackup>& all, std::uint64_t end,
                                      const SqlStoredBackup& last, std::vector<SqlStoredBackup>& chain) {
  for (;;) {
    if (last.lsns->firstLsn <= end && end <= last.lsns->lastLsn) {
      chain.push_back(last);
      return std::nullopt;
    }
    const SqlStoredBackup* next = nullptr;
    std::optional<std::uint64_t> nearest;
    for (const SqlStoredBackup& b : all) {
      if (!b.lsns || b.type() != "log" || b.lsns->lastLsn > last.lsns->lastLsn) continue;
      if (b.lsns->firstLsn <= end && b.lsns->lastLsn > end) {
        if (!next || b.lsns->lastLsn > next->lsns->lastLsn) next = &b;
      } else if (b.lsns->firstLsn > end && (!nearest || b.lsns->firstLsn < *nearest)) {
        nearest = b.lsns->firstLsn;
      }
    }
    if (!next) {
      const std::uint64_t gapEnd = nearest.value_or(last.lsns->firstLsn);
      return "no stored log continues from LSN " + std::to_string(end) + "; the next stored log begins at LSN " +
             std::to_string(gapEnd);
    }
    chain.push_back(*next);
    end = next->lsns->lastLsn;
  }
}

SqlChainPlan withLogs(const std::vector<SqlStoredBackup>& all, std::vector<SqlStoredBackup> chain,
                      const SqlStoredBackup& last) {
  if (auto error = appendLogs(all, chain.back().lsns->lastLsn, last, chain)) {
    return refused(SqlChainProblem::other, *error);
  }
  SqlChainPlan plan;
  plan.chain = std::move(chain);
  return plan;
}

// --- chains to a point in time ---
//
// Where a time falls is judged by the order SQL Server took the backups in,
// never by a date that order contradicts (sql_backup_dates.h): a time that
// falls where no date can be believed cannot be placed and is refused,
// naming the points.
//
// Each restore WITH RECOVERY starts a new recovery fork, and a fork once
// left is never live again: a fork with a backup taken for certain by a
// time and another taken for certain from it on was the database's fork at
// that time. A time is restored along the line of that fork, whichever
// restore point was chosen, as long as the point was taken after the time
// (the point bounds the time, not the line): a time before a roll-back lies
// on the line the roll-back left, and the backup after the roll-back holds
// none of it. A time between the last backup of a line and the first of the
// line a restore started after it is restored along the chosen point's line.

std::string versionText(const SqlStoredBackup& b) {
  const std::optional<std::int64_t> n = runNumberOfManifestKey(b.manifestKey);
  return n ? std::to_string(*n) : b.manifestKey;
}

std::string datedText(const SqlStoredBackup& b) {
  const std::string d = b.element.value("backup_finish_date", std::string());
  return d.empty() ? std::string("no date") : "dated " + d.substr(0, 19);
}

// The refusal of a time that falls among backups whose dates cannot be
// believed: `named` are their indexes.
std::string cannotPlaceNamed(const std::vector<SqlStoredBackup>& all, const std::vector<std::size_t>& named,
                             SystemTime stopAt, int zone) {
  std::string list;
  for (std::size_t k = 0; k < named.size(); ++k) {
    const SqlStoredBackup& b = all[named[k]];
    list += (k == 0 ? "" : (k + 1 == named.size() ? " and " : ", ")) + std::string("version ") + versionText(b) +
            " (" + b.type() + ", " + datedText(b) + ")";
  }
  return sqlServerLocalTime(stopAt, zone) + " (server time) cannot be placed among the backups around it: " + list +
         (named.size() == 1 ? " is" : " are") +
         " dated out of the order SQL Server took the backups in, as when a clock was set back or forward; choose "
         "a time away from " + (named.size() == 1 ? "it" : "them") + ", or restore a point with --version";
}

// The backups of `line` whose dates cannot be believed and that may have
// been taken at `stopAt`.
std::vector<std::size_t> unplacedAt(const SqlDatedLine& line, SystemTime stopAt) {
  std::vector<std::size_t> named;
  for (std::size_t i : line.order) {
    const SqlTakenWithin& t = line.taken.at(i);
    if (!t.datedInOrder && t.maybeAt(stopAt)) named.push_back(i);
  }
  return named;
}

std::string cannotPlace(const std::vector<SqlStoredBackup>& all, const SqlDatedLine& line, SystemTime stopAt,
                        int zone) {
  return cannotPlaceNamed(all, unplacedAt(line, stopAt), stopAt, zone);
}

struct TimedPlan {
  SqlChainPlan plan;
  std::optional<std::size_t> finalLog;  // index of the chain's last log
};

// The chain along `line` that brings the database to `stopAt`: the first
// log taken for certain at or after it, the newest full (and differential)
// taken for certain by then that the logs carry to it.
TimedPlan planAlong(const std::vector<SqlStoredBackup>& all, const SqlDatedLine& line, SystemTime stopAt, int zone,
                    bool avoidDamaged) {
  const auto stopSecs = std::chrono::floor<std::chrono::seconds>(stopAt);
  auto sound = [&](std::size_t i) { return !(avoidDamaged && all[i].damaged()); };
  TimedPlan out;
  std::optional<std::size_t> last;
  std::optional<SystemTime> lastFinish;
  for (std::size_t i : line.order) {
    if (all[i].type() != "log" || !sound(i)) continue;
    const SqlTakenWithin& t = line.taken.at(i);
    if (t.latest && *t.latest < stopSecs) {
      const std::optional<SystemTime> finish = all[i].finishUtc();
      if (finish && (!lastFinish || *finish > *lastFinish)) lastFinish = finish;
      continue;
    }
    if (!t.takenFrom(stopSecs)) {
      out.plan = refused(SqlChainProblem::other, cannotPlace(all, line, stopAt, zone));
      return out;
    }
    last = i;
    break;
  }
  if (!last) {
    out.plan = refused(SqlChainProblem::other,
                       "no stored log up to this restore point covers " + sqlServerLocalTime(stopAt, zone) +
                           " (server time)" +
                           (lastFinish ? "; the last one ends " + sqlServerLocalTime(*lastFinish, zone)
                                       : std::string("; none is stored")));
    return out;
  }
  const SqlStoredBackup& log = all[*last];
  out.finalLog = last;
  // The fulls taken for certain by then, the log's own base first, then
  // newest first; the first the logs carry to the final one starts the chain.
  std::vector<std::size_t> fulls;
  bool unplaced = false;
  for (std::size_t i : line.order) {
    if (all[i].type() != "full" || !sound(i) || all[i].lsns->lastLsn > log.lsns->lastLsn) continue;
    const SqlTakenWithin& t = line.taken.at(i);
    if (t.takenBy(stopAt)) {
      fulls.push_back(i);
    } else if (!t.datedInOrder && t.maybeAt(stopAt)) {
      unplaced = true;
    }
  }
  std::stable_sort(fulls.begin(), fulls.end(), [&](std::size_t a, std::size_t b) {
    const bool baseA = all[a].lsns->checkpointLsn == log.lsns->databaseBackupLsn;
    const bool baseB = all[b].lsns->checkpointLsn == log.lsns->databaseBackupLsn;
    if (baseA != baseB) return baseA;
    return all[a].lsns->checkpointLsn > all[b].lsns->checkpointLsn;
  });
  if (fulls.empty()) {
    out.plan = unplaced ? refused(SqlChainProblem::other, cannotPlace(all, line, stopAt, zone))
                        : refused(SqlChainProblem::noFull, "no stored full finished at or before " +
                                                               sqlServerLocalTime(stopAt, zone) + " (server time)");
    return out;
  }
  std::vector<SqlStoredBackup> logs;
  for (std::size_t i : line.order) {
    if (all[i].type() == "log" && sound(i)) logs.push_back(all[i]);
  }
  std::optional<SqlChainPlan> firstRefusal;
  for (std::size_t f : fulls) {
    const SqlStoredBackup& full = all[f];
    const SqlStoredBackup* diff = nullptr;
    for (std::size_t i : line.order) {
      const SqlStoredBackup& b = all[i];
      if (b.type() != "differential" || !sound(i) || b.lsns->differentialBaseLsn != full.lsns->checkpointLsn) continue;
      if (!line.taken.at(i).takenBy(stopAt) || b.lsns->lastLsn > log.lsns->lastLsn) continue;
      if (!diff || b.lsns->lastLsn > diff->lsns->lastLsn) diff = &b;
    }
    for (const bool withDiff : {true, false}) {
      if (withDiff && !diff) continue;
      std::vector<SqlStoredBackup> chain{full};
      if (withDiff) chain.push_back(*diff);
      SqlChainPlan plan = withLogs(logs, std::move(chain), log);
      if (!plan.chain.empty()) {
        out.plan = std::move(plan);
        return out;
      }
      if (!firstRefusal) firstRefusal = std::move(plan);
    }
  }
  out.plan = std::move(*firstRefusal);
  return out;
}

// The recovery fork the database was on at `stopAt`, when the stored
// backups tell it: its newest backup, and whether only the fork's first
// backup places it (`byFirst`); or why the time cannot be placed.
//
// A fork with a backup taken for certain by the time and another taken for
// certain from it on held the database then. Failing that, the time lies
// before every backup of some forks: a roll-back starts a fork, and a fork's
// first backup (the first log after the roll-back covers every time from
// it) holds the line from the roll-back on, so the fork whose first backup
// came first after the time is the one a restore follows (the forks started
// after it were started after that backup). That choice rests on the dates
// of the other forks' backups: one that cannot be believed and may have
// been taken at the time refuses it, naming the backup.
struct ForkAtTime {
  std::optional<std::size_t> newest;
  bool byFirst = false;
  std::optional<std::string> refusal;
};

ForkAtTime forkLiveAt(const std::vector<SqlStoredBackup>& all, const std::vector<SqlBackupLsns>& known,
                      SystemTime stopAt, int zone) {
  std::map<std::string, std::size_t> newest;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& l = all[i].lsns;
    if (!l || l->lastForkGuid.empty()) continue;
    auto it = newest.find(l->lastForkGuid);
    if (it == newest.end() || all[it->second].lsns->lastLsn < l->lastLsn) newest[l->lastForkGuid] = i;
  }
  struct Fork {
    std::size_t end;
    bool by = false, from = false;
    std::optional<SqlTakenWithin> first;  // when its first backup was taken
    std::vector<std::size_t> unplaced;
  };
  std::vector<Fork> forks;
  for (const auto& [fork, end] : newest) {
    const SqlDatedLine line = sqlLineUpTo(all, known, all[end].lsns);
    Fork f;
    f.end = end;
    for (std::size_t i : line.order) {
      if (all[i].lsns->lastForkGuid != fork) continue;
      const SqlTakenWithin& t = line.taken.at(i);
      if (!f.first) f.first = t;
      f.by = f.by || t.takenBy(stopAt);
      f.from = f.from || t.takenFrom(stopAt);
      if (!t.datedInOrder && t.maybeAt(stopAt)) f.unplaced.push_back(i);
    }
    forks.push_back(std::move(f));
  }
  ForkAtTime out;
  std::vector<const Fork*> live;
  for (const Fork& f : forks) {
    if (f.by && f.from) live.push_back(&f);
  }
  if (live.size() == 1) {
    out.newest = live[0]->end;
    return out;
  }
  if (!live.empty()) return out;
  const Fork* first = nullptr;
  for (const Fork& f : forks) {
    if (!f.first || !f.first->takenFrom(stopAt)) continue;
    if (!first || *f.first->earliest < *first->first->earliest) first = &f;
  }
  if (!first) return out;
  std::vector<std::size_t> unplaced;
  for (const Fork& f : forks) {
    if (&f != first) unplaced.insert(unplaced.end(), f.unplaced.begin(), f.unplaced.end());
  }
  if (!unplaced.empty()) {
    out.refusal = cannotPlaceNamed(all, unplaced, stopAt, zone);
    return out;
  }
  out.newest = first->end;
  out.byFirst = true;
  return out;
}

SqlChainPlan chainToTime(const std::vector<SqlStoredBackup>& all, const SqlStoredBackup& e, SystemTime stopAt,
                         bool avoidDamaged) {
  const std::vector<SqlBackupLsns> known = knownSqlLsns(all);
  const int zone = e.element.value("time_zone", 0);
  const SqlDatedLine chosenLine = sqlLineUpTo(all, known, e.lsns);
  const ForkAtTime live = forkLiveAt(all, known, stopAt, zone);
  if (live.refusal) return refused(SqlChainProblem::other, *live.refusal);
  std::optional<std::size_t> anchor = live.newest;
  // A fork placed by its first backup alone that the chosen point's line
  // passes through: that line is followed as it is.
  if (anchor && live.byFirst) {
    const std::string& fork = all[*anchor].lsns->lastForkGuid;
    for (std::size_t i : chosenLine.order) {
      if (all[i].lsns->lastForkGuid == fork) anchor.reset();
    }
  }
  if (anchor) {
    const SqlDatedLine line = sqlLineUpTo(all, known, all[*anchor].lsns);
    TimedPlan along = planAlong(all, line, stopAt, zone, avoidDamaged);
    if (along.plan.chain.empty()) return along.plan;
    if (std::find(chosenLine.order.begin(), chosenLine.order.end(), *along.finalLog) != chosenLine.order.end()) {
      return along.plan;
    }
    // Another line than the chosen point's held the database then: restored
    // along it when the point was taken after the time.
    for (std::size_t i : chosenLine.order) {
      if (all[i].manifestKey == e.manifestKey && chosenLine.taken.at(i).takenFrom(stopAt)) return along.plan;
    }
    // The point is older than the time.
    TimedPlan upToPoint = planAlong(all, chosenLine, stopAt, zone, avoidDamaged);
    if (upToPoint.plan.chain.empty()) return upToPoint.plan;
    return refused(SqlChainProblem::other, "no stored log up to this restore point covers " +
                                               sqlServerLocalTime(stopAt, zone) + " (server time); version " +
                                               versionText(all[*along.finalLog]) + " does");
  }
  TimedPlan along = planAlong(all, chosenLine, stopAt, zone, avoidDamaged);
  if (along.plan.problem == SqlChainProblem::noFull) {
    // A full of another line does not start this one's chain: say so.
    for (std::size_t i = 0; i < all.size(); ++i) {
      const std::optional<SystemTime> finish = all[i].finishUtc();
      if (!all[i].lsns || all[i].type() != "full" || !finish || *finish > stopAt) continue;
      if (std::find(chosenLine.order.begin(), chosenLine.order.end(), i) != chosenLine.order.end()) continue;
      along.plan.error = "no stored full on the line of this restore point finished at or before " +
                         sqlServerLocalTime(stopAt, zone) +
                         " (server time), and no stored log of the line a restore left to start it reaches that time";
      break;
    }
  }
  return along.plan;
}

// The chain of a log, from the full it records as its base.
SqlChainPlan chainOfLog(const std::vector<SqlStoredBackup>& everything, const SqlStoredBackup& e, bool avoidDamaged) {
  const std::vector<SqlStoredBackup> all = usable(everything, avoidDamaged, e);
  const std::uint64_t base = e.lsns->databaseBackupLsn;
  const SqlStoredBackup* full = nullptr;
  if (base == 0) {
    // Recorded without its base: the newest full the log can follow.
    for (const SqlStoredBackup& b : all) {
      if (b.type() == "full" && b.lsns->lastLsn <= e.lsns->lastLsn &&
          (!full || b.lsns->checkpointLsn > full->lsns->checkpointLsn)) {
        full = &b;
      }
    }
    if (!full) {
      return refused(SqlChainProblem::noFull,
                     "no stored full precedes this log (last LSN " + std::to_string(e.lsns->lastLsn) + ")");
    }
  } else {
    bool damagedOne = false;
    full = fullWithCheckpoint(all, base, everything, damagedOne);
    if (!full) {
      return refused(SqlChainProblem::noFull,
                     "no stored full precedes this log: its base, the full with checkpoint LSN " + std::to_string(base) +
                         (damagedOne ? ", is damaged on this destination" : ", is not stored on this destination"));
    }
  }
  // A later full inside the log's reach while the log still names the older
  // base: the database was restored to that base and went on from there.
  // Backups that record their recovery forks need no such guess: the path
  // has already left the abandoned line out.
  std::optional<std::uint64_t> abandonedUpTo;
  if (base != 0 && e.lsns->lastForkGuid.empty()) {
    for (const SqlStoredBackup& b : everything) {
      if (b.lsns && b.type() == "full" && b.lsns->checkpointLsn > base && b.lsns->checkpointLsn <= e.lsns->lastLsn) {
        abandonedUpTo = std::max(abandonedUpTo.value_or(0), b.lsns->checkpointLsn);
      }
    }
  }
  std::vector<SqlStoredBackup> logs;
  for (const SqlStoredBackup& b : all) {
    if (b.type() != "log") continue;
    if (base != 0 && b.lsns->databaseBackupLsn != 0 && b.lsns->databaseBackupLsn != base) continue;
    if (abandonedUpTo && b.lsns->lastLsn <= *abandonedUpTo) continue;
    logs.push_back(b);
  }
  std::vector<SqlStoredBackup> chain{*full};
  const SqlStoredBackup* diff = nullptr;
  for (const SqlStoredBackup& b : all) {
    if (abandonedUpTo) break;
    if (b.type() == "differential" && b.lsns->differentialBaseLsn == full->lsns->checkpointLsn &&
        b.lsns->lastLsn <= e.lsns->lastLsn && (!diff || b.lsns->lastLsn > diff->lsns->lastLsn)) {
      diff = &b;
    }
  }
  if (diff) chain.push_back(*diff);
  return withLogs(logs, std::move(chain), e);
}

// The chain before SQL Server's rules are checked on it.
SqlChainPlan planChain(const std::vector<SqlStoredBackup>& all, const SqlStoredBackup& e,
                       const std::optional<SystemTime>& stopAt, bool avoidDamaged);

}  // namespace

SqlStoredBackup SqlStoredBackup::of(std::string manifestKey, const SqlBackupLsns& lsns) {
  return SqlStoredBackup{std::move(manifestKey), Json{{"backup_type", lsns.backupType}}, lsns};
}

std::optional<std::string> sqlChainBreak(const std::vector<SqlStoredBackup>& chain) {
  if (chain.empty()) return std::string("the chain is empty");
  for (const SqlStoredBackup& b : chain) {
    if (!b.lsns) {
      if (chain.size() == 1 && b.type() == "full") return std::nullopt;
      return "the " + b.type() + " backup of " + b.manifestKey + " records no LSNs";
    }
  }
  auto span = [](const SqlBackupLsns& l) {
    return "LSN " + std::to_string(l.firstLsn) + "–" + std::to_string(l.lastLsn);
  };
  const SqlBackupLsns& full = *chain[0].lsns;
  if (full.backupType != "full") return "the chain starts with a " + full.backupType + " backup, not a full";
  std::uint64_t reached = full.lastLsn;
  std::string fork = full.lastForkGuid;
  for (std::size_t k = 1; k < chain.size(); ++k) {
    const SqlBackupLsns& b = *chain[k].lsns;
    const std::string what = "the " + b.backupType + " backup (" + span(b) + ", chain entry " + std::to_string(k) + ")";
    if (b.backupType == "differential") {
      if (b.differentialBaseLsn != full.checkpointLsn) {
        return what + " is not based on the full it follows (checkpoint LSN " + std::to_string(full.checkpointLsn) +
               ")";
      }
      if (reached > b.firstLsn) {
        return what + " begins before LSN " + std::to_string(reached) + ", where the backups before it end";
      }
    } else if (b.backupType == "log") {
      if (b.firstLsn > reached) {
        return what + " begins after LSN " + std::to_string(reached) + ", where the backups before it end";
      }
      if (b.lastLsn < reached) {
        return what + " ends before LSN " + std::to_string(reached) + ", where the backups before it end";
      }
      // SQL Server's recovery paths: a log on one fork follows data on that
      // fork; a log spanning a fork point follows data on its first fork up
      // to the point, or data on its last fork from the point on.
      if (!b.firstForkGuid.empty() && !fork.empty()) {
        const bool spans = b.firstForkGuid != b.lastForkGuid && b.forkPointLsn;
        const bool onPath = spans ? (fork == b.firstForkGuid && reached <= *b.forkPointLsn) ||
                                        (fork == b.lastForkGuid && reached >= *b.forkPointLsn)
                                  : fork == b.firstForkGuid;
        if (!onPath) {
          return what + " is on another recovery path than the backups before it, which end at LSN " +
                 std::to_string(reached) + " of recovery fork " + fork;
        }
      }
    } else {
      return what + " cannot follow other backups";
    }
    reached = b.lastLsn;
    if (!b.lastForkGuid.empty()) fork = b.lastForkGuid;
  }
  return std::nullopt;
}

SqlChainPlan planSqlChain(const std::vector<SqlStoredBackup>& all, const SqlStoredBackup& e,
                          const std::optional<SystemTime>& stopAt, bool avoidDamaged) {
  SqlChainPlan planned = planChain(all, e, stopAt, avoidDamaged);
  if (planned.chain.empty()) return planned;
  // The chain as SQL Server will judge it, before anything is restored.
  if (std::optional<std::string> broken = sqlChainBreak(planned.chain)) {
    return refused(SqlChainProblem::other, "SQL Server would refuse this chain: " + *broken);
  }
  return planned;
}

namespace {

SqlChainPlan planChain(const std::vector<SqlStoredBackup>& all, const SqlStoredBackup& e,
                       const std::optional<SystemTime>& stopAt, bool avoidDamaged) {
  if (stopAt) return chainToTime(all, e, *stopAt, avoidDamaged);
  SqlChainPlan plan;
  if (!e.lsns) {
    if (e.type() == "full") {
      plan.chain = {e};
      return plan;
    }
    return refused(SqlChainProblem::other, "the " + e.type() + " backup records no LSNs, so its chain cannot be built");
  }
  if (e.type() == "full") {
    plan.chain = {e};
    return plan;
  }
  if (e.type() == "log") return chainOfLog(all, e, avoidDamaged);
  const std::uint64_t base = e.lsns->differentialBaseLsn.value_or(0);
  bool damagedOne = false;
  const std::vector<SqlStoredBackup> sound = usable(all, avoidDamaged, e);
  const SqlStoredBackup* full = fullWithCheckpoint(sound, base, all, damagedOne);
  if (!full) {
    return refused(SqlChainProblem::noFull, "no stored full has checkpoint LSN " + std::to_string(base) +
                                                ", the base of this differential" +
                                                (damagedOne ? " (the stored one is damaged)" : ""));
  }
  plan.chain = {*full, e};
  return plan;
}

}  // namespace

SqlChainJoin joinStoredChain(const std::vector<SqlBackupLsns>& stored, const SqlBackupLsns& next) {
  SqlChainJoin join;
  if (next.backupType == "full") {
    join.fits = true;
    return join;
  }
  std::vector<SqlStoredBackup> all;
  for (const SqlBackupLsns& b : stored) all.push_back(SqlStoredBackup::of("", b));
  // The chain as it would be with every piece readable: a damaged piece on
  // it means the new backup needs a new base, not a way around the damage.
  const SqlChainPlan blind = planSqlChain(all, SqlStoredBackup::of("", next), std::nullopt, false);
  if (blind.chain.empty()) {
    join.reason = blind.error;
    return join;
  }
  for (std::size_t i = 0; i + 1 < blind.chain.size(); ++i) {
    const SqlStoredBackup& piece = blind.chain[i];
    if (!piece.damaged()) continue;
    join.leansOnDamage = true;
    join.baseDamaged = join.baseDamaged || i == 0;
    if (join.reason.empty()) {
      join.reason = "the stored " + piece.type() + " backup it builds on (LSN " + std::to_string(piece.lsns->firstLsn) +
                    "–" + std::to_string(piece.lsns->lastLsn) + ") is damaged";
    }
  }
  join.fits = !join.leansOnDamage;
  return join;
}

}  // namespace corvane
