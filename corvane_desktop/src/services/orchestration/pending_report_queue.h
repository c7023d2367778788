#pragma once
// PendingReportQueue: the retry of backup reports queued in
// pending_backup_reports after their first post failed. The window's timer,
// the background runner and `corvane reports retry-pending` all run passes
// over the same rows, in their own processes, so each row is leased before
// it is posted: a conditional update of its last_retry_at (clearing
// last_error until the attempt ends) succeeds for one caller only, and nobody
// else touches the row while the post is under way, for at most the lease
// time (5 minutes). A report is thus never posted twice.
//
// A pass reads the rows oldest first and, for each:
//  - drops it (with a log line) when it was queued more than 7 days ago;
//  - a body whose "device_id" is not this device's current id goes as this
//    device's, under the current id, when this installation queued it: the
//    id is one this machine held (its kept device keys name it) or the
//    report is of a set made here. Any other is left as another device's
//    (a database copied from another machine). A body without one goes
//    with any device;
//  - in a timer pass, leaves it until its back-off has passed since its last
//    failed attempt: 10 minutes after the first, doubling, at most 24 hours;
//  - leaves it while another caller holds its lease; a timer pass also
//    leaves a row tried within the lease time, while a pass the user asked
//    for takes every row whose last attempt has ended, however recent. The
//    holder of a lease is named in scheduler_locks ("report-post"); a lease
//    whose holder's process is gone (killed while posting) is taken over at
//    once instead of after the lease time;
//  - otherwise posts it: accepted, the row is deleted; refused with a 4xx
//    other than 401, 408 and 429, the row is dropped with a log line (the
//    backend will never take it); any other failure (a body that is not a
//    JSON object included) counts on the row: retry_count + 1,
//    last_retry_at and last_error.
// The caller checks that a user is signed in before a pass.
//
// Blocking (database and network calls); any thread; passes of several
// threads or processes may overlap. Cost: one read of the queue, then per
// row one conditional update and at most one post and one write.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/backup_api_client.h"
#include "services/database/local_db.h"
#include "services/runtime/clock.h"

namespace corvane {

struct PendingRetryOptions {
  // Timer passes back off; a pass the user asked for retries every row of
  // this device now (a row being posted elsewhere excepted).
  bool backoff = true;
  std::chrono::milliseconds lease = std::chrono::minutes(5);
  std::chrono::milliseconds firstBackoff = std::chrono::minutes(10);
  std::chrono::milliseconds maxBackoff = std::chrono::hours(24);
  std::chrono::milliseconds maxAge = std::chrono::hours(24 * 7);
};

enum class PendingRowOutcome { posted, failed, dropped, leased, waiting, otherDevice, notTried };

struct PendingRowResult {
  std::int64_t id = 0;
  std::string jobId;
  std::string setId;
  PendingRowOutcome outcome = PendingRowOutcome::failed;
  std::string detail;  // the error, or why the row was left or dropped
};

struct PendingRetryPass {
  int read = 0;
  int posted = 0;
  int failed = 0;
  int dropped = 0;
  int left = 0;  // leased elsewhere, backing off, of another device, or not tried
  // Why the pass stopped trying rows early (the service out of reach, the
  // sign-in lost); empty when it tried them all.
  std::string stoppedBecause;
  std::vector<PendingRowResult> rows;
  // Rows still queued after the pass.
  int remaining() const { return read - posted - dropped; }
};

class PendingReportQueue {
 public:
  PendingReportQueue(LocalDb& db, BackupApiClient& api, const runtime::Clock& clock);

  // One pass over the queue; `onRow` hears each row's outcome as it happens.
  PendingRetryPass retryPass(const PendingRetryOptions& options = {},
                             const std::function<void(const PendingRowResult&)>& onRow = {});

  // The back-off after `failures` failed attempts (0: none).
  static std::chrono::milliseconds backoffAfter(std::int64_t failures, const PendingRetryOptions& options);

 private:
  bool lease(std::int64_t id, const std::string& cutoff, const std::string& now, bool afterFinishedAttempt);
  // Takes over the lease of a row whose holder's process is gone.
  bool takeOverDeadLease(std::int64_t id, const std::string& now);
  void releaseLease(std::int64_t id);
  void markFailed(std::int64_t id, const std::string& error, const std::string& now);
  void drop(const PendingRowResult& row);
  // Whether a row queued under `deviceId` (not the current id) for set
  // `setId` was queued by this installation.
  bool queuedHere(const std::string& deviceId, const std::string& setId, const std::set<std::string>& earlierIds);

  LocalDb& db_;
  BackupApiClient& api_;
  const runtime::Clock& clock_;
  std::string owner_;  // "report-retry-<pid>": names this process in scheduler_locks
};

}  // namespace corvane
