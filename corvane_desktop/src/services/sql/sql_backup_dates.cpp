#include "services/sql/sql_backup_dates.h"

#include <algorithm>

namespace corvane {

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
  std::vector<bool> inOrder(n);
  for (std::size_t k = 0; k < n; ++k) {
    inOrder[k] = dated[k] && (!laterBefore[k] || *laterBefore[k] <= *dated[k]) &&
                 (!earlierAfter[k] || *dated[k] <= *earlierAfter[k]);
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
