#include "services/rotation/rotation_shortfall.h"

#include "services/database/local_db.h"
#include "services/storage/destination_presence.h"

namespace corvane {

namespace {

struct OpenRows {
  std::map<std::string, std::set<std::string>> done;     // by set id: file names
  std::map<std::string, std::set<std::string>> pending;  // rows not done
};

// `moving`: every row counts as not done (an abort brings every point back).
OpenRows openRows(LocalDb& db, bool moving) {
  OpenRows rows;
  std::optional<std::string> id = db.activeDekRotationId();
  if (!id) id = db.unfinishedDekRotationId();
  if (!id) return rows;
  for (const Json& row : db.listDekRotationProgress(*id)) {
    if (!row["set_id"].is_string() || !row["manifest_storage_key"].is_string() || !row["status"].is_string()) continue;
    const std::string name = DestinationPresence::pointName(row["manifest_storage_key"].get<std::string>());
    auto& into = row["status"] == "done" && !moving ? rows.done : rows.pending;
    into[row["set_id"].get<std::string>()].insert(name);
  }
  return rows;
}

}  // namespace

std::optional<PointsShortfall> findPointsShortfall(LocalDb& db, const std::vector<BackupSet>& sets,
                                                   const ListedPoints& listed, RotationWalk walk) {
  const OpenRows rows = openRows(db, walk == RotationWalk::abort);
  DestinationPresence presence(db);
  static const std::set<std::string> kNone;
  for (const BackupSet& set : sets) {
    const std::size_t count = set.destinations().size();
    if (count == 0) continue;
    auto listedOn = [&](std::size_t d) -> const std::set<std::string>& {
      const auto it = listed.find({set.id(), d});
      return it == listed.end() ? kNone : it->second;
    };
    const auto doneIt = rows.done.find(set.id());
    const std::set<std::string>& done = doneIt == rows.done.end() ? kNone : doneIt->second;

    std::vector<std::set<std::string>> recorded(count);
    std::vector<std::set<std::string>> expected(count);
    for (std::size_t d = 0; d < count; ++d) {
      recorded[d] = presence.recordedPoints(set, set.destinations()[d]);
      for (const std::string& name : recorded[d]) {
        if (!done.contains(name)) expected[d].insert(name);
      }
    }
    // Rows share one key across copies: a row not done is met when any
    // destination of the set lists it.
    if (const auto pendingIt = rows.pending.find(set.id()); pendingIt != rows.pending.end()) {
      for (const std::string& name : pendingIt->second) {
        bool seen = false;
        for (std::size_t d = 0; d < count && !seen; ++d) seen = listedOn(d).contains(name);
        if (seen) continue;
        std::size_t owner = 0;
        for (std::size_t d = 0; d < count; ++d) {
          if (recorded[d].contains(name)) {
            owner = d;
            break;
          }
        }
        expected[owner].insert(name);
      }
    }
    for (std::size_t d = 0; d < count; ++d) {
      std::vector<std::string> missing;
      for (const std::string& name : expected[d]) {
        if (!listedOn(d).contains(name)) missing.push_back(name);
      }
      if (missing.empty()) continue;
      // Counted over what should be there and what is: a record without
      // names yet expects only the planned points, yet the others are there.
      const std::size_t known = listedOn(d).size() + missing.size();
      const DestinationConfig& destination = set.destinations()[d];
      return PointsShortfall{set.name(), destinationLabel(destination.destination()),
                             DestinationPresence::shortfall(set, destination, known, missing)};
    }
  }
  return std::nullopt;
}

}  // namespace corvane
