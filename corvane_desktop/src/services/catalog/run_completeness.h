#pragma once
// Whether a restore point's run stored everything it was asked to, recorded
// in the point's own manifest by the run that writes it, so that no second
// object has to be written (and could be lost) for a failed run's point to
// be known as one. Every backup type writes it into the head of its manifest
// (before a file manifest's "files"; inside the encrypted body when the set
// is encrypted):
//
//   "run_complete"       true when nothing of the run failed; false when an
//                        item could not be stored, an include folder could
//                        not be read whole, or the run failed in another way
//                        it knew of before the manifest was written
//   "failed_item_count"  the items (files, databases, VMs) the point lacks
//                        because the run could not store them
//   "failed_items"       the names of the first kNamedFailedItems of them
//                        (written only when there are any)
//
// Manifests of runs made before these keys existed have none of them; for
// those only the marker of store_keys.h (written after the manifest) tells
// a failed run's point. A manifest that records the keys is judged by them
// and by such a marker alike: a run that failed after storing its manifest
// still marks it.
//
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/json_reading.h"
#include "services/catalog/file_report.h"

namespace corvane {

inline constexpr std::size_t kNamedFailedItems = 100;

struct RunCompleteness {
  bool complete = true;
  std::int64_t failedCount = 0;
  std::vector<std::string> failedItems;  // at most kNamedFailedItems names

  // Complete when no item failed and nothing else did; `otherFailure` is a
  // failure that is no item of the point (an include folder unread, an
  // index left damaged).
  static RunCompleteness of(const std::vector<std::string>& failedItems, bool otherFailure);
};

// The items reported failed (their paths) make the point incomplete.
RunCompleteness runCompletenessOf(const std::vector<FileReport>& reports);

// Adds the three keys to a manifest head (an object).
void writeRunCompleteness(Json& head, const RunCompleteness& run);

// What the manifest (its head, or the whole resolved body) records; nothing
// when it records nothing (an older run's) or the keys are malformed.
std::optional<RunCompleteness> recordedRunCompleteness(const Json& manifest);

// "readme.txt", "a.txt, b.txt and 3 more": the names a point lacks, for a
// message. `count` may exceed the names given.
std::string failedItemsText(const std::vector<std::string>& names, std::int64_t count);

}  // namespace corvane
