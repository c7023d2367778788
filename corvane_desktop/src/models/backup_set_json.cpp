// The row forms of BackupSet: writing the database row and reading a
// database or backend row.
#include <cmath>

#include "common/errors.h"
#include "models/backup_set.h"

namespace corvane {

namespace {

// The three optional helpers write an absent value as null, so its key still appears in the row.
Json optionalText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optionalInt(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json optionalTime(const std::optional<IsoTime>& v) { return v ? Json(v->toIsoString()) : Json(nullptr); }
int flag(bool b) { return b ? 1 : 0; }

// Takes an object as it is, or a text holding one, which is the form toJson writes. Missing,
// empty, malformed or non-object values give none instead of failing the row.
std::optional<Json> readTypeMetadata(const Json& row) {
  auto it = row.find("type_metadata");
  if (it == row.end()) return std::nullopt;
  if (it->is_object()) return *it;
  if (it->is_string() && !it->get<std::string>().empty()) {
    // The last argument turns parse exceptions off; malformed text then comes back as a discarded
    // value, tested next.
    Json decoded = Json::parse(it->get<std::string>(), nullptr, false);
    if (!decoded.is_discarded() && decoded.is_object()) return decoded;
  }
  return std::nullopt;
}

// Missing or null gives an empty list. The value must already be a decoded list, and a single
// element that is not text rejects all of it, so no path or pattern is silently dropped.
std::vector<std::string> readTextList(const Json& row, const std::string& key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return {};
  if (!it->is_array()) throw InvalidArgumentError(key, "expected a list of texts", jsonTypeName(*it));
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& e : *it) {
    if (!e.is_string()) throw InvalidArgumentError(key, "expected a list of texts", "list with " + jsonTypeName(e));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A time that must parse when present.
std::optional<IsoTime> readStrictTime(const Json& row, const std::string& key) {
  auto text = readOptionalText(row, key);
  if (!text) return std::nullopt;
  // Used for schedule_date and last_run, where an unreadable time fails the read; paused_until and
  // last_synced_at call IsoTime::parse directly and do not throw on its failure.
  auto t = IsoTime::parse(*text);
  if (!t) throw FormatError("Invalid date format: \"" + *text + "\" (" + key + ")");
  return t;
}

// Whether the set takes part in scheduling: 1 or true; missing, null, 0,
// false or another number is off. Any other value (a text such as "yes")
// is not taken as off unsaid: it fails the read, naming the column, so
// the row is read without it and the set is listed with it named.
bool readEnabled(const Json& row) {
  auto it = row.find("enabled");
  if (it != row.end() && !it->is_null() && !it->is_boolean() && !it->is_number_integer() &&
      !it->is_number_unsigned())
    throw FormatError("Invalid flag: " + it->dump() + " (enabled must be 1 or 0)");
  // Only missing, null, boolean or integer values get this far; a number held as floating point,
  // even 1.0, has already thrown.
  return isOneOrTrue(row, "enabled");
}

// "missing or null gives true; otherwise true only for 1 or true".
bool trueUnlessGiven(const Json& row, const std::string& key) {
  auto it = row.find(key);
  // Needed because isOneOrTrue alone would count a missing flag as off.
  if (it == row.end() || it->is_null()) return true;
  return isOneOrTrue(row, key);
}

// Accepts an integer, a fraction or a text, and gives no limit for anything else.
std::optional<std::int64_t> readBandwidth(const Json& row) {
  auto it = row.find("bandwidth_limit_kbps");
  if (it == row.end()) return std::nullopt;
  if (it->is_number_integer() || it->is_number_unsigned()) return readOptionalInt(row, "bandwidth_limit_kbps");
  if (it->is_number_float()) {
    // The fraction is cut towards zero: 1500.9 becomes 1500.
    double d = std::trunc(it->get<double>());
    // Converting a double outside the 64-bit range is undefined, so the bounds stay a little
    // inside the limit of about 9.22e18. NaN passes both comparisons, hence the separate isfinite
    // test.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (it->is_string()) return parseInteger(it->get<std::string>());
  return std::nullopt;
}

// Tries the "destinations" value first, then the single destination_id and destination_path pair.
// If neither gives anything the result is empty, and the BackupSet constructor supplies the cloud
// destination.
std::vector<DestinationConfig> parseDestinations(const Json& row) {
  std::vector<DestinationConfig> out;
  Json list;
  auto it = row.find("destinations");
  if (it != row.end()) {
    if (it->is_string() && !it->get<std::string>().empty()) {
      Json decoded = Json::parse(it->get<std::string>(), nullptr, false);
      // Text that is not a JSON array leaves the list null, so reading goes on to the pair below.
      if (!decoded.is_discarded() && decoded.is_array()) list = std::move(decoded);
    } else if (it->is_array()) {
      list = *it;
    }
  }
  if (list.is_array()) {
    for (const auto& e : list)
      if (e.is_object()) out.push_back(DestinationConfig::fromJson(e));
    // Elements that are not objects were skipped; a list without a usable one counts as no list,
    // and the pair is tried.
    if (!out.empty()) return out;
  }
  auto idIt = row.find("destination_id");
  if (idIt == row.end() || idIt->is_null()) return out;
  // Raises a type error when the id is not text. Null and missing have already returned, so the
  // dereference further down has a value.
  auto id = readOptionalText(row, "destination_id");
  std::optional<std::string> path;
  auto pathIt = row.find("destination_path");
  if (pathIt != row.end() && pathIt->is_string() && !pathIt->get<std::string>().empty())
    path = pathIt->get<std::string>();
  // An unknown id becomes cloud, through destinationFromId.
  out.emplace_back(destinationFromId(*id), std::move(path));
  return out;
}

}  // namespace

// storeUserId and takenOverFromHereAt are not written, so reading this row back gives a set
// without them unless the caller adds their keys.
Json BackupSet::toJson() const {
  Json row = Json::object();
  row["id"] = f_.id;
  row["name"] = f_.name;
  row["backup_type"] = f_.backupType;
  // Written as JSON text inside the row, not as a nested object; readTypeMetadata decodes it
  // again.
  row["type_metadata"] = f_.typeMetadata ? Json(f_.typeMetadata->dump()) : Json(nullptr);
  row["include_paths"] = f_.includePaths;
  row["exclude_patterns"] = f_.excludePatterns;
  row["enabled"] = flag(f_.enabled);
  row["schedule_type"] = f_.scheduleType;
  row["schedule_time"] = optionalText(f_.scheduleTime);
  row["schedule_day_of_week"] = optionalInt(f_.scheduleDayOfWeek);
  row["schedule_day_of_month"] = optionalInt(f_.scheduleDayOfMonth);
  row["schedule_date"] = optionalTime(f_.scheduleDate);
  row["last_run"] = optionalTime(f_.lastRun);
  row["last_run_status"] = optionalText(f_.lastRunStatus);
  row["file_count"] = f_.fileCount;
  row["total_size_bytes"] = f_.totalSizeBytes;
  Json list = Json::array();
  for (const auto& d : f_.destinations) list.push_back(d.toJson());
  // Also stored as text, which parseDestinations decodes before use.
  row["destinations"] = list.dump();
  // These two keys repeat the primary destination. On reading they count only when the list above
  // yields nothing.
  row["destination_id"] = destinationId();
  row["destination_path"] = optionalText(destinationPath());
  row["cdp_enabled"] = flag(f_.cdpEnabled);
  row["vss_enabled"] = flag(f_.vssEnabled);
  row["email_notification"] = flag(f_.emailNotification);
  row["email_only_on_failure"] = flag(f_.emailOnlyOnFailure);
  row["paused_until"] = optionalTime(f_.pausedUntil);
  row["last_run_log_path"] = optionalText(f_.lastRunLogPath);
  row["owning_device_id"] = optionalText(f_.owningDeviceId);
  row["is_remote_mirror"] = flag(f_.isRemoteMirror);
  row["last_synced_at"] = optionalTime(f_.lastSyncedAt);
  row["remote_dirty"] = flag(f_.remoteDirty);
  row["bandwidth_limit_kbps"] = optionalInt(f_.bandwidthLimitKbps);
  return row;
}

// Reads each key into BackupSetFields and lets the constructor settle the destinations and the
// store user part. The first bad value ends the read, so the order of these lines decides which
// error a row with several faults reports.
BackupSet BackupSet::fromJson(const Json& row) {
  if (!row.is_object()) throw InvalidArgumentError("row", "expected a map", jsonTypeName(row));
  BackupSetFields f;
  f.typeMetadata = readTypeMetadata(row);
  f.id = readRequiredText(row, "id");
  f.name = readRequiredText(row, "name");
  f.backupType = readOptionalText(row, "backup_type").value_or("file");
  f.includePaths = readTextList(row, "include_paths");
  f.excludePatterns = readTextList(row, "exclude_patterns");
  f.enabled = readEnabled(row);
  f.scheduleType = readOptionalText(row, "schedule_type").value_or("daily");
  f.scheduleTime = readOptionalText(row, "schedule_time");
  f.scheduleDayOfWeek = readOptionalInt(row, "schedule_day_of_week");
  f.scheduleDayOfMonth = readOptionalInt(row, "schedule_day_of_month");
  f.scheduleDate = readStrictTime(row, "schedule_date");
  f.lastRun = readStrictTime(row, "last_run");
  f.lastRunStatus = readOptionalText(row, "last_run_status");
  f.fileCount = readOptionalInt(row, "file_count").value_or(0);
  f.totalSizeBytes = readOptionalInt(row, "total_size_bytes").value_or(0);
  f.destinations = parseDestinations(row);
  f.cdpEnabled = isOneOrTrue(row, "cdp_enabled");
  {
    // Shadow copy stays on unless the row says false or the integer 0. So 2 or a text leaves it
    // on, whereas trueUnlessGiven would turn it off for either.
    auto it = row.find("vss_enabled");
    bool off = it != row.end() && ((it->is_boolean() && !it->get<bool>()) ||
                                   ((it->is_number_integer() || it->is_number_unsigned()) && it->get<std::int64_t>() == 0));
    f.vssEnabled = !off;
  }
  f.emailNotification = trueUnlessGiven(row, "email_notification");
  f.emailOnlyOnFailure = isOneOrTrue(row, "email_only_on_failure");
  // A value that is not text still raises a type error here; only the parsing is lenient.
  if (auto text = readOptionalText(row, "paused_until")) f.pausedUntil = IsoTime::parse(*text);
  f.lastRunLogPath = readOptionalText(row, "last_run_log_path");
  f.owningDeviceId = readOptionalText(row, "owning_device_id");
  f.isRemoteMirror = isOneOrTrue(row, "is_remote_mirror");
  {
    auto it = row.find("last_synced_at");
    // A value that is not text is first turned into its JSON text, so it goes through the parser
    // instead of raising a type error.
    if (it != row.end() && !it->is_null())
      f.lastSyncedAt = IsoTime::parse(it->is_string() ? it->get<std::string>() : it->dump());
  }
  f.remoteDirty = trueUnlessGiven(row, "remote_dirty");
  f.bandwidthLimitKbps = readBandwidth(row);
  // Not a column: LocalDb adds it from its record, the account's row
  // carries it. Anything but a text is left out (the set then stores where
  // a set that never stored would).
  if (auto it = row.find("store_user_id"); it != row.end() && it->is_string() && !it->get<std::string>().empty())
    f.storeUserId = it->get<std::string>();
  // Only LocalDb's note of a take-over gives it (never an account's row).
  if (auto it = row.find("taken_over_from_here_at"); it != row.end() && it->is_string())
    f.takenOverFromHereAt = IsoTime::parse(it->get<std::string>());
  // The constructor drops a store_user_id that could not stand as one key segment, such as ".." or
  // "a/b".
  return BackupSet(std::move(f));
}

}  // namespace corvane
