#pragma once
// What SQL Server restore points need of each other, for retention: a point
// holding a differential needs the point of its full, one holding a log the
// points of its full, of that full's differential and of the logs between,
// by the very chain a restore of it would follow (planSqlChain), and, when a
// roll-back lies between that chain's full and the point, the backups that
// record the recovery forks' descent from the full's fork to the point's
// (without them a restore cannot tell the full is on the point's path). A point
// whose chain for some database cannot be planned from the points there (its
// full is gone) restores nothing of that database: it has no needs and does
// not count as restorable.
//
// Holds each database element of every point added without its chunk list.
// Not thread-safe; one retention at a time.

#include <map>
#include <string>
#include <vector>

#include "services/housekeeping/retention_pruner.h"
#include "services/sql/sql_chain_plan.h"

namespace corvane {

class SqlPointChains : public PointChains {
 public:
  void add(const std::string& key, const Json& manifest) override;
  std::optional<std::vector<std::string>> needs(const std::string& key) const override;

 private:
  // Database name -> its backups on the destination.
  std::map<std::string, std::vector<SqlStoredBackup>> byDatabase_;
  // Point -> its backups, as (database name, index in byDatabase_).
  std::map<std::string, std::vector<std::pair<std::string, std::size_t>>> byPoint_;
};

}  // namespace corvane
