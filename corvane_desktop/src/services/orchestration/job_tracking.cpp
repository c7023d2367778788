/*
 * Brackets a run with start and end calls to the account backend, and maps backup types to job
 * types. The id from trackJobStart goes to trackJobFinish, which does nothing without one, so a
 * skipped or failed start silences the finish too.
 */
#include "services/orchestration/job_tracking.h"

#include <cctype>

#include "services/orchestration/orchestration_log.h"

namespace corvane {

bool isValidDeviceId(const std::string& text) {
  static const int groups[] = {8, 4, 4, 4, 12};
  std::size_t i = 0;
  for (int g = 0; g < 5; ++g) {
    if (g > 0) {
      if (i >= text.size() || text[i] != '-') return false;
      ++i;
    }
    // The bound is tested before each read, so a text that ends early fails here.
    for (int k = 0; k < groups[g]; ++k, ++i) {
      if (i >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
  }
  // The groups and hyphens take 36 characters; a 37th makes the id invalid.
  return i == text.size();
}

std::string mapBackupTypeToJobType(const std::string& backupType) {
  for (const char* known : {"file", "sql", "hyperv", "sysstate", "mobile_photo", "mobile_contact", "outlook",
                            "user_profile", "bmr"}) {
    if (backupType == known) return backupType;
  }
  return "file";
}

// Differs from the tracking type: "file" is "file" there but "incremental" here.
std::string jobRowType(const std::string& backupType) {
  for (const char* server : {"hyperv", "sql", "sysstate", "bmr"}) {
    if (backupType == server) return backupType;
  }
  return "incremental";
}

std::optional<std::string> trackJobStart(BackupApiClient* api, const AppSettings& settings, const BackupSet& set) {
  if (!api || !settings.deviceId || !isValidDeviceId(*settings.deviceId) || !settings.isLoggedIn()) {
    return std::nullopt;
  }
  try {
    return api->backupJobTrackStart(set.id(), set.name(), set.destinationId(), *settings.deviceId,
                                    mapBackupTypeToJobType(set.backupType()));
  } catch (const std::exception& e) {
    logOrchestration(std::string("BackupOrchestrator: backup-job-track start failed: ") + e.what());
    return std::nullopt;
  }
}

void trackJobFinish(BackupApiClient* api, const std::optional<std::string>& jobId, JobTrackFinish finish) {
  if (!api || !jobId) return;
  // Overwrites any id the caller left in its copy of finish.
  finish.jobId = *jobId;
  try {
    api->backupJobTrackFinish(finish);
  } catch (const std::exception& e) {
    logOrchestration(std::string("BackupOrchestrator: backup-job-track finish failed: ") + e.what());
  }
}

}  // namespace corvane
