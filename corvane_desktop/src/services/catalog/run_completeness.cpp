/*
 * Condenses a run's failures into a flag, a full count and a capped list of names, writes that
 * into a manifest's head, reads it back and words it for messages. Both builders go on counting
 * after the list is full, so the count and not the list tells how much is missing. The reader
 * accepts keys that are absent or of another type and keeps the count and names consistent.
 */
#include "services/catalog/run_completeness.h"

#include <algorithm>

namespace corvane {

RunCompleteness RunCompleteness::of(const std::vector<std::string>& failedItems, bool otherFailure) {
  RunCompleteness run;
  run.failedCount = static_cast<std::int64_t>(failedItems.size());
  run.complete = failedItems.empty() && !otherFailure;
  // The cap cuts names only: 250 failures give failedCount 250 and 100 names.
  for (std::size_t i = 0; i < failedItems.size() && i < kNamedFailedItems; ++i) run.failedItems.push_back(failedItems[i]);
  return run;
}

RunCompleteness runCompletenessOf(const std::vector<FileReport>& reports) {
  RunCompleteness run;
  for (const FileReport& r : reports) {
    if (r.status != FileStatus::failed) continue;
    ++run.failedCount;
    if (run.failedItems.size() < kNamedFailedItems) run.failedItems.push_back(r.path);
  }
  run.complete = run.failedCount == 0;
  return run;
}

void writeRunCompleteness(Json& head, const RunCompleteness& run) {
  head["run_complete"] = run.complete;
  head["failed_item_count"] = run.failedCount;
  if (!run.failedItems.empty()) head["failed_items"] = run.failedItems;
}

std::optional<RunCompleteness> recordedRunCompleteness(const Json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto complete = manifest.find("run_complete");
  // Without a boolean here the other two keys are not looked at, so a caller can tell "nothing
  // recorded" from "complete".
  if (complete == manifest.end() || !complete->is_boolean()) return std::nullopt;
  RunCompleteness run;
  run.complete = complete->get<bool>();
  auto count = manifest.find("failed_item_count");
  if (count != manifest.end() && count->is_number_integer()) run.failedCount = std::max<std::int64_t>(0, count->get<std::int64_t>());
  auto names = manifest.find("failed_items");
  if (names != manifest.end() && names->is_array()) {
    for (const Json& name : *names) {
      if (name.is_string() && run.failedItems.size() < kNamedFailedItems) run.failedItems.push_back(name.get<std::string>());
    }
  }
  // The count never falls below the names read: three names beside a missing or negative count
  // give 3.
  run.failedCount = std::max(run.failedCount, static_cast<std::int64_t>(run.failedItems.size()));
  return run;
}

std::string failedItemsText(const std::vector<std::string>& names, std::int64_t count) {
  constexpr std::size_t kShown = 10;
  std::string out;
  std::size_t shown = 0;
  for (; shown < names.size() && shown < kShown; ++shown) {
    if (shown > 0) out += ", ";
    out += names[shown];
  }
  // Taken from the names printed, not those given: 12 names with a count of 15 print ten, then "
  // and 5 more". No names and a count of 1 print "1 item".
  const std::int64_t more = count - static_cast<std::int64_t>(shown);
  if (more > 0) out += (shown > 0 ? " and " : "") + std::to_string(more) + (shown > 0 ? " more" : (more == 1 ? " item" : " items"));
  return out;
}

}  // namespace corvane
