#pragma once
// One run of a backup set as history, dashboard and command line show it:
// which set, what kind of run, status, start and end, counters and error.
// Immutable value; changes go through copyWith. Any thread.
//
// toJson is the row of table backup_jobs (and the job's JSON on the command
// line); currentPhase is shown while a run goes on and is never stored.

#include <cstdint>
#include <optional>
#include <string>

#include "models/iso_time.h"
#include "models/json_reading.h"

namespace corvane {

// Every field, in order; the creators give the first six and the rest start
// at zero / absent.
struct BackupJobFields {
  std::string id{};
  std::string backupSetId{};
  std::string backupSetName{};
  std::string jobType{};
  std::string status{};
  IsoTime startedAt{};
  std::optional<IsoTime> completedAt{};
  std::int64_t filesProcessed = 0;
  std::int64_t filesTotal = 0;
  std::int64_t bytesProcessed = 0;
  std::int64_t bytesUploaded = 0;
  std::int64_t chunksTotal = 0;
  std::int64_t chunksNew = 0;
  std::int64_t chunksDeduped = 0;
  double dedupSavingsPercent = 0;
  double progressPercent = 0;
  std::optional<std::string> errorMessage{};
  std::int64_t durationSeconds = 0;
  std::optional<std::string> currentPhase{};
};

// The arguments of copyWith; an absent value keeps the current field.
struct BackupJobChanges {
  std::optional<std::string> status{};
  std::optional<IsoTime> completedAt{};
  std::optional<std::int64_t> filesProcessed{};
  std::optional<std::int64_t> filesTotal{};
  std::optional<std::int64_t> bytesProcessed{};
  std::optional<std::int64_t> bytesUploaded{};
  std::optional<double> progressPercent{};
  std::optional<std::string> errorMessage{};
  std::optional<std::int64_t> durationSeconds{};
  std::optional<std::string> currentPhase{};
  bool clearCurrentPhase = false;
};

class BackupJob {
 public:
  explicit BackupJob(BackupJobFields fields) : f_(std::move(fields)) {}

  const std::string& id() const { return f_.id; }
  const std::string& backupSetId() const { return f_.backupSetId; }
  const std::string& backupSetName() const { return f_.backupSetName; }
  const std::string& jobType() const { return f_.jobType; }
  const std::string& status() const { return f_.status; }
  const IsoTime& startedAt() const { return f_.startedAt; }
  const std::optional<IsoTime>& completedAt() const { return f_.completedAt; }
  std::int64_t filesProcessed() const { return f_.filesProcessed; }
  std::int64_t filesTotal() const { return f_.filesTotal; }
  std::int64_t bytesProcessed() const { return f_.bytesProcessed; }
  std::int64_t bytesUploaded() const { return f_.bytesUploaded; }
  std::int64_t chunksTotal() const { return f_.chunksTotal; }
  std::int64_t chunksNew() const { return f_.chunksNew; }
  std::int64_t chunksDeduped() const { return f_.chunksDeduped; }
  double dedupSavingsPercent() const { return f_.dedupSavingsPercent; }
  double progressPercent() const { return f_.progressPercent; }
  const std::optional<std::string>& errorMessage() const { return f_.errorMessage; }
  std::int64_t durationSeconds() const { return f_.durationSeconds; }
  const std::optional<std::string>& currentPhase() const { return f_.currentPhase; }

  Json toJson() const;
  // Raises InvalidArgumentError (type error naming the key) when "id",
  // "job_type", "status" or "started_at" is missing or not text, a counter is
  // not an integer or a percentage not a number; FormatError when a time
  // does not parse.
  static BackupJob fromJson(const Json& row);
  BackupJob copyWith(const BackupJobChanges& changes) const&;
  // The same from a job that is not kept: its texts move into the result
  // instead of being copied (a live job changes with every progress report).
  BackupJob copyWith(const BackupJobChanges& changes) &&;

  // "<s>s", "<m>m <s>s" or "<h>h <m>m".
  std::string durationFormatted() const;

 private:
  BackupJobFields f_;
};

}  // namespace corvane
