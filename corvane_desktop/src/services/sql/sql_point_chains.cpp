#include "services/sql/sql_point_chains.h"

#include <set>

namespace corvane {

void SqlPointChains::add(const std::string& key, const Json& manifest) {
  auto& mine = byPoint_[key];
  if (!manifest.is_object() || manifest.value("type", std::string()) != "sql") return;
  auto databases = manifest.find("databases");
  if (databases == manifest.end() || !databases->is_array()) return;
  for (const Json& entry : *databases) {
    if (!entry.is_object()) continue;
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) continue;
    Json element = entry;
    element.erase("chunk_hashes");  // the chain needs the LSNs, not the data
    auto& stored = byDatabase_[name->get<std::string>()];
    mine.emplace_back(name->get<std::string>(), stored.size());
    stored.push_back(SqlStoredBackup::of(key, std::move(element)));
  }
}

std::optional<std::vector<std::string>> SqlPointChains::needs(const std::string& key) const {
  auto point = byPoint_.find(key);
  if (point == byPoint_.end()) return std::nullopt;
  std::set<std::string> needed;
  for (const auto& [name, index] : point->second) {
    const std::vector<SqlStoredBackup>& stored = byDatabase_.at(name);
    // Damage records are not read here: a chain leaning on a damaged piece
    // still needs that piece kept (the next backup starts a new base).
    const SqlChainPlan plan = planSqlChain(stored, stored[index], std::nullopt, /*avoidDamaged=*/false);
    if (plan.chain.empty()) return std::nullopt;
    for (const SqlStoredBackup& b : plan.chain) {
      if (b.manifestKey != key) needed.insert(b.manifestKey);
    }
    // The chain's full lies on an earlier recovery fork than the point (a
    // roll-back came between): the backups that record the forks' descent
    // tell a restore that the full is on the point's path, so they stay too.
    const SqlStoredBackup& end = stored[index];
    if (!end.lsns || !plan.chain.front().lsns) continue;
    std::vector<SqlBackupLsns> known;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      if (!stored[i].lsns) continue;
      known.push_back(*stored[i].lsns);
      at.push_back(i);
    }
    for (std::size_t step : lineStepsBackTo(known, *end.lsns, plan.chain.front().lsns->lastForkGuid)) {
      if (stored[at[step]].manifestKey != key) needed.insert(stored[at[step]].manifestKey);
    }
  }
  return std::vector<std::string>(needed.begin(), needed.end());
}

}  // namespace corvane
