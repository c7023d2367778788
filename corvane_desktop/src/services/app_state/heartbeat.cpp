#include "services/app_state/heartbeat.h"

#include <cmath>
#include <limits>

#include "common/errors.h"
#include "services/ai_assets/ai_connection_service.h"
#include "services/app_state/app_state_log.h"
#include "services/scheduling/pause_end.h"

namespace corvane {

namespace {

const Json* present(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

SystemTime nowOf(const DirectiveProcessorOptions& options) {
  return options.clock ? options.clock() : std::chrono::system_clock::now();
}

// Stores the reply's storage figures that differ from the shown ones.
bool absorbProfile(const HeartbeatRequest& request, const Json& profile) {
  if (!profile.is_object()) throw FormatError("\"profile\" is not a map");
  const std::int64_t used = storageFigure(profile, "storage_used_bytes", request.storageUsedBytes);
  const std::int64_t limit = storageFigure(profile, "storage_limit_bytes", request.storageLimitBytes);
  bool changed = false;
  if (used != request.storageUsedBytes) {
    request.db->saveSetting("storage_used_bytes", std::to_string(used));
    changed = true;
  }
  if (limit != request.storageLimitBytes) {
    request.db->saveSetting("storage_limit_bytes", std::to_string(limit));
    changed = true;
  }
  return changed;
}

// This device's own sets as the database holds them; mirrors of other
// devices' sets are theirs to pause.
std::vector<BackupSet> ownSets(LocalDb& db) {
  std::vector<BackupSet> own;
  for (BackupSet& set : db.getBackupSets())
    if (!set.ownedByAnotherDevice()) own.push_back(std::move(set));
  return own;
}

// A directive pauses or resumes a set: only `enabled` and `pausedUntil`
// change, on the row as it stands now, so a run that ended since the sets
// were listed keeps its last-run fields.
void savePauseFields(LocalDb& db, const BackupSet& set) {
  db.db().transaction([&] {
    const std::optional<BackupSet> current = db.getBackupSet(set.id());
    if (!current) return;  // deleted meanwhile
    db.saveBackupSet(current->copyWith(
        {.enabled = set.enabled(), .pausedUntil = set.pausedUntil(), .clearPausedUntil = !set.pausedUntil()}));
  });
}

void runDirectives(const HeartbeatRequest& request, const Json& directives, HeartbeatOutcome& outcome) {
  LocalDb* db = request.db;
  DirectiveProcessor processor(
      *db, *request.api, parseDeviceKey(request.deviceKeyText), [db] { return ownSets(*db); },
      [db](const BackupSet& set) { savePauseFields(*db, set); }, request.processorOptions);
  for (const Json& directive : directives) {
    std::string id;
    if (directive.is_object() && directive.contains("id") && directive["id"].is_string()) id = directive["id"];
    if (request.results->answerAgain(id, nowOf(request.processorOptions))) {
      logAppState("directive " + id + " has a result already; answering it again without running it");
      ++outcome.directivesAnsweredAgain;
      continue;
    }
    // One at a time, each result kept as soon as its directive ends, so a
    // window closed half-way through a batch keeps what finished.
    request.results->started(id);
    for (const DirectiveResult& result : processor.processAll(Json::array({directive})))
      request.results->add(result.toJson());
    outcome.setsChanged = true;
  }
  // A pause that has ended by now is lifted here too, as the scheduler does.
  if (!endExpiredPauses(*db, nowOf(request.processorOptions)).empty()) outcome.setsChanged = true;
}

}  // namespace

std::int64_t storageFigure(const Json& profile, const char* key, std::int64_t fallback) {
  const Json* value = present(profile, key);
  if (!value) return fallback;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw FormatError(std::string("\"") + key + "\" is out of range");
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_float()) {
    const double d = std::trunc(value->get<double>());
    // 2^63 is the first double past the int64 range.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
      throw FormatError(std::string("\"") + key + "\" is out of range");
    return static_cast<std::int64_t>(d);
  }
  throw FormatError(std::string("\"") + key + "\" is not a number");
}

HeartbeatOutcome runHeartbeat(const HeartbeatRequest& request) {
  HeartbeatOutcome outcome;
  const std::vector<Json> carried = request.results->pending();
  Json reply;
  try {
    reply = request.api->deviceHeartbeat(request.deviceId, Json(carried));
    outcome.answered = true;
  } catch (const std::exception& e) {
    outcome.error = e.what();
    return outcome;
  }
  auto fail = [&](const std::string& error) {
    if (!outcome.error) outcome.error = error;
  };
  try {
    if (const Json* profile = present(reply, "profile")) outcome.storageChanged = absorbProfile(request, *profile);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  try {
    if (const Json* directives = present(reply, "pending_directives")) {
      if (!directives->is_array()) throw FormatError("\"pending_directives\" is not a list");
      if (!directives->empty()) runDirectives(request, *directives, outcome);
    }
  } catch (const std::exception& e) {
    fail(e.what());
  }
  if (outcome.error) return outcome;
  try {
    request.results->delivered(carried, nowOf(request.processorOptions));
  } catch (const std::exception& e) {
    // Still pending: they go again with the next heartbeat.
    logAppState(std::string("could not mark the delivered directive results: ") + e.what());
  }
  return outcome;
}

}  // namespace corvane
