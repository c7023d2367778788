#include "services/sql/sql_point_order.h"

#include <functional>
#include <map>
#include <string>

#include "services/sql/sql_backup_chain.h"

namespace corvane {

namespace {

using Element = SqlListedBackup;

bool sameGroup(const ManifestInfo& a, const ManifestInfo& b) {
  return a.isSql() && b.isSql() && a.backupSet.id() == b.backupSet.id() && a.destinationIndex == b.destinationIndex;
}

// Which history each backup of one database name belongs to: recovery forks
// joined by a backup that spans two of them are one database's; a database
// dropped and made again under its name starts forks no backup joins to the
// old ones (and its LSNs start low again). Backups that record no fork share
// one history. Returns, per element, the name of its history's root.
std::vector<std::string> historiesOf(const std::vector<Element>& elements) {
  std::map<std::string, std::string> parent;
  std::function<std::string(const std::string&)> root = [&](const std::string& f) -> std::string {
    auto it = parent.find(f);
    if (it == parent.end() || it->second == f) return f;
    return it->second = root(it->second);
  };
  for (const Element& e : elements) {
    const SqlBackupLsns& l = e.lsns;
    if (l.firstForkGuid.empty() || l.lastForkGuid.empty()) continue;
    parent.try_emplace(l.firstForkGuid, l.firstForkGuid);
    parent.try_emplace(l.lastForkGuid, l.lastForkGuid);
    const std::string a = root(l.firstForkGuid), b = root(l.lastForkGuid);
    if (a != b) parent[a] = b;
  }
  std::vector<std::string> out;
  for (const Element& e : elements) out.push_back(e.lsns.lastForkGuid.empty() ? std::string() : root(e.lsns.lastForkGuid));
  return out;
}

}  // namespace

std::optional<std::size_t> sqlLiveLineEnd(const std::vector<SqlListedBackup>& backups) {
  if (backups.empty()) return std::nullopt;
  std::vector<SqlBackupLsns> all;
  for (const SqlListedBackup& b : backups) all.push_back(b.lsns);
  // The live database's history is the one the newest listed point holds:
  // LSNs tell nothing between two databases that had one name.
  const std::vector<std::string> history = historiesOf(backups);
  std::size_t newestListed = 0;
  for (std::size_t k = 1; k < backups.size(); ++k) {
    if (backups[k].point < backups[newestListed].point) newestListed = k;
  }
  std::optional<std::size_t> end;
  for (std::size_t k = 0; k < backups.size(); ++k) {
    const SqlListedBackup& b = backups[k];
    if (history[k] != history[newestListed] || leftBehindByFork(all, b.lsns)) continue;
    // On equal LSNs (copies of one backup) the newer listed wins.
    if (!end || b.lsns.lastLsn > backups[*end].lsns.lastLsn ||
        (b.lsns.lastLsn == backups[*end].lsns.lastLsn && b.point < backups[*end].point)) {
      end = k;
    }
  }
  return end;
}

SqlPointOrder orderSqlRestorePoints(const std::vector<ManifestInfo>& points) {
  SqlPointOrder order;
  const ManifestInfo* first = nullptr;
  for (const ManifestInfo& p : points) {
    if (p.isSql()) {
      first = &p;
      break;
    }
  }
  if (!first) return order;
  std::map<std::string, std::vector<Element>> byDatabase;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!sameGroup(points[i], *first)) continue;
    const auto dbs = points[i].manifest.find("databases");
    if (dbs == points[i].manifest.end() || !dbs->is_array()) continue;
    for (const auto& entry : *dbs) {
      if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
      if (std::optional<SqlBackupLsns> lsns = lsnsOfManifestEntry(entry)) {
        byDatabase[entry["name"].get<std::string>()].push_back(Element{i, *lsns});
      }
    }
  }
  std::map<std::size_t, int> ends;
  for (const auto& [name, elements] : byDatabase) {
    std::vector<SqlBackupLsns> all;
    for (const Element& e : elements) all.push_back(e.lsns);
    const std::optional<std::size_t> endAt = sqlLiveLineEnd(elements);
    const Element* end = endAt ? &elements[*endAt] : nullptr;
    if (end) ++ends[end->point];
    // A point listed as older than one whose backup its own follows.
    for (const Element& follower : elements) {
      const SqlForkLine line = SqlForkLine::of(all, follower.lsns);
      for (const Element& followed : elements) {
        if (follower.point > followed.point && follower.lsns.lastLsn > followed.lsns.lastLsn &&
            line.holds(followed.lsns)) {
          order.datedOutOfOrder.insert(follower.point);
        }
      }
    }
  }
  for (const auto& [point, count] : ends) {
    if (!order.newest || count > ends[*order.newest]) order.newest = point;
  }
  return order;
}

}  // namespace corvane
