/*
 * Judges each call against the job's last accepted write; refused calls leave that untouched, so
 * they never delay the next.
 */
#include "services/orchestration/job_progress_rule.h"

namespace corvane {

bool JobProgressRule::shouldPersist(const std::string& jobId, const std::string& phase, std::int64_t nowMs) {
  auto it = last_.find(jobId);
  if (it == last_.end() || it->second.phase != phase) {
    last_[jobId] = Last{phase, nowMs};
    return true;
  }
  // After a write at 1000, 1249 is refused and 1250 passes.
  if (nowMs - it->second.atMs < intervalMs_) return false;
  it->second.atMs = nowMs;
  return true;
}

void JobProgressRule::forget(const std::string& jobId) { last_.erase(jobId); }

}  // namespace corvane
