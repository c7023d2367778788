/*
 * Finds, counts down and adds the faults kept in knobs.json. Both lookups go through find, which
 * runs one visitor either on a document it has read or inside root.update when a use is to be
 * counted. The first matching entry wins, so the order in which addKnob appends them matters.
 */
#include "core/knobs.h"

namespace winsim {

namespace {

std::optional<Json> find(const SimRoot& root, const std::string& name, const std::function<bool(const Json&)>& matches,
                         bool consume) {
  std::optional<Json> found;
  auto visit = [&](Json& doc) {
    if (!doc.contains("knobs") || !doc["knobs"].is_array()) return;
    auto& knobs = doc["knobs"];
    for (std::size_t i = 0; i < knobs.size(); ++i) {
      Json& k = knobs[i];
      if (k.value("name", "") != name || (matches && !matches(k))) continue;
      // Copied before the countdown, so the caller sees the old count: with times 3 it gets 3 and
      // 2 is stored; with times 1 the entry is erased.
      found = k;
      if (consume && k.contains("times")) {
        int left = k["times"].get<int>() - 1;
        if (left <= 0) {
          knobs.erase(i);
        } else {
          k["times"] = left;
        }
      }
      // After an erase k no longer refers to this knob, so the loop must not go on.
      return;
    }
  };
  if (!consume) {
    Json doc = root.read("knobs.json");
    visit(doc);
    return found;
  }
  root.update("knobs.json", visit);
  return found;
}

}  // namespace

std::optional<Json> takeKnob(const SimRoot& root, const std::string& name,
                             const std::function<bool(const Json&)>& matches) {
  // Peeking first avoids an update when nothing matches. The second search decides, as another
  // process may have used the last count in between.
  if (!peekKnob(root, name, matches)) return std::nullopt;
  return find(root, name, matches, true);
}

std::optional<Json> peekKnob(const SimRoot& root, const std::string& name,
                             const std::function<bool(const Json&)>& matches) {
  return find(root, name, matches, false);
}

void addKnob(const SimRoot& root, const std::string& name, Json params, int times) {
  if (!params.is_object()) params = Json::object();
  params["name"] = name;
  if (times >= 0) params["times"] = times;
  root.update("knobs.json", [&](Json& doc) {
    if (!doc.contains("knobs") || !doc["knobs"].is_array()) doc["knobs"] = Json::array();
    doc["knobs"].push_back(params);
  });
}

}  // namespace winsim
