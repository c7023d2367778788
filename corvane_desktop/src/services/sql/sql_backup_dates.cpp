#include "services/sql/sql_backup_dates.h"

#include <algorithm>

namespace corvane {

namespace {

// For each recovery fork a roll-back left, the earliest date of a backup on
// a fork started from it: every backup ending on the fork was taken before
// that (the database never returns to a fork it left), so a later date of
// one of them is not believed.
std::map<std::string, SystemTime> leftBefore(const std::vector<SqlStoredBackup>& all) {
  std::map<std::string, std::string> parentOf;
  for (const SqlStoredBackup& b : all) {
    if (!b.lsns || b.lsns->firstForkGuid.empty() || b.lsns->firstForkGuid == b.lsns->lastForkGuid) continue;
    parentOf.emplace(b.lsns->lastForkGuid, b.lsns->firstForkGuid);
  }
  std::map<std::string, SystemTime> bound;
  for (const SqlStoredBackup& b : all) {
    if (!b.lsns) continue;
    const auto parent = parentOf.find(b.lsns->lastForkGuid);
    const std::optional<SystemTime> date = b.finishUtc();
    if (parent == parentOf.end() || !date) continue;
    auto [it, added] = bound.emplace(parent->second, *date);
    if (!added && *date < it->second) it->second = *date;
  }
  return bound;
}

}  // namespace

SqlDatedLine datedSqlLine(const std::vector<SqlStoredBackup>& all, std::vector<std::size_t> members) {
  SqlDatedLine line;
  std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
    if (all[a].lsns->lastLsn != all[b].lsns->lastLsn) return all[a].lsns->lastLsn < all[b].lsns->lastLsn;
    // A full or differential ending where a log ends was taken after it.
    return (all[a].type() == "log") > (all[b].type() == "log");
  });
  line.order = members;
  const std::size_t n = members.size();
  std::vector<std::optional<SystemTime>> dated(n), laterBefore(n), earlierAfter(n);
  for (std::size_t k = 0; k < n; ++k) dated[k] = all[members[k]].finishUtc();
  for (std::size_t k = 1; k < n; ++k) {
    laterBefore[k] = laterBefore[k - 1];
    if (dated[k - 1] && (!laterBefore[k] || *dated[k - 1] > *laterBefore[k])) laterBefore[k] = dated[k - 1];
  }
  for (std::size_t k = n; k-- > 1;) {
    earlierAfter[k - 1] = earlierAfter[k];
    if (dated[k] && (!earlierAfter[k - 1] || *dated[k] < *earlierAfter[k - 1])) earlierAfter[k - 1] = dated[k];
  }
  // Two lines are never live at once: a backup of a fork a roll-back left
  // was taken before the first backup of the line that left it.
  const std::map<std::string, SystemTime> forkLeft = leftBefore(all);
  std::vector<std::optional<SystemTime>> before(n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto it = forkLeft.find(all[members[k]].lsns->lastForkGuid);
    if (it != forkLeft.end()) before[k] = it->second;
  }
  std::vector<bool> inOrder(n);
  for (std::size_t k = 0; k < n; ++k) {
    inOrder[k] = dated[k] && (!laterBefore[k] || *laterBefore[k] <= *dated[k]) &&
                 (!earlierAfter[k] || *dated[k] <= *earlierAfter[k]) && (!before[k] || *dated[k] <= *before[k]);
  }
  std::optional<SystemTime> believedBefore;
  for (std::size_t k = 0; k < n; ++k) {
    SqlTakenWithin& t = line.taken[members[k]];
    t.datedInOrder = inOrder[k];
    if (inOrder[k]) {
      t.earliest = t.latest = dated[k];
      believedBefore = dated[k];
    } else {
      t.earliest = believedBefore;
    }
  }
  std::optional<SystemTime> believedAfter;
  for (std::size_t k = n; k-- > 0;) {
    SqlTakenWithin& t = line.taken[members[k]];
    if (inOrder[k]) {
      believedAfter = dated[k];
    } else {
      t.latest = believedAfter;
      if (before[k] && (!t.latest || *before[k] < *t.latest)) t.latest = before[k];
    }
  }
  return line;
}

std::vector<SqlBackupLsns> knownSqlLsns(const std::vector<SqlStoredBackup>& all) {
  std::vector<SqlBackupLsns> known;
  for (const SqlStoredBackup& b : all) {
    if (b.lsns) known.push_back(*b.lsns);
  }
  return known;
}

SqlDatedLine sqlLineUpTo(const std::vector<SqlStoredBackup>& all, const std::vector<SqlBackupLsns>& known,
                         const std::optional<SqlBackupLsns>& end) {
  const SqlForkLine line = end ? SqlForkLine::of(known, *end) : SqlForkLine();
  std::vector<std::size_t> members;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& l = all[i].lsns;
    if (l && line.holds(*l) && (!end || l->lastLsn <= end->lastLsn)) members.push_back(i);
  }
  return datedSqlLine(all, std::move(members));
}

}  // namespace corvane
