#include "services/housekeeping/lock_records.h"

#include <nlohmann/json.hpp>

#include "platform/installation_id.h"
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
  if (!record.installation.empty()) body["installation"] = record.installation;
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
  if (auto it = json.find("installation"); it != json.end() && it->is_string())
    record.installation = it->get<std::string>();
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

bool lockIsHeld(const LockRecord& record, std::int64_t nowMs, std::chrono::milliseconds staleAfter) {
  if (!record.installation.empty()) {
    // A holder of this installation by its process, whatever its lock's
    // time: two processes of one machine may run under clocks far apart (a
    // run started under a clock 40 minutes ahead must not delete the packs
    // of the live run beside it), and one that is gone (killed, crashed) is
    // dead at once instead of after the stale limit. A holder of another
    // installation by its time alone: its pid names no process here, even
    // when its host name is this machine's.
    const ProcessHolder holder{record.installation, record.bootId, record.pid, record.processStart};
    return holderHolds(holder, std::chrono::milliseconds(nowMs - record.timeMs), staleAfter);
  }
  // A lock of an older version names its machine by its host name, which a
  // clone or a container shares: only one of this boot with a process start
  // is surely this machine's.
  const bool thisBoot = !record.bootId.empty() && record.bootId == localBootId();
  if (record.host == localHostName() && thisBoot && record.processStart != 0) {
    return processStillRuns(record.pid, record.processStart);
  }
  return isFreshLock(record, nowMs, staleAfter);
}

bool sameHolder(const LockRecord& a, const LockRecord& b) {
  return a.kind == b.kind && a.host == b.host && a.pid == b.pid && a.runId == b.runId && a.bootId == b.bootId &&
         a.processStart == b.processStart && a.installation == b.installation;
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
    const bool fresh = lockIsHeld(*record, nowMs, staleAfter);
    (fresh ? survey.fresh : survey.stale).push_back(std::move(*record));
  }
  return survey;
}

}  // namespace corvane
