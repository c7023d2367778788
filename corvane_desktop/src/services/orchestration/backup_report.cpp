/*
 * Turns the outcome of a finished run into the Json body of its report. buildReportPayload makes
 * the destination entries first, through destinationEntry, because the body's own label is read
 * from the first of them; then it takes the overall status from reportStatus and uses it for both
 * the status key and the email decision. With two or more results an entry's status follows its
 * own result while the overall one follows the merged result, so the two can differ.
 */
#include "services/orchestration/backup_report.h"

#include <algorithm>
#include <chrono>

namespace corvane {

namespace {

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // A blank string has no character to keep, and returning here keeps npos out of the arithmetic
  // below. For "  a b " first is 2 and last is 4, so three characters are kept and the inner space
  // stays.
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

bool hasFailedFile(const RunnerResult& result) {
  return std::any_of(result.files.begin(), result.files.end(),
                     [](const FileReport& f) { return f.status == FileStatus::failed; });
}

Json destinationEntry(const DestinationConfig& destination, const std::string& status, std::int64_t bytesUploaded,
                      const std::optional<std::string>& error) {
  Json entry = Json::object();
  entry["destination"] = destinationStoredId(destination.destination());
  entry["local_path"] = destination.localPath() ? Json(*destination.localPath()) : Json();
  entry["label"] = reportDestinationLabel(destination);
  entry["status"] = status;
  entry["bytes_uploaded"] = bytesUploaded;
  if (error) entry["error"] = *error;
  return entry;
}

}  // namespace

std::string reportDestinationLabel(const DestinationConfig& destination) {
  if (destination.destination() == BackupDestination::cloud) return "Corvane Cloud";
  const auto& path = destination.localPath();
  return destinationLabel(destination.destination()) + (path && !path->empty() ? " (" + *path + ")" : " (root)");
}

std::string reportStatus(const RunnerResult& result) {
  if (!result.success) return "failed";
  // The || binds tighter than ?:, so either a failed file or the warning flag turns a successful
  // run into a warning.
  return hasFailedFile(result) || result.warning ? "warning" : "success";
}

std::optional<Json> buildReportPayload(const BackupSet& set, const RunnerResult& merged,
                                       const std::vector<RunnerResult>& results, const AppSettings& settings) {
  const auto& destinations = set.destinations();
  if (destinations.empty()) return std::nullopt;

  Json entries = Json::array();
  if (results.size() < 2) {
    entries.push_back(destinationEntry(destinations.front(), merged.success ? "success" : "failed",
                                       merged.bytesUploaded, merged.errorMessage));
  } else {
    // The shorter list sets the bound: with 3 results and 2 destinations the third result gets no
    // entry, and no index runs past the end.
    const std::size_t n = std::min(results.size(), destinations.size());
    for (std::size_t k = 0; k < n; ++k) {
      const RunnerResult& r = results[k];
      const std::string status = !r.success ? "failed" : hasFailedFile(r) ? "partial" : "success";
      entries.push_back(destinationEntry(destinations[k], status, r.bytesUploaded, r.errorMessage));
    }
  }

  const std::string status = reportStatus(merged);
  Json files = Json::array();
  for (const FileReport& f : merged.files) files.push_back(f.toReportJson());

  Json body = Json::object();
  body["job_id"] = nullptr;
  body["device_id"] = settings.deviceId ? Json(*settings.deviceId) : Json();
  body["backup_set_id"] = set.id();
  body["backup_set_name"] = set.name();
  // The label must be read before the next line moves entries away.
  body["destination_label"] = entries.empty() ? Json("") : entries.front()["label"];
  body["destinations"] = std::move(entries);
  body["status"] = status;
  body["started_at"] = localIsoString(merged.startedAt.time);
  body["completed_at"] = localIsoString(merged.completedAt.time);
  body["duration_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(merged.completedAt.time - merged.startedAt.time).count();
  body["total_bytes"] = merged.totalBytes();
  body["bytes_uploaded"] = merged.bytesUploaded;
  body["counts"] = merged.counts();
  body["files"] = std::move(files);
  body["error_message"] = merged.errorMessage ? Json(*merged.errorMessage) : Json();
  // With emailOnlyOnFailure set, only a status of "success" holds the email back; a warning still
  // sends it.
  body["send_email"] = set.emailNotification() && !(set.emailOnlyOnFailure() && status == "success");
  Json recipients = Json::array();
  for (const std::string& address : settings.notificationEmails) {
    std::string a = trimmed(address);
    if (!a.empty()) recipients.push_back(std::move(a));
  }
  if (!recipients.empty()) body["recipients"] = std::move(recipients);
  return body;
}

}  // namespace corvane
