/*
 * Reads restore point manifests as loosely typed JSON and turns them into plain values and
 * sentences for the SQL restore page. A field that is absent or of the wrong type gives a default
 * or is passed over. For a chain, sqlChainCandidates narrows and orders the listing,
 * initialStopPoint picks from its result, and summarizeSqlChain plans each database and words the
 * plan through describeChainTypes. After a run, sqlResultView and sqlCancelMessage turn the
 * reports into what is shown. Nothing is kept between calls.
 */
#include "ui/screens/server_restore/sql_restore_rules.h"

#include <algorithm>
#include <cctype>

#include "services/sql/sql_chain_plan.h"

namespace corvane::ui {

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for the negative values
  // a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  // The early return leaves at least one character to find here; for "  ab " b is 2, the last
  // match is 3 and the length is 2.
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::int64_t number(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<std::int64_t>() : static_cast<std::int64_t>(it->get<double>());
}

// The result points into `manifest`, so it is valid only while that manifest lives unchanged. An
// empty array is still returned; null means there is no array at all.
const Json* databasesList(const Json& manifest) {
  if (!manifest.is_object()) return nullptr;
  const auto it = manifest.find("databases");
  return it != manifest.end() && it->is_array() ? &*it : nullptr;
}

}  // namespace

std::vector<SqlDatabaseEntry> sqlDatabasesOf(const Json& manifest) {
  std::vector<SqlDatabaseEntry> out;
  const Json* list = databasesList(manifest);
  if (!list) return out;
  for (const Json& e : *list) {
    SqlDatabaseEntry d;
    // An entry that is no object still gets a row, so the output has one row per array element.
    // Its restorable flag keeps the default false.
    if (!e.is_object()) {
      d.name = "unknown";
      d.named = false;
      d.backupType = "full";
      out.push_back(d);
      continue;
    }
    const auto name = e.find("name");
    d.named = name != e.end() && name->is_string();
    d.name = d.named ? name->get<std::string>() : std::string("unknown");
    const auto type = e.find("backup_type");
    d.backupType = type != e.end() && type->is_string() ? lower(type->get<std::string>()) : std::string("full");
    d.sizeBytes = number(e, "size_bytes");
    const auto hashes = e.find("chunk_hashes");
    const bool hashList = hashes != e.end() && hashes->is_array();
    // The hashes alone decide this: an entry with a "chunk_count" of 12 and no hash list shows 12
    // chunks and is still not restorable.
    d.restorable = hashList && !hashes->empty();
    const auto count = e.find("chunk_count");
    // A numeric count wins even when it differs from the length of the hash list; a count stored
    // as the string "5" is passed over and the length is used.
    d.chunkCount = count != e.end() && count->is_number() ? number(e, "chunk_count")
                   : hashList                             ? static_cast<std::int64_t>(hashes->size())
                                                          : 0;
    out.push_back(d);
  }
  return out;
}

std::string sqlSourceOf(const Json& manifest) {
  if (!manifest.is_object()) return {};
  const auto instance = manifest.find("instance");
  if (instance == manifest.end() || !instance->is_object()) return {};
  const auto target = instance->find("connection_target");
  return target != instance->end() && target->is_string() ? target->get<std::string>() : std::string();
}

// Looks at element 0 alone, so a point with mixed types is classed by the database listed first.
// runRestore uses the answer to decide whether a picked moment applies.
std::string sqlBackupTypeOf(const ManifestInfo& point) {
  const Json* list = databasesList(point.manifest);
  if (!list || list->empty() || !(*list)[0].is_object()) return "full";
  const auto type = (*list)[0].find("backup_type");
  return type != (*list)[0].end() && type->is_string() ? lower(type->get<std::string>()) : std::string("full");
}

std::vector<ManifestInfo> sqlChainCandidates(std::vector<ManifestInfo> listed, const ManifestInfo& point) {
  const std::string source = sqlSourceOf(point.manifest);
  const auto sameDestination = [&](const ManifestInfo& m) {
    // Two known indexes settle the matter, even when the ids would say otherwise; the ids count
    // only when either index is absent.
    if (point.destinationIndex && m.destinationIndex) return *point.destinationIndex == *m.destinationIndex;
    return m.destinationId == point.destinationId;
  };
  std::vector<ManifestInfo> out;
  for (ManifestInfo& m : listed) {
    if (m.type == "sql" && m.backupSetId == point.backupSetId && sameDestination(m) &&
        sqlSourceOf(m.manifest) == source) {
      out.push_back(std::move(m));
    }
  }
  // The sort is stable, so points with equal completion times keep their order in the listing.
  std::stable_sort(out.begin(), out.end(),
                   [](const ManifestInfo& a, const ManifestInfo& b) { return a.completedAt.time < b.completedAt.time; });
  return out;
}

std::optional<ManifestInfo> initialStopPoint(const std::vector<ManifestInfo>& candidates, const ManifestInfo& point) {
  for (const ManifestInfo& c : candidates) {
    if (c.key == point.key) return c;
  }
  if (candidates.empty()) return std::nullopt;
  // The last candidate is the newest only because sqlChainCandidates sorted the list by completion
  // time.
  return candidates.back();
}

