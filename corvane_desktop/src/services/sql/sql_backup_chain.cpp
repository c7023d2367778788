#include "services/sql/sql_backup_chain.h"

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
  return out;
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
