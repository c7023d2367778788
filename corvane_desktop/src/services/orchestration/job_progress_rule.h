#pragma once
// The 250 ms rule of job progress: a running job's row is written at most
// once per 250 ms within a phase, and at once when the phase changes (the
// first progress of a job counts as a change). Listeners hear of progress
// only when its row is written.
//
// Loop thread only; one entry per running job.

#include <cstdint>
#include <map>
#include <string>

namespace corvane {

class JobProgressRule {
 public:
  explicit JobProgressRule(std::int64_t intervalMs = 250) : intervalMs_(intervalMs) {}

  // True when the progress of `jobId` in `phase` at `nowMs` (monotonic) is to
  // be written; it then counts as written at nowMs.
  bool shouldPersist(const std::string& jobId, const std::string& phase, std::int64_t nowMs);
  void forget(const std::string& jobId);

 private:
  struct Last {
    std::string phase;
    std::int64_t atMs = 0;
  };
  std::int64_t intervalMs_;
  std::map<std::string, Last> last_;
};

}  // namespace corvane
