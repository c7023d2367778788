/*
 * Converts a job to and from its stored row, derives changed copies and renders its duration.
 * Reading gathers checked values in a BackupJobFields and moves them into a new job. Both copyWith
 * overloads go through applyJobChanges, so they differ only in how they obtain the starting
 * fields. Writer and reader each spell out the key names, so a renamed key must change in both.
 */
#include "models/backup_job.h"

#include "common/errors.h"

namespace corvane {

namespace {
IsoTime parseTime(const std::string& text, const char* key) {
  auto t = IsoTime::parse(text);
  if (!t) throw FormatError("Invalid date format: \"" + text + "\" (" + key + ")");
  return *t;
}
}  // namespace

Json BackupJob::toJson() const {
  Json row = Json::object();
  row["id"] = f_.id;
  row["backup_set_id"] = f_.backupSetId;
  row["backup_set_name"] = f_.backupSetName;
  row["job_type"] = f_.jobType;
  row["status"] = f_.status;
  row["started_at"] = f_.startedAt.toIsoString();
  // An absent value is written as null, not left out, so a row has the same 18 keys in each state
  // of the job.
  row["completed_at"] = f_.completedAt ? Json(f_.completedAt->toIsoString()) : Json(nullptr);
  row["files_processed"] = f_.filesProcessed;
  row["files_total"] = f_.filesTotal;
  row["bytes_processed"] = f_.bytesProcessed;
  row["bytes_uploaded"] = f_.bytesUploaded;
  row["chunks_total"] = f_.chunksTotal;
  row["chunks_new"] = f_.chunksNew;
  row["chunks_deduped"] = f_.chunksDeduped;
  row["dedup_savings_percent"] = f_.dedupSavingsPercent;
  row["progress_percent"] = f_.progressPercent;
  row["error_message"] = f_.errorMessage ? Json(*f_.errorMessage) : Json(nullptr);
  row["duration_seconds"] = f_.durationSeconds;
  return row;
}

BackupJob BackupJob::fromJson(const Json& row) {
  // Anything but an object fails here, before a key is looked up.
  if (!row.is_object()) throw InvalidArgumentError("row", "expected a map", jsonTypeName(row));
  BackupJobFields f;
  f.id = readRequiredText(row, "id");
  f.jobType = readRequiredText(row, "job_type");
  f.status = readRequiredText(row, "status");
  f.startedAt = parseTime(readRequiredText(row, "started_at"), "started_at");
  // Missing and null both become the empty text, or zero for the counters below. A value of the
  // wrong type still throws.
  f.backupSetId = readOptionalText(row, "backup_set_id").value_or("");
  f.backupSetName = readOptionalText(row, "backup_set_name").value_or("");
  // Absence means the run has no end time; a text that is present has to parse.
  if (auto text = readOptionalText(row, "completed_at")) f.completedAt = parseTime(*text, "completed_at");
  f.filesProcessed = readOptionalInt(row, "files_processed").value_or(0);
  f.filesTotal = readOptionalInt(row, "files_total").value_or(0);
  f.bytesProcessed = readOptionalInt(row, "bytes_processed").value_or(0);
  f.bytesUploaded = readOptionalInt(row, "bytes_uploaded").value_or(0);
  f.chunksTotal = readOptionalInt(row, "chunks_total").value_or(0);
  f.chunksNew = readOptionalInt(row, "chunks_new").value_or(0);
  f.chunksDeduped = readOptionalInt(row, "chunks_deduped").value_or(0);
  f.dedupSavingsPercent = readOptionalNumber(row, "dedup_savings_percent").value_or(0);
  f.progressPercent = readOptionalNumber(row, "progress_percent").value_or(0);
  f.errorMessage = readOptionalText(row, "error_message");
  f.durationSeconds = readOptionalInt(row, "duration_seconds").value_or(0);
  return BackupJob(std::move(f));
}

namespace {

// Shared by both overloads. The chunk counters and the dedup percentage have no counterpart in the
// changes, so they carry over. An absent value means "keep", so completedAt and errorMessage can
// be replaced here but not removed.
void applyJobChanges(BackupJobFields& n, const BackupJobChanges& c) {
  if (c.status) n.status = *c.status;
  if (c.completedAt) n.completedAt = c.completedAt;
  if (c.filesProcessed) n.filesProcessed = *c.filesProcessed;
  if (c.filesTotal) n.filesTotal = *c.filesTotal;
  if (c.bytesProcessed) n.bytesProcessed = *c.bytesProcessed;
  if (c.bytesUploaded) n.bytesUploaded = *c.bytesUploaded;
  if (c.progressPercent) n.progressPercent = *c.progressPercent;
  if (c.errorMessage) n.errorMessage = c.errorMessage;
  if (c.durationSeconds) n.durationSeconds = *c.durationSeconds;
  if (c.currentPhase) n.currentPhase = c.currentPhase;
  // Comes after the assignment above, so clearing wins when a change both sets and clears the
  // phase.
  if (c.clearCurrentPhase) n.currentPhase.reset();
}

}  // namespace

BackupJob BackupJob::copyWith(const BackupJobChanges& c) const& {
  BackupJobFields n = f_;
  applyJobChanges(n, c);
  return BackupJob(std::move(n));
}

BackupJob BackupJob::copyWith(const BackupJobChanges& c) && {
  // Leaves this job's fields moved from, so its texts must not be relied on after the call.
  BackupJobFields n = std::move(f_);
  applyJobChanges(n, c);
  return BackupJob(std::move(n));
}

// Integer division drops the remainder, and from one hour on the seconds are not shown: 7322 /
// 3600 is 2, the rest 122 / 60 is 2, giving "2h 2m".
std::string BackupJob::durationFormatted() const {
  std::int64_t s = f_.durationSeconds;
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
  return std::to_string(s / 3600) + "h " + std::to_string((s % 3600) / 60) + "m";
}

}  // namespace corvane
