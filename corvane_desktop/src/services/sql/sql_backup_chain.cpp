#include "services/sql/sql_backup_chain.h"

#include <algorithm>
#include <charconv>

#include "services/sql/sql_chain_plan.h"

namespace corvane {

namespace {

std::optional<std::uint64_t> parseLsn(const nlohmann::ordered_json& entry, const char* key) {
  if (!entry.contains(key) || !entry[key].is_string()) return std::nullopt;
  const std::string& text = entry[key].get_ref<const std::string&>();
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<SqlBackupLsns> lsnsOfManifestEntry(const nlohmann::ordered_json& entry) {
  if (!entry.is_object() || !entry.contains("backup_type") || !entry["backup_type"].is_string()) return std::nullopt;
  SqlBackupLsns out;
  out.backupType = entry["backup_type"].get<std::string>();
  const auto first = parseLsn(entry, "first_lsn");
  const auto last = parseLsn(entry, "last_lsn");
  const auto checkpoint = parseLsn(entry, "checkpoint_lsn");
  if (!first || !last || !checkpoint) return std::nullopt;
  out.firstLsn = *first;
  out.lastLsn = *last;
  out.checkpointLsn = *checkpoint;
  out.databaseBackupLsn = parseLsn(entry, "database_backup_lsn").value_or(0);
  out.differentialBaseLsn = parseLsn(entry, "differential_base_lsn");
  out.firstForkGuid = entry.value("first_recovery_fork_guid", "");
  out.lastForkGuid = entry.value("last_recovery_fork_guid", "");
  out.forkPointLsn = parseLsn(entry, "fork_point_lsn");
  if (out.firstForkGuid.empty() != out.lastForkGuid.empty()) {
    // Half a record tells nothing of the line: read as a backup without one.
    out.firstForkGuid.clear();
    out.lastForkGuid.clear();
  }
  return out;
}

namespace {

// Where the step into `fork` is recorded: `end` itself when it spans into it
// (kSelf), else the first stored backup that does; nothing when none does.
constexpr std::size_t kSelf = static_cast<std::size_t>(-1);
std::optional<std::size_t> spanInto(const std::vector<SqlBackupLsns>& stored, const SqlBackupLsns& end,
                                    const std::string& fork) {
  if (end.lastForkGuid == fork && end.firstForkGuid != fork && end.forkPointLsn) return kSelf;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const SqlBackupLsns& b = stored[i];
    if (b.lastForkGuid == fork && !b.firstForkGuid.empty() && b.firstForkGuid != fork && b.forkPointLsn) return i;
  }
  return std::nullopt;
}

// The steps of `end`'s line, newest first: each fork it passes through with
// the backup that records the step into it (kSelf for `end`); the first
// fork's step is empty. A fork seen twice would be a loop in damaged records.
std::vector<std::pair<std::string, std::optional<std::size_t>>> lineSteps(const std::vector<SqlBackupLsns>& stored,
                                                                          const SqlBackupLsns& end) {
  std::vector<std::pair<std::string, std::optional<std::size_t>>> steps;
  if (end.lastForkGuid.empty()) return steps;
  steps.emplace_back(end.lastForkGuid, std::nullopt);
  for (;;) {
    const std::optional<std::size_t> span = spanInto(stored, end, steps.back().first);
    if (!span) break;
    const SqlBackupLsns& b = *span == kSelf ? end : stored[*span];
    const bool seen = std::any_of(steps.begin(), steps.end(), [&](const auto& s) { return s.first == b.firstForkGuid; });
    if (seen) break;
    steps.back().second = span;
    steps.emplace_back(b.firstForkGuid, std::nullopt);
  }
  return steps;
}

}  // namespace

SqlForkLine SqlForkLine::of(const std::vector<SqlBackupLsns>& stored, const SqlBackupLsns& end) {
  SqlForkLine line;
  const auto steps = lineSteps(stored, end);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    // A fork's last LSN on the path: the end's own, else where the path left it.
    if (k == 0) {
      line.forks_.emplace_back(steps[k].first, end.lastLsn);
    } else {
      const std::size_t span = *steps[k - 1].second;
      line.forks_.emplace_back(steps[k].first, *(span == kSelf ? end : stored[span]).forkPointLsn);
    }
  }
  return line;
}

std::vector<std::size_t> lineStepsBackTo(const std::vector<SqlBackupLsns>& stored, const SqlBackupLsns& end,
                                         const std::string& fork) {
  std::vector<std::size_t> out;
  if (fork.empty()) return out;
  for (const auto& [stepFork, span] : lineSteps(stored, end)) {
    if (stepFork == fork || !span) break;
    if (*span != kSelf) out.push_back(*span);
  }
  return out;
}

bool SqlForkLine::holds(const SqlBackupLsns& b) const {
  if (forks_.empty() || b.lastForkGuid.empty()) return true;
  for (const auto& [fork, upTo] : forks_) {
    if (b.lastForkGuid == fork) return b.lastLsn <= upTo;
  }
  return false;
}

bool leftBehindByFork(const std::vector<SqlBackupLsns>& stored, const SqlBackupLsns& b) {
  if (b.lastForkGuid.empty()) return false;
  return std::any_of(stored.begin(), stored.end(), [&](const SqlBackupLsns& s) {
    return s.firstForkGuid == b.lastForkGuid && s.lastForkGuid != b.lastForkGuid && s.forkPointLsn &&
           *s.forkPointLsn <= b.lastLsn;
  });
}

bool hasStoredFull(const std::vector<SqlBackupLsns>& stored) {
  for (const SqlBackupLsns& b : stored) {
    if (b.backupType == "full" && !b.damaged) return true;
  }
  return false;
}

std::optional<std::uint64_t> restorableChainEnd(const std::vector<SqlBackupLsns>& stored) {
  const SqlBackupLsns* full = nullptr;
  for (const SqlBackupLsns& b : stored) {
    if (b.backupType == "full" && (!full || b.checkpointLsn > full->checkpointLsn)) full = &b;
  }
  if (!full) return std::nullopt;
  std::uint64_t end = full->lastLsn;
  for (const SqlBackupLsns& b : stored) {
    if (b.backupType == "differential" && b.differentialBaseLsn == full->checkpointLsn && b.lastLsn > end) {
      end = b.lastLsn;
    }
  }
  // Follow the logs that continue the chain, in whatever order they are stored.
  for (bool grew = true; grew;) {
    grew = false;
    for (const SqlBackupLsns& b : stored) {
      if (b.backupType == "log" && b.firstLsn <= end && b.lastLsn > end) {
        end = b.lastLsn;
        grew = true;
      }
    }
  }
  return end;
}

bool extendsStoredChain(const std::vector<SqlBackupLsns>& stored, const SqlBackupLsns& next) {
  return joinStoredChain(stored, next).fits;
}

}  // namespace corvane
