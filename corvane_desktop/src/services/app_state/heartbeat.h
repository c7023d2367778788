#pragma once
// The blocking part of one heartbeat of the window, for a worker thread:
// send the device's heartbeat with every pending directive result, absorb
// the account's storage figures from the reply's "profile", and carry out
// the reply's "pending_directives" through the DirectiveProcessor.
//
// What it promises:
//  - results are never lost: they stay in the DirectiveResultStore until a
//    heartbeat that went through (request, profile and directives) carried
//    them; each directive's result is stored the moment it finishes;
//  - a directive whose id already has a result is answered with that result
//    and not carried out again; one cut off by the end of the process is
//    answered as failed when the window next starts;
//  - the directives of a reply run even when its profile is unreadable (the
//    backend hands a directive out once; skipping it would lose it), and the
//    heartbeat then counts as failed;
//  - the directives see this device's own sets (never another device's
//    mirrors) as the database holds them, and a pause or resume changes only
//    `enabled` and `pausedUntil` of the row as it stands, so it never writes
//    a stale copy over a run's last-run fields; pauses that have ended are
//    lifted after the directives (endExpiredPauses).
//
// Costs one request, a few setting reads and writes, and whatever the
// directives do (a restore downloads its snapshot). Never raises: failures
// come back in the outcome.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "api/backup_api_client.h"
#include "services/ai_assets/directive_processor.h"
#include "services/app_state/directive_result_store.h"
#include "services/database/local_db.h"

namespace corvane {

struct HeartbeatRequest {
  std::shared_ptr<BackupApiClient> api;
  LocalDb* db = nullptr;
  std::shared_ptr<DirectiveResultStore> results;
  std::string deviceId;
  std::optional<std::string> deviceKeyText;  // the stored "device_key"
  // The figures the window shows now; a reply that differs is stored.
  std::int64_t storageUsedBytes = 0;
  std::int64_t storageLimitBytes = 0;
  DirectiveProcessorOptions processorOptions;  // its clock is also the time of deliveries
};

struct HeartbeatOutcome {
  bool answered = false;               // the backend answered the request
  std::optional<std::string> error;    // the heartbeat failed (the text of "heartbeat failed: ...")
  bool storageChanged = false;         // a storage figure was stored
  bool setsChanged = false;            // a directive ran or a pause ended: the sets are read again
  int directivesAnsweredAgain = 0;     // directives answered from their earlier result
};

HeartbeatOutcome runHeartbeat(const HeartbeatRequest& request);

// The storage figures of a profile map: a number truncated to an integer,
// `fallback` when the key is absent or null. Raises FormatError when a value
// is not a number (or cannot be one: not finite, out of range).
std::int64_t storageFigure(const Json& profile, const char* key, std::int64_t fallback);

}  // namespace corvane