std::string describeChainTypes(const std::vector<std::string>& types) {
  int full = 0, differential = 0, log = 0;
  for (const std::string& t : types) {
    full += t == "full";
    differential += t == "differential";
    log += t == "log";
  }
  std::string parts;
  const auto add = [&parts](int n, const char* word) {
    if (n == 0) return;
    if (!parts.empty()) parts += " + ";
    parts += std::to_string(n) + " " + word;
  };
  add(full, "full");
  add(differential, "differential");
  add(log, "log");
  if (parts.empty()) return "Empty chain.";
  // The plural goes by the number of types: {"full"} gives "1 full backup", {"full", "log", "log"}
  // gives "1 full + 2 log backups".
  return "Will apply " + parts + " backup" + (types.size() == 1 ? "" : "s") + " in sequence.";
}

SqlChainSummary summarizeSqlChain(const std::vector<ManifestInfo>& candidates, const ManifestInfo& stopPoint,
                                  const std::set<std::string>& databases, const std::optional<SystemTime>& stopAt) {
  // What the runner reads: every restore point of the set on this
  // destination, in key order (the chain follows LSNs, not times).
  std::vector<const ManifestInfo*> upTo;
  for (const ManifestInfo& c : candidates) upTo.push_back(&c);
  std::sort(upTo.begin(), upTo.end(), [](const ManifestInfo* a, const ManifestInfo* b) { return a->key < b->key; });

  SqlChainSummary summary;
  std::vector<std::pair<std::string, std::vector<std::string>>> chains;  // database -> types
  std::set<std::string> seen;
  const Json* list = databasesList(stopPoint.manifest);
  // Without a list this loops over an empty array. Both arms yield one temporary Json, which the
  // range-for keeps alive, so `e` stays valid through the loop.
  for (const Json& e : list ? *list : Json::array()) {
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) continue;
    const std::string name = e["name"].get<std::string>();
    if (!databases.empty() && !databases.count(name)) continue;
    seen.insert(name);
    // Gathers this database's entries from all candidates, including points later than the stop
    // point. Which of them form the chain is left to planSqlChain, with the stop point's own entry
    // as the goal.
    std::vector<SqlStoredBackup> stored;
    for (const ManifestInfo* m : upTo) {
      const Json* elements = databasesList(m->manifest);
      if (!elements) continue;
      for (const Json& el : *elements) {
        // The type test comes first because el["name"] on a const Json needs the key to exist.
        if (el.is_object() && el.value("name", Json()).is_string() && el["name"].get<std::string>() == name) {
          stored.push_back(SqlStoredBackup::of(m->key, el));
        }
      }
    }
    const SqlChainPlan plan = planSqlChain(stored, SqlStoredBackup::of(stopPoint.key, e), stopAt);
    // A missing full sets the flag and is also listed in `problems` by the next line.
    if (plan.problem == SqlChainProblem::noFull) summary.noFull = true;
    if (plan.problem != SqlChainProblem::none) summary.problems.push_back(name + ": " + plan.error);
    std::vector<std::string> types;
    for (const SqlStoredBackup& b : plan.chain) types.push_back(b.type());
    chains.emplace_back(name, std::move(types));
  }
  for (const std::string& name : databases) {
    if (!seen.count(name)) summary.problems.push_back(name + ": not in this stop point");
  }
  // With no chains all_of never calls the lambda, so chains[0] is not touched. The result is then
  // true, which is why emptiness is tested first below.
  const bool alike = std::all_of(chains.begin(), chains.end(), [&](const auto& c) { return c.second == chains[0].second; });
  if (chains.empty()) {
    summary.text = describeChainTypes({});
  } else if (alike) {
    summary.text = describeChainTypes(chains[0].second);
  } else {
    for (const auto& [name, types] : chains) {
      summary.text += (summary.text.empty() ? "" : "\n") + name + ": " + describeChainTypes(types);
    }
  }
  return summary;
}

std::optional<std::map<std::string, std::string>> buildSqlFileMoves(const std::vector<SqlFileMoveInput>& rows) {
  std::map<std::string, std::string> moves;
  for (const SqlFileMoveInput& row : rows) {
    const std::string logical = trimmed(row.logicalName);
    const std::string path = trimmed(row.targetPath);
    if (row.database.empty() || logical.empty() || path.empty()) continue;
    // In the key only the logical name is trimmed; the database is used as given. "Sales" with "
    // Sales_log " gives "Sales:Sales_log".
    moves[row.database + ":" + logical] = path;
  }
  if (moves.empty()) return std::nullopt;
  return moves;
}

SqlResultView sqlResultView(const SqlRestoreResult& result, const std::set<std::string>& selected) {
  SqlResultView view;
  view.reports = result.reports;
  std::set<std::string> reported;
  for (const SqlDatabaseRestoreReport& r : result.reports) reported.insert(r.name);
  for (const std::string& name : selected) {
    if (reported.count(name)) continue;
    view.missing.push_back(name);
    SqlDatabaseRestoreReport r;
    r.name = name;
    r.backupType = "-";
    r.error = "not in the restore point reached, so nothing was restored";
    view.reports.push_back(r);
  }
  // A run without a single report is no success, even when the runner says so.
  view.success = result.success && view.missing.empty() && !view.reports.empty();
  return view;
}

std::string sqlCancelMessage(const std::vector<SqlDatabaseRestoreReport>& finishedBeforeCancel) {
  std::string text = "Restore cancelled. Any half-built temp .bak files have been cleaned up.";
  std::string names;
  for (const SqlDatabaseRestoreReport& r : finishedBeforeCancel) {
    // Databases that failed before the cancel are left out; if none succeeded, the second sentence
    // is not added.
    if (!r.ok) continue;
    names += (names.empty() ? "" : ", ") + r.name;
  }
  if (!names.empty()) text += " Restored before the cancel: " + names + ".";
  return text;
}

}  // namespace corvane::ui
