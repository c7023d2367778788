#include "services/sql/sql_point_order.h"

#include <map>
#include <string>

#include "services/sql/sql_backup_chain.h"

namespace corvane {

namespace {

struct Element {
  std::size_t point;
  SqlBackupLsns lsns;
};

bool sameGroup(const ManifestInfo& a, const ManifestInfo& b) {
  return a.isSql() && b.isSql() && a.backupSet.id() == b.backupSet.id() && a.destinationIndex == b.destinationIndex;
}

}  // namespace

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
    const Element* end = nullptr;
    for (const Element& e : elements) {
      if (leftBehindByFork(all, e.lsns)) continue;
      // Listed newest first: on equal LSNs (copies of one backup) the newer name wins.
      if (!end || e.lsns.lastLsn > end->lsns.lastLsn) end = &e;
    }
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
