/*
 * Turns two independent facts about a restore point, a failed run and a date ahead of the clock,
 * into flags or into text. The full notes reuse the lower-case fragment of restorePointLacksText
 * and make a sentence of it.
 */
#include "services/catalog/restore_point_notes.h"

#include <cctype>

#include "services/catalog/restore_point_order.h"

namespace corvane {

RestorePointNotes restorePointNotes(const ManifestInfo& point, SystemTime now) {
  return RestorePointNotes{point.failedRun().has_value(), restorePointAheadOfClock(point, now)};
}

std::string restorePointLacksText(const ManifestInfo& point) {
  const std::optional<RunCompleteness> failed = point.failedRun();
  if (!failed) return "";
  // Zero means a failure without counted items; the general wording avoids saying "lacks 0 items".
  if (failed->failedCount == 0) {
    return "this restore point is of a backup that failed: it may lack what that backup could not store (see that "
           "backup's log)";
  }
  return "this restore point lacks " + std::to_string(failed->failedCount) +
         (failed->failedCount == 1 ? " item" : " items") + " its backup could not store: " +
         failedItemsText(failed->failedItems, failed->failedCount);
}

std::string restorePointNotesText(const ManifestInfo& point, SystemTime now) {
  std::string text = restorePointLacksText(point);
  if (!text.empty()) {
    // The cast matters: toupper is undefined for a negative char.
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    text += '.';
  }
  if (restorePointAheadOfClock(point, now)) {
    // The space is added only after an earlier sentence, so the emptiness test below still picks
    // the right subject.
    if (!text.empty()) text += ' ';
    text += text.empty() ? "This restore point" : "It";
    text += " is dated in the future (made while a clock ran ahead): it is listed after the other restore points "
            "and never taken as the newest.";
  }
  return text;
}

}  // namespace corvane
