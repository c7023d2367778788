#include "services/sql/sql_chain_plan.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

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

// A full or differential taken after the time cannot be rolled back to it,
// so none is used even when newer.
SqlChainPlan chainToTime(const std::vector<SqlStoredBackup>& everything, const SqlStoredBackup& e, SystemTime stopAt,
                         bool avoidDamaged) {
  const std::vector<SqlStoredBackup> all = usable(everything, avoidDamaged, e);
  const auto stopSecs = std::chrono::floor<std::chrono::seconds>(stopAt);
  const SqlStoredBackup* last = nullptr;
  std::optional<SystemTime> lastFinish;
  for (const SqlStoredBackup& b : all) {
    if (b.type() != "log" || (e.lsns && b.lsns->lastLsn > e.lsns->lastLsn)) continue;
    const std::optional<SystemTime> finish = b.finishUtc();
    if (!finish) continue;
    if (!lastFinish || *finish > *lastFinish) lastFinish = finish;
    if (*finish >= stopSecs && (!last || b.lsns->lastLsn < last->lsns->lastLsn)) last = &b;
  }
  const int zone = e.element.value("time_zone", 0);
  if (!last) {
    return refused(SqlChainProblem::other,
                   "no stored log up to this restore point covers " + sqlServerLocalTime(stopAt, zone) +
                       " (server time)" +
                       (lastFinish ? "; the last one ends " + sqlServerLocalTime(*lastFinish, zone)
                                   : std::string("; none is stored")));
  }
  // The log's own base when it finished by then; else the newest full
  // finished by then that the log chain reaches from.
  const SqlStoredBackup* full = nullptr;
  for (const SqlStoredBackup& b : all) {
    if (b.type() != "full" || b.lsns->checkpointLsn != last->lsns->databaseBackupLsn) continue;
    const std::optional<SystemTime> finish = b.finishUtc();
    if (finish && *finish <= stopAt) full = &b;
  }
  for (const SqlStoredBackup& b : all) {
    if (full && full->lsns->checkpointLsn == last->lsns->databaseBackupLsn) break;
    if (b.type() != "full" || b.lsns->lastLsn > last->lsns->lastLsn) continue;
    const std::optional<SystemTime> finish = b.finishUtc();
    if (!finish || *finish > stopAt) continue;
    if (!full || b.lsns->checkpointLsn > full->lsns->checkpointLsn) full = &b;
  }
  if (!full) {
    return refused(SqlChainProblem::noFull,
                   "no stored full finished at or before " + sqlServerLocalTime(stopAt, zone) + " (server time)");
  }
  std::vector<SqlStoredBackup> chain{*full};
  const SqlStoredBackup* diff = nullptr;
  for (const SqlStoredBackup& b : all) {
    if (b.type() != "differential" || b.lsns->differentialBaseLsn != full->lsns->checkpointLsn) continue;
    const std::optional<SystemTime> finish = b.finishUtc();
    if (!finish || *finish > stopAt || b.lsns->lastLsn > last->lsns->lastLsn) continue;
    if (!diff || b.lsns->lastLsn > diff->lsns->lastLsn) diff = &b;
  }
  if (diff) chain.push_back(*diff);
  return withLogs(all, std::move(chain), *last);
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

}  // namespace

SqlStoredBackup SqlStoredBackup::of(std::string manifestKey, const SqlBackupLsns& lsns) {
  return SqlStoredBackup{std::move(manifestKey), Json{{"backup_type", lsns.backupType}}, lsns};
}

SqlChainPlan planSqlChain(const std::vector<SqlStoredBackup>& all, const SqlStoredBackup& e,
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
