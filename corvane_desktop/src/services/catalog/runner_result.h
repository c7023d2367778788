#pragma once
// RunnerResult: how a backup run ended, with one FileReport per item. Every
// runner returns it; the application state turns it into job rows and backup
// reports, the command-line tool prints it. Plain immutable value, built with
// designated initializers (errorMessage defaults to absent, logPath to empty
// text, every other field must be given); any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/iso_time.h"
#include "models/json_reading.h"
#include "services/catalog/file_report.h"

namespace corvane {

struct RunnerResult {
  // The run produced a restorable backup (or had nothing to do).
  bool success = false;
  std::int64_t filesProcessed = 0;  // items backed up successfully
  std::int64_t bytesUploaded = 0;   // bytes this run appended to storage
  std::string manifestKey;          // empty when no manifest was written
  IsoTime startedAt;
  IsoTime completedAt;
  std::vector<FileReport> files;    // in the order the runner produced them
  // Absent unless set; also carries a non-error note ("No files to backup").
  std::optional<std::string> errorMessage = std::nullopt;
  std::string logPath = "";         // the run's log; empty when none
  // A run that stored its point yet must not be called a plain success:
  // errorMessage holds the warning (earlier points under a key this
  // machine no longer has). Only with success.
  bool warning = false;

  // {"new", "modified", "unchanged", "deleted", "moved", "skipped", "failed":
  // the number of files with each status, "total": every file}, in this order.
  Json counts() const;
  std::int64_t count(FileStatus status) const;
  // Sum of the sizes of every file not deleted (failed ones count).
  std::int64_t totalBytes() const;
};

}  // namespace corvane
