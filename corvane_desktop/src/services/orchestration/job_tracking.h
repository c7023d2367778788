#pragma once
// The account backend's job tracking around a run, and the job types of job
// rows. Tracking never fails a run: every failure is logged and forgotten.
//
// Blocking network calls; any thread.

#include <optional>
#include <string>

#include "api/backup_api_client.h"
#include "models/app_settings.h"
#include "models/backup_set.h"

namespace corvane {

// "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$", either case.
bool isValidDeviceId(const std::string& text);

// The type itself for "file", "sql", "hyperv", "sysstate", "mobile_photo",
// "mobile_contact", "outlook", "user_profile" and "bmr"; "file" otherwise.
std::string mapBackupTypeToJobType(const std::string& backupType);

// The job_type column: "hyperv", "sql", "sysstate" or "bmr" for those
// types; "incremental" for every other.
std::string jobRowType(const std::string& backupType);

// Reports the start when the settings hold a valid device id and an access
// token and `api` is given; answers the backend's job id, or none (also when
// the call failed: "BackupOrchestrator: backup-job-track start failed: ...").
std::optional<std::string> trackJobStart(BackupApiClient* api, const AppSettings& settings, const BackupSet& set);

// Reports the end when there is a job id; a failure is logged.
void trackJobFinish(BackupApiClient* api, const std::optional<std::string>& jobId, JobTrackFinish finish);

}  // namespace corvane
