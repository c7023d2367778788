#pragma once
// One RunnerResult for a run of a set on several destinations, built from
// the per-destination results in destination order:
//  - success only when there is at least one result and all succeeded;
//  - files processed: the largest of the results (each destination backs
//    up the same files), bytes uploaded: the sum;
//  - manifest key and log path: the first result's;
//  - start: the earliest, end: the latest;
//  - file reports: all results' reports, one list after the other;
//  - error: "No destinations configured" for no result; none when all
//    succeeded; else "Failed for <k> of <n> destinations: " and the failed
//    results' errors ("unknown error" when one has none) joined by "; ";
//  - warning: when all succeeded and some warned, their warnings (the
//    results' errorMessage) joined by " " as the error, and warning set.
// The file reports are copied once, into a list sized for all of them up
// front. Pure functions; any thread.

#include <string>
#include <vector>

#include "services/catalog/runner_result.h"

namespace corvane {

RunnerResult mergeRunnerResults(const std::vector<RunnerResult>& results);
// The same over results that live elsewhere (a set run's destinations), so
// that none is copied whole to be merged.
RunnerResult mergeRunnerResultsOf(const std::vector<const RunnerResult*>& results);

// A failed result that started and ended now, with nothing processed and
// the given error: what a run that could not run at all reports.
RunnerResult failedRunnerResult(const std::string& errorMessage);

}  // namespace corvane
