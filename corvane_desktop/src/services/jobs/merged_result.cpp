/*
 * Folds the results of several destinations into one RunnerResult. One failure makes the merged
 * result a failure, while warnings survive only when every destination succeeded. Callers holding
 * results by value go through a list of pointers, so both entry points share one merge and no
 * result is copied on the way in.
 */
#include "services/jobs/merged_result.h"

#include <algorithm>

namespace corvane {

RunnerResult mergeRunnerResults(const std::vector<RunnerResult>& results) {
  std::vector<const RunnerResult*> each;
  each.reserve(results.size());
  for (const RunnerResult& r : results) each.push_back(&r);
  return mergeRunnerResultsOf(each);
}

RunnerResult mergeRunnerResultsOf(const std::vector<const RunnerResult*>& results) {
  // Must come first: front() below needs at least one result.
  if (results.empty()) return failedRunnerResult("No destinations configured");
  const RunnerResult& first = *results.front();
  // The manifest key and log path stay the first result's, even if that one failed; the other
  // fields are merged below.
  RunnerResult merged{.success = true,
                      .filesProcessed = 0,
                      .bytesUploaded = 0,
                      .manifestKey = first.manifestKey,
                      .startedAt = first.startedAt,
                      .completedAt = first.completedAt,
                      .files = {},
                      .errorMessage = std::nullopt,
                      .logPath = first.logPath};
  std::size_t reports = 0;
  for (const RunnerResult* r : results) reports += r->files.size();
  merged.files.reserve(reports);
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  for (const RunnerResult* each : results) {
    const RunnerResult& r = *each;
    // Files take the largest count but bytes add up: 10 files with 100 bytes and 8 files with 80
    // bytes merge to 10 files and 180 bytes.
    merged.filesProcessed = std::max(merged.filesProcessed, r.filesProcessed);
    merged.bytesUploaded += r.bytesUploaded;
    // The merged run spans the earliest start to the latest end.
    if (r.startedAt.time < merged.startedAt.time) merged.startedAt = r.startedAt;
    if (r.completedAt.time > merged.completedAt.time) merged.completedAt = r.completedAt;
    merged.files.insert(merged.files.end(), r.files.begin(), r.files.end());
    if (!r.success) {
      merged.success = false;
      errors.push_back(r.errorMessage.value_or("unknown error"));
    } else if (r.warning && r.errorMessage) {
      warnings.push_back(*r.errorMessage);
    }
  }
  // With three results and one error "disk full", the text is "Failed for 1 of 3 destinations:
  // disk full".
  if (!merged.success) {
    std::string text = "Failed for " + std::to_string(errors.size()) + " of " + std::to_string(results.size()) +
                       " destinations: ";
    for (std::size_t i = 0; i < errors.size(); ++i) text += (i ? "; " : "") + errors[i];
    merged.errorMessage = text;
  } else if (!warnings.empty()) {
    // A run that stored every point but warned keeps its warnings.
    std::string text;
    for (std::size_t i = 0; i < warnings.size(); ++i) text += (i ? " " : "") + warnings[i];
    merged.errorMessage = text;
    merged.warning = true;
  }
  return merged;
}

RunnerResult failedRunnerResult(const std::string& errorMessage) {
  // Read once, so start and end are the same instant.
  const IsoTime now = IsoTime::localNow();
  return RunnerResult{.success = false,
                      .filesProcessed = 0,
                      .bytesUploaded = 0,
                      .manifestKey = "",
                      .startedAt = now,
                      .completedAt = now,
                      .files = {},
                      .errorMessage = errorMessage,
                      .logPath = ""};
}

}  // namespace corvane
