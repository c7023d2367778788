#include "services/housekeeping/lock_records.h"

#include <nlohmann/json.hpp>

#include "platform/process_liveness.h"
#include "services/housekeeping/housekeeping_log.h"
#include "services/housekeeping/store_keys.h"

namespace corvane {

namespace {

constexpr std::string_view kBackupStem = "backup-";
constexpr std::string_view kGcStem = "gc-";

std::optional<StoreLockKind> kindOfKey(const std::string& key) {
  const std::size_t slash = key.rfind('/');
  const std::string_view name = std::string_view(key).substr(slash == std::string::npos ? 0 : slash + 1);
  if (!endsWith(name, ".lock")) return std::nullopt;
  if (name.substr(0, kBackupStem.size()) == kBackupStem) return StoreLockKind::backup;
  if (name.substr(0, kGcStem.size()) == kGcStem) return StoreLockKind::gc;
  return std::nullopt;
}

}  // namespace

const char* lockKindName(StoreLockKind kind) { return kind == StoreLockKind::backup ? "backup" : "gc"; }

std::string locksPrefix(const std::string& userId, const std::string& setId) {
  return "users/" + userId + "/sets/" + setId + "/locks/";
}

std::string LockRecord::holderText() const { return host + " (pid " + std::to_string(pid) + ")"; }

std::string lockKeyFor(const std::string& prefix, StoreLockKind kind, const std::string& runId,
                       const std::string& uniqueHex) {
  std::string safeRun;
  for (char c : runId) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_';
    safeRun.push_back(plain ? c : '_');
  }
  if (safeRun.size() > 64) safeRun.resize(64);
  return prefix + lockKindName(kind) + "-" + safeRun + "-" + uniqueHex + ".lock";
}

std::string lockBody(const LockRecord& record) {
  nlohmann::json body = {{"kind", lockKindName(record.kind)},
                         {"host", record.host},
                         {"pid", record.pid},
                         {"run_id", record.runId},
                         {"time", record.timeMs}};
  if (!record.bootId.empty()) body["boot"] = record.bootId;
  if (record.processStart != 0) body["start"] = record.processStart;
  return body.dump();
}

std::optional<LockRecord> parseLock(const std::string& key, const Bytes& body) {
  const std::optional<StoreLockKind> kind = kindOfKey(key);
  if (!kind) return std::nullopt;
  nlohmann::json json = nlohmann::json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  auto time = json.find("time");
  if (time == json.end() || !time->is_number_integer()) return std::nullopt;
  LockRecord record;
  record.key = key;
  record.kind = *kind;
  record.timeMs = time->get<std::int64_t>();
  if (auto it = json.find("host"); it != json.end() && it->is_string()) record.host = it->get<std::string>();
  if (auto it = json.find("pid"); it != json.end() && it->is_number_integer()) record.pid = it->get<std::int64_t>();
  if (auto it = json.find("run_id"); it != json.end() && it->is_string()) record.runId = it->get<std::string>();
  if (auto it = json.find("boot"); it != json.end() && it->is_string()) record.bootId = it->get<std::string>();
  if (auto it = json.find("start"); it != json.end() && it->is_number_unsigned())
    record.processStart = it->get<std::uint64_t>();
  return record;
}

bool isFreshLock(const LockRecord& record, std::int64_t nowMs, std::chrono::milliseconds staleAfter) {
  // A time far in the future is as implausible as one far in the past: both
  // mean a clock outside the tolerated skew, or a holder long gone.
  const std::int64_t age = nowMs - record.timeMs;
  return age < staleAfter.count() && -age < staleAfter.count();
}

std::vector<LockRecord> LockSurvey::freshOf(StoreLockKind kind, const std::string& exceptKey) const {
  std::vector<LockRecord> out;
  for (const LockRecord& r : fresh) {
    if (r.kind == kind && r.key != exceptKey) out.push_back(r);
  }
  return out;
}

LockSurvey surveyLocks(BackupBackend& backend, const std::string& prefix, std::int64_t nowMs,
                       std::chrono::milliseconds staleAfter) {
  LockSurvey survey;
  KeyListing listing = backend.listGuarded(prefix);
  if (!listing.complete) {
    survey.complete = false;
    survey.detail = "listing " + prefix + " failed: " + (listing.detail.empty() ? "unknown error" : listing.detail);
    return survey;
  }
  for (const std::string& key : listing.keys) {
    if (!kindOfKey(key)) continue;
    ObjectRead read;
    try {
      read = backend.read(key);
    } catch (const std::exception& e) {
      read = ObjectRead::failed(e.what());
    }
    if (read.status == ObjectStatus::absent) continue;  // released meanwhile
    if (read.status == ObjectStatus::failed) {
      survey.complete = false;
      survey.detail = "reading " + key + " failed: " + (read.detail.empty() ? "unknown error" : read.detail);
      return survey;
    }
    std::optional<LockRecord> record = parseLock(key, read.bytes);
    if (!record) {
      // Objects are stored whole, so this is no torn lock of ours.
      logHousekeeping("StoreLock: ignoring " + key + ": not a lock body");
      continue;
    }
    // A holder of this machine is judged by its process alone: one that is
    // gone (killed, crashed) is dead at once, since waiting out the stale
    // limit would skip every clean-up of the set for half an hour after a
    // backup killed with -9; one that is there is alive whatever its lock's
    // time says, since two processes of one machine may run under clocks
    // far apart (a run started under a clock 40 minutes ahead must not
    // delete the packs of the live run beside it). Holders elsewhere are
    // judged by their time within the tolerated skew.
    // A lock of an earlier boot is gone: its pid may be any process now; so
    // is one whose pid a process of another start has (reused after a crash).
    const bool earlierBoot = !record->bootId.empty() && record->bootId != localBootId();
    const bool fresh = record->host == localHostName()
                           ? !earlierBoot && processStillRuns(record->pid, record->processStart)
                           : isFreshLock(*record, nowMs, staleAfter);
    (fresh ? survey.fresh : survey.stale).push_back(std::move(*record));
  }
  return survey;
}

}  // namespace corvane
