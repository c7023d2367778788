/*
 * Turns a backup set's stored metadata into typed settings, builds the T-SQL text of a run, and
 * reads back the row msdb answers with. The path given to backupStatement is the key by which
 * backupHistoryQuery later finds that backup, so both need the same text. The SELECT list of
 * backupHistoryQuery and the column indexes in parseBackupHistoryRow are one contract: move a
 * column in one and the other must follow.
 */
#include "services/sql/sql_statements.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "services/sql/sql_names.h"

namespace corvane {

namespace {

using Json = nlohmann::ordered_json;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// At most 19 digits are taken, so the value stays below 10^19 and cannot overflow 64 bits. "NULL",
// an empty text, a sign or a space all give nothing rather than zero.
std::optional<std::uint64_t> parseU64(const std::string& s) {
  if (s.empty() || s == "NULL" || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Empty fields are kept so that column indexes stay true: "a||b" gives three columns and an empty
// row gives one empty column.
std::vector<std::string> splitBars(const std::string& row) {
  std::vector<std::string> cols;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = row.find('|', start);
    cols.push_back(row.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return cols;
}

}  // namespace

SqlSetup readSqlSetup(const BackupSet& set, const std::string& hostName) {
  SqlSetup s;
  // Set before the metadata is looked at, so the early return for a non-object still yields a
  // usable target.
  s.connectionTarget = hostName;
  const Json meta = set.typeMetadata().value_or(Json::object());
  if (!meta.is_object()) return s;
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (meta.contains(key) && meta[key].is_string()) return meta[key].get<std::string>();
    return std::nullopt;
  };
  if (auto v = text("instance_name")) s.instanceName = *v;
  if (auto v = text("connection_target")) s.connectionTarget = *v;
  if (auto v = text("auth_mode")) s.authMode = *v;
  // An empty id counts as no credential, so credentialId never holds an empty text.
  if (auto v = text("credential_id"); v && !v->empty()) s.credentialId = *v;
  // Lower-casing here lets "Full" pass isSqlBackupType, which compares exactly.
  if (auto v = text("sql_backup_type")) {
    s.backupType = lower(*v);
  } else if (meta.contains("sql_backup_type") && !meta["sql_backup_type"].is_null()) {
    // Not a text: kept as written, so that the run refuses it by name.
    s.backupType = meta["sql_backup_type"].dump();
  }
  if (meta.contains("all_user_databases") && meta["all_user_databases"].is_boolean()) {
    s.allUserDatabases = meta["all_user_databases"].get<bool>();
  }
  if (meta.contains("databases") && meta["databases"].is_array()) {
    for (const Json& d : meta["databases"]) {
      // Entries that are not texts are dropped silently; the rest keep their order.
      if (d.is_string()) s.databases.push_back(d.get<std::string>());
    }
  }
  return s;
}

bool isSqlBackupType(const std::string& type) { return type == "full" || type == "differential" || type == "log"; }

// The target is cut down step by step: "tcp:SRV01\X,1433" loses the protocol, then the port, then
// the instance, and "srv01" is compared with the lower-cased host.
bool targetIsThisComputer(std::string target, const std::string& host) {
  for (const char* prefix : {"tcp:", "np:", "lpc:", "admin:"}) {
    if (lower(target).rfind(prefix, 0) == 0) target = target.substr(std::string(prefix).size());
  }
  if (const auto comma = target.find(','); comma != std::string::npos) target = target.substr(0, comma);
  // Without a backslash find gives npos, and substr then keeps the whole text.
  const std::string machine = lower(target.substr(0, target.find('\\')));
  return machine == lower(host) || machine == "." || machine == "(local)" || machine == "localhost" ||
         machine == "127.0.0.1" || machine == "::1";
}

std::string recoveryModelQuery(const std::string& database) {
  return "SET NOCOUNT ON; SELECT recovery_model_desc FROM sys.databases WHERE name = N'" + sqlLiteralText(database) +
         "'";
}

std::string backupStatement(const std::string& kind, const std::string& name, const std::string& path,
                            bool compression) {
  const std::string target = "[" + name + "] TO DISK = N'" + sqlLiteralText(path) + "'";
  // The option brings its own comma and space, so leaving it out still gives a valid WITH list.
  const std::string comp = compression ? "COMPRESSION, " : "";
  if (kind == "differential") return "BACKUP DATABASE " + target + " WITH DIFFERENTIAL, " + comp + "CHECKSUM, STATS = 10";
  if (kind == "log") return "BACKUP LOG " + target + " WITH " + comp + "STATS = 10";
  // An unknown kind becomes a full backup instead of an error, so the kind has to be checked with
  // isSqlBackupType beforehand.
  return "BACKUP DATABASE " + target + " WITH FORMAT, " + comp + "CHECKSUM, STATS = 10";
}

std::string backupHistoryQuery(const std::string& path) {
  return "SET NOCOUNT ON; SELECT bs.type, bs.first_lsn, bs.last_lsn, bs.checkpoint_lsn, bs.database_backup_lsn, "
         "bs.differential_base_lsn, bs.is_copy_only, CONVERT(varchar(23), bs.backup_finish_date, 126), bs.time_zone, "
         "bs.first_recovery_fork_guid, bs.last_recovery_fork_guid, bs.fork_point_lsn FROM msdb.dbo.backupset bs JOIN msdb.dbo.backupmediafamily mf ON mf.media_set_id = bs.media_set_id WHERE "
         "mf.physical_device_name = N'" +
         sqlLiteralText(path) + "'";
}

// Nine columns are required and the three fork columns are optional. The type and the first, last
// and checkpoint LSNs must be readable or the whole row is refused; the other values fall back to
// zero, empty or unset.
std::optional<MsdbRecord> parseBackupHistoryRow(const std::string& row) {
  const std::vector<std::string> cols = splitBars(row);
  if (cols.size() < 9) return std::nullopt;
  MsdbRecord r;
  const std::string& type = cols[0];
  if (type != "D" && type != "I" && type != "L") return std::nullopt;
  r.lsns.backupType = type == "L" ? "log" : (type == "I" ? "differential" : "full");
  const auto first = parseU64(cols[1]), last = parseU64(cols[2]), checkpoint = parseU64(cols[3]);
  if (!first || !last || !checkpoint) return std::nullopt;
  r.lsns.firstLsn = *first;
  r.lsns.lastLsn = *last;
  r.lsns.checkpointLsn = *checkpoint;
  r.lsns.databaseBackupLsn = parseU64(cols[4]).value_or(0);
  // Stays unset for NULL, unlike databaseBackupLsn above, which turns NULL into 0.
  r.lsns.differentialBaseLsn = parseU64(cols[5]);
  r.finishDate = cols[7] == "NULL" ? "" : cols[7];
  // parseU64 takes no sign, so "-20" is read as "20" and negated afterwards.
  const bool negative = cols[8].rfind('-', 0) == 0;
  if (const auto tz = parseU64(negative ? cols[8].substr(1) : cols[8])) {
    r.timeZone = negative ? -static_cast<int>(*tz) : static_cast<int>(*tz);
  }
  // The recovery forks follow (servers that answer without them leave a
  // backup joined by its LSNs alone).
  auto guid = [&](std::size_t i) { return i < cols.size() && cols[i] != "NULL" ? cols[i] : std::string(); };
  r.lsns.firstForkGuid = guid(9);
  r.lsns.lastForkGuid = guid(10);
  if (cols.size() > 11) r.lsns.forkPointLsn = parseU64(cols[11]);
  // The fork ids count only as a pair: a row that ends after the first one has both cleared.
  if (r.lsns.firstForkGuid.empty() || r.lsns.lastForkGuid.empty()) {
    r.lsns.firstForkGuid.clear();
    r.lsns.lastForkGuid.clear();
  }
  return r;
}

}  // namespace corvane
