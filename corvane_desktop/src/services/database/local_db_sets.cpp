// Backup sets.
#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "common/time_format.h"
#include "common/visible_text.h"
#include "platform/installation_id.h"
#include "services/database/destination_secrets.h"
#include "services/database/local_db.h"

namespace corvane {

namespace {

// Decodes one list column in place; a text that is not JSON fails the row.
void decodeListColumn(Json& row, const char* column) {
  auto it = row.find(column);
  if (it == row.end() || !it->is_string()) return;
  Json decoded = Json::parse(it->get<std::string>(), nullptr, false);
  if (decoded.is_discarded()) throw FormatError(std::string("column ") + column + " is not valid JSON");
  *it = std::move(decoded);
}

std::string rowId(const Json& row) {
  auto it = row.find("id");
  return it != row.end() && it->is_string() ? it->get<std::string>() : "<no id>";
}

// Columns without which a set cannot be named, found or restored.
// Columns a set cannot be run or shown without: what it is, where it
// stores, what it backs up and whose it is. Left out, a run would store
// nothing (or too much) and its retention could prune the real points, or
// another device's set would run here; such a row is skipped and named.
bool essentialColumn(const std::string& column) {
  static const std::set<std::string> kEssential{
      "id",          "name",          "destinations",     "include_paths",    "exclude_patterns", "backup_type",
      "type_metadata", "destination_id", "destination_path", "owning_device_id", "is_remote_mirror"};
  return kEssential.contains(column);
}

// What a column that cannot be read is read as: the table's default for it
// (a set whose flag "enabled" is unreadable stays on, as a new row would be),
// nothing for a column without one.
Json defaultOfColumn(const std::string& column) {
  static const std::map<std::string, int> kDefaults{
      {"enabled", 1},     {"vss_enabled", 1}, {"email_notification", 1}, {"remote_dirty", 1},
      {"cdp_enabled", 0}, {"file_count", 0},  {"total_size_bytes", 0},    {"email_only_on_failure", 0}};
  auto it = kDefaults.find(column);
  return it == kDefaults.end() ? Json() : Json(it->second);
}

constexpr const char* kMadeByPrefix = "set_made_by:";
// The first key after every "set_made_by:<id>" (";" follows ":").
constexpr const char* kMadeByEnd = "set_made_by;";
constexpr const char* kMarksSinceKey = "set_marks_since";
// The mark of a set whose maker is not known yet: the account's row says
// (LocalDb::decideSetMadeHere); until then it is another device's.
constexpr const char* kUndecidedMark = "?";
constexpr const char* kStoreUserPrefix = "set_store_user:";
// The first key after every "set_store_user:<id>".
constexpr const char* kStoreUserEnd = "set_store_user;";
constexpr const char* kStoreUsersSinceKey = "set_store_users_since";
constexpr const char* kTakenOverPrefix = "set_taken_over:";
// The first key after every "set_taken_over:<id>".
constexpr const char* kTakenOverEnd = "set_taken_over;";

std::string markKey(const std::string& setId) { return kMadeByPrefix + setId; }
std::string storeUserKey(const std::string& setId) { return kStoreUserPrefix + setId; }
std::string takenOverKey(const std::string& setId) { return kTakenOverPrefix + setId; }

std::optional<std::string> textColumn(const Json& row, const char* column) {
  auto it = row.find(column);
  if (it == row.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool mirrorFlag(const Json& row) {
  auto it = row.find("is_remote_mirror");
  return it != row.end() &&
         ((it->is_number() && it->get<double>() != 0) || (it->is_boolean() && it->get<bool>()));
}

// The rule of the builds that kept no marks: the owner against this
// machine's device id when both are known, else the stored mirror flag.
bool madeHereByOlderRule(const Json& row, const std::optional<std::string>& deviceId) {
  const std::optional<std::string> owner = textColumn(row, "owning_device_id");
  if (owner && deviceId) return sameDeviceId(*owner, *deviceId);
  return !mirrorFlag(row);
}

// A row without a mark in a database that keeps them: written by a build
// that kept none (or by hand). Only one that never came from the account
// (never synchronised) and is not flagged as another device's was made on
// this database; anything the account may have handed over is not taken.
bool unmarkedRowMadeHere(const Json& row) { return !mirrorFlag(row) && !textColumn(row, "last_synced_at"); }

// A row that came from the account (synchronised) without an owner.
bool pulledWithoutOwner(const Json& row) {
  return textColumn(row, "last_synced_at") && !textColumn(row, "owning_device_id");
}

}  // namespace

bool LocalDb::SetMarks::madeHere(const Json& row) const {
  if (!installation) return madeHereByOlderRule(row, deviceId);
  const std::optional<std::string> id = textColumn(row, "id");
  if (!id) return false;
  // A mark of another installation: a database copied from another machine.
  if (auto it = madeBy.find(*id); it != madeBy.end()) return installations.contains(it->second);
  return kept ? unmarkedRowMadeHere(row) : madeHereByOlderRule(row, deviceId);
}

void LocalDb::keepSetMarks() {
  {
    std::lock_guard<std::mutex> lock(marksMutex_);
    if (marksKept_) return;
  }
  const std::optional<std::string> here = installation();
  if (!here) return;
  Database& d = db();
  const std::string unmarked =
      "SELECT id, owning_device_id, is_remote_mirror, last_synced_at FROM backup_sets WHERE id NOT IN "
      "(SELECT substr(key, " + std::to_string(std::string(kMadeByPrefix).size() + 1) +
      ") FROM settings WHERE key >= ? AND key < ?)";
  const std::vector<Json> range = {std::string(kMadeByPrefix), std::string(kMadeByEnd)};
  // Once per database: the sets of a database older builds kept are marked
  // by their rule. Once per process after that: a set an older build (or a
  // hand) added since is marked when nothing says it came from the account.
  // Rows the older builds' rule takes for this machine's but that came from
  // the account without an owner go to `undecided`: those builds took any
  // ownerless pulled row for their own, another machine's set among them.
  auto toMark = [&](bool firstTime, std::vector<std::string>* undecided = nullptr) {
    std::vector<std::string> ids;
    const std::optional<std::string> deviceId = getSetting("device_id");
    const std::optional<std::string> known = deviceId && !deviceId->empty() ? deviceId : std::nullopt;
    for (const Json& row : d.query(unmarked, range)) {
      const std::optional<std::string> id = textColumn(row, "id");
      if (!id || !(firstTime ? madeHereByOlderRule(row, known) : unmarkedRowMadeHere(row))) continue;
      if (firstTime && undecided && pulledWithoutOwner(row)) {
        undecided->push_back(*id);
      } else {
        ids.push_back(*id);
      }
    }
    return ids;
  };
  try {
    const bool firstTime = !getSetting(kMarksSinceKey);
    // Read first: a database opened for reading only is written only when
    // there is something to mark.
    if (firstTime || !toMark(false).empty()) {
      int marked = 0;
      d.transaction(
          [&] {
            const bool stillFirst = !getSetting(kMarksSinceKey);
            std::vector<std::string> undecided;
            const std::vector<std::string> ids = toMark(stillFirst, &undecided);
            if (stillFirst) {
              // Every set gets its mark now: one judged another device's
              // here is not taken later for a row an older build added.
              for (const Json& row : d.query(unmarked, range)) {
                if (const std::optional<std::string> id = textColumn(row, "id")) saveSetting(markKey(*id), "");
              }
            }
            for (const std::string& id : ids) {
              saveSetting(markKey(id), *here);
              ++marked;
            }
            for (const std::string& id : undecided) saveSetting(markKey(id), kUndecidedMark);
            if (!undecided.empty())
              std::cerr << "LocalDb: " << undecided.size() << " set(s) that came from the account without an owner "
                        << "wait for the account's row to say whose they are" << std::endl;
            if (stillFirst) saveSetting(kMarksSinceKey, utcIsoString(std::chrono::system_clock::now()));
          },
          true);
      if (marked > 0) std::cerr << "LocalDb: " << marked << " set(s) recorded as made on this machine" << std::endl;
    }
    std::lock_guard<std::mutex> lock(marksMutex_);
    marksKept_ = true;
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(marksMutex_);
    if (!marksWarned_) {
      std::cerr << "LocalDb: where each set was made cannot be recorded now (" << e.what()
                << "); sets without a record are judged by their owner and mirror flag" << std::endl;
      marksWarned_ = true;
    }
  }
}

LocalDb::SetMarks LocalDb::readSetMarks(const std::optional<std::string>& setId) {
  keepSetMarks();
  keepStoreUsers();
  SetMarks marks;
  marks.installation = installation();
  marks.installations = installations();
  const std::string since = kMarksSinceKey;
  std::vector<Json> rows =
      setId ? db().query("SELECT key, value FROM settings WHERE key IN (?, 'device_id', ?, ?, ?)",
                         {markKey(*setId), since, storeUserKey(*setId), takenOverKey(*setId)})
            : db().query("SELECT key, value FROM settings WHERE (key >= ? AND key < ?) OR (key >= ? AND key < ?) OR "
                         "(key >= ? AND key < ?) OR key IN ('device_id', ?)",
                         {std::string(kMadeByPrefix), std::string(kMadeByEnd), std::string(kStoreUserPrefix),
                          std::string(kStoreUserEnd), std::string(kTakenOverPrefix), std::string(kTakenOverEnd),
                          since});
  const std::string prefix = kMadeByPrefix;
  const std::string storePrefix = kStoreUserPrefix;
  const std::string takenPrefix = kTakenOverPrefix;
  for (const Json& row : rows) {
    const std::optional<std::string> key = textColumn(row, "key");
    if (key && *key == since) marks.kept = true;
    auto value = row.find("value");
    if (!key || value == row.end() || !value->is_string()) continue;
    if (*key == "device_id") marks.deviceId = textColumn(row, "value");
    // An empty mark: recorded as another device's.
    else if (key->rfind(prefix, 0) == 0) marks.madeBy[key->substr(prefix.size())] = value->get<std::string>();
    else if (key->rfind(storePrefix, 0) == 0 && !value->get<std::string>().empty())
      marks.storeUsers[key->substr(storePrefix.size())] = value->get<std::string>();
    else if (key->rfind(takenPrefix, 0) == 0) {
      const Json note = Json::parse(value->get<std::string>(), nullptr, false);
      if (note.is_object() && note.contains("at") && note["at"].is_string())
        marks.takenOver[key->substr(takenPrefix.size())] = note["at"].get<std::string>();
    }
  }
  return marks;
}

void LocalDb::keepStoreUsers() {
  {
    std::lock_guard<std::mutex> lock(marksMutex_);
    if (storeUsersKept_) return;
  }
  try {
    // A database opened for reading only is read without the records, as
    // the builds before them read it; a later process records them.
    if (!getSetting(kStoreUsersSinceKey) && db().cannotWriteBecause().empty()) {
      // The sets made here that ran before the records were kept stored
      // under the user part those builds always used: the settings'
      // storagePrefixId. It is recorded now, before a sign-in to another
      // account can change it.
      const std::optional<std::string> here = installation();
      Database& d = db();
      int recorded = 0;
      d.transaction(
          [&] {
            if (getSetting(kStoreUsersSinceKey)) return;
            const std::string user = loadSettings().storagePrefixId();
            if (here && isStoreUserSegment(user)) {
              const std::vector<Json> ran = d.query(
                  "SELECT b.id AS id FROM backup_sets b JOIN settings m ON m.key = ? || b.id AND m.value IN "
                  "(SELECT value FROM json_each(?)) "
                  "WHERE (b.last_run IS NOT NULL AND b.last_run <> '') OR EXISTS (SELECT 1 FROM settings p WHERE "
                  "p.key = 'destination_points:' || b.id OR (p.key >= 'destination_points:' || b.id || ':' AND "
                  "p.key < 'destination_points:' || b.id || ';'))",
                  {std::string(kMadeByPrefix), Json(installations()).dump()});
              for (const Json& row : ran) {
                const std::optional<std::string> id = textColumn(row, "id");
                if (!id) continue;
                recorded += d.execute("INSERT OR IGNORE INTO settings (key, value) VALUES (?, ?)",
                                      {storeUserKey(*id), user});
              }
            }
            saveSetting(kStoreUsersSinceKey, utcIsoString(std::chrono::system_clock::now()));
          },
          true);
      if (recorded > 0) {
        std::cerr << "LocalDb: where " << recorded << " set(s) stored their restore points recorded" << std::endl;
      }
    }
    std::lock_guard<std::mutex> lock(marksMutex_);
    storeUsersKept_ = true;
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(marksMutex_);
    storeUsersKept_ = true;
    std::cerr << "LocalDb: where each set stored its restore points cannot be recorded now (" << e.what() << ")"
              << std::endl;
  }
}

void LocalDb::noteSetTakenOver(const std::string& setId, const std::string& at,
                               const std::optional<std::string>& byDevice) {
  Json note = {{"at", at}};
  if (byDevice) note["by_device"] = *byDevice;
  saveSetting(takenOverKey(setId), note.dump());
  // The journal of the points this machine stored into the set ends with
  // its turn: taken back later, the set starts a new one.
  db().execute("DELETE FROM settings WHERE key = ?", {"set_points_written:" + setId});
}

void LocalDb::forgetSetTakenOver(const std::string& setId) {
  db().execute("DELETE FROM settings WHERE key = ?", {takenOverKey(setId)});
}

std::optional<BackupSet> LocalDb::giveUpSetTakenOver(const std::string& setId, const std::string& at,
                                                     const std::optional<std::string>& byDevice) {
  bool changed = false;
  db().transaction([&] {
    const std::optional<BackupSet> set = getBackupSet(setId);
    if (!set || set->ownedByAnotherDevice()) return;
    BackupSetChanges changes{.madeHere = false, .remoteDirty = false};
    if (byDevice) changes.owningDeviceId = *byDevice;
    saveBackupSet(set->copyWith(changes));
    noteSetTakenOver(setId, at, byDevice);
    changed = true;
  });
  return changed ? getBackupSet(setId) : std::nullopt;
}

std::string LocalDb::claimSetStoreUser(const std::string& setId, const std::string& candidate) {
  std::string stored = candidate;
  Database& d = db();
  d.transaction(
      [&] {
        const std::optional<std::string> recorded = getSetting(storeUserKey(setId));
        if (recorded && !recorded->empty()) {
          stored = *recorded;
          return;
        }
        saveSetting(storeUserKey(setId), candidate);
        // The account and the set's other devices learn where it stores.
        d.execute("UPDATE backup_sets SET remote_dirty = 1 WHERE id = ? AND is_remote_mirror = 0", {setId});
      },
      true);
  return stored;
}

void LocalDb::writeSetMark(const std::string& setId, bool madeHere) {
  if (!madeHere) {
    // Another device's: an empty mark, so no rule for rows without one
    // ever takes it as made here.
    saveSetting(markKey(setId), "");
    return;
  }
  // Without an id of this installation no mark can say "made here"; the
  // set is judged by the older rule (its mirror flag, written with it).
  if (const std::optional<std::string> here = installation()) saveSetting(markKey(setId), *here);
}

std::set<std::string> LocalDb::setsAwaitingTheAccount() {
  keepSetMarks();
  std::set<std::string> ids;
  for (const Json& row : db().query("SELECT key FROM settings WHERE key >= ? AND key < ? AND value = ?",
                                    {std::string(kMadeByPrefix), std::string(kMadeByEnd), std::string(kUndecidedMark)})) {
    if (const std::optional<std::string> key = textColumn(row, "key"))
      ids.insert(key->substr(std::string(kMadeByPrefix).size()));
  }
  return ids;
}

bool LocalDb::decideSetAwaitingTheAccount(const std::string& setId, bool madeHere) {
  const std::optional<std::string> here = installation();
  if (madeHere && !here) return false;
  bool changed = false;
  db().transaction([&] {
    if (getSetting(markKey(setId)) != kUndecidedMark) return;
    saveSetting(markKey(setId), madeHere ? *here : std::string());
    db().execute("UPDATE backup_sets SET is_remote_mirror = ? WHERE id = ?", {madeHere ? 0 : 1, setId});
    changed = true;
  });
  return changed;
}

int LocalDb::reownSetsMadeHere(const std::string& deviceId) {
  if (deviceId.empty()) return 0;
  keepSetMarks();
  const std::optional<std::string> here = installation();
  if (!here) return 0;
  Database& d = db();
  int reowned = 0;
  d.transaction(
      [&] {
        const std::string madeHere =
            "SELECT substr(key, " + std::to_string(std::string(kMadeByPrefix).size() + 1) +
            ") FROM settings WHERE key >= ? AND key < ? AND value IN (SELECT value FROM json_each(?))";
        const std::vector<Json> range = {std::string(kMadeByPrefix), std::string(kMadeByEnd),
                                         Json(installations()).dump()};
        std::vector<Json> params = {deviceId};
        params.insert(params.end(), range.begin(), range.end());
        params.push_back(deviceId);
        reowned = d.execute(
            "UPDATE backup_sets SET owning_device_id = ?, remote_dirty = 1, is_remote_mirror = 0 WHERE id IN (" +
                madeHere + ") AND (owning_device_id IS NULL OR lower(owning_device_id) <> lower(?) OR is_remote_mirror <> 0)",
            params);
        // The stored flag follows the mark, for older builds that read it.
        d.execute("UPDATE backup_sets SET is_remote_mirror = 1 WHERE is_remote_mirror = 0 AND id NOT IN (" + madeHere + ")",
                  range);
      },
      true);
  return reowned;
}

std::optional<BackupSet> LocalDb::readSetRow(Json& row, const SetMarks& marks) {
  // Whose the set is comes from where it was made, not from the stored flag.
  row["is_remote_mirror"] = marks.madeHere(row) ? 0 : 1;
  if (const std::optional<std::string> id = textColumn(row, "id")) {
    if (auto it = marks.storeUsers.find(*id); it != marks.storeUsers.end()) row["store_user_id"] = it->second;
    // Only a set that is another device's now was taken over from here.
    if (auto it = marks.takenOver.find(*id); it != marks.takenOver.end() && row["is_remote_mirror"] == 1 &&
                                             IsoTime::parse(it->second))
      row["taken_over_from_here_at"] = it->second;
  }
  const Json raw = row;
  auto parse = [this](Json r) {
    decodeListColumn(r, "include_paths");
    decodeListColumn(r, "exclude_patterns");
    auto dest = r.find("destinations");
    if (dest != r.end() && dest->is_string())
      *dest = unprotectDestinationSecrets(dest->get<std::string>(), protector_, rowId(r));
    return BackupSet::fromJson(r);
  };
  auto note = [this](UnreadableSetRow entry) {
    std::lock_guard<std::mutex> lock(unreadableMutex_);
    unreadable_.push_back(std::move(entry));
  };
  auto nameOf = [](const Json& r) {
    auto it = r.find("name");
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string("<unreadable>");
  };
  try {
    return parse(raw);
  } catch (const std::exception& first) {
    // One damaged column (one character of a date changed) must not hide
    // the set: it would stop running unnoticed, its name would be taken and
    // it could be neither restored nor deleted. It is read without the
    // columns that fail, which are named wherever sets are listed.
    auto shown = [](const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); };
    auto salvagedWith = [&](const Json& salvaged, const std::string& detail) {
      BackupSet set = parse(salvaged);
      std::cerr << "LocalDb: backup set " << oneLineText(rowId(raw))
                << " read without its unreadable columns: " << oneLineText(detail) << std::endl;
      note({rowId(raw), nameOf(raw), detail, false});
      return set;
    };
    // Most often one column is damaged: the first one without which the
    // row reads.
    for (auto it = raw.begin(); it != raw.end(); ++it) {
      if (essentialColumn(it.key()) || it.value().is_null()) continue;
      Json trial = raw;
      trial[it.key()] = defaultOfColumn(it.key());
      try {
        return salvagedWith(trial, it.key() + " \"" + shown(it.value()) + "\" is unreadable (" + first.what() + ")");
      } catch (const std::exception&) {
      }
    }
    // Several: each column an error names is left out in turn.
    Json salvaged = raw;
    std::string detail;
    std::string error = first.what();
    for (std::size_t round = 0; round < raw.size(); ++round) {
      std::string named;
      for (auto it = salvaged.begin(); it != salvaged.end(); ++it) {
        if (!essentialColumn(it.key()) && !it.value().is_null() && error.find(it.key()) != std::string::npos) {
          named = it.key();
          break;
        }
      }
      if (named.empty()) break;
      detail += (detail.empty() ? "" : "; ") + named + " \"" + shown(salvaged[named]) + "\" is unreadable (" + error + ")";
      salvaged[named] = defaultOfColumn(named);
      try {
        return salvagedWith(salvaged, detail);
      } catch (const std::exception& e) {
        error = e.what();
      }
    }
    std::cerr << "LocalDb: skipping unreadable backup set " << oneLineText(rowId(raw)) << ": "
              << oneLineText(first.what()) << std::endl;
    note({rowId(raw), nameOf(raw), first.what(), true});
    return std::nullopt;
  }
}

std::vector<LocalDb::UnreadableSetRow> LocalDb::unreadableSets() {
  std::lock_guard<std::mutex> lock(unreadableMutex_);
  return unreadable_;
}

std::vector<BackupSet> LocalDb::getBackupSets() {
  {
    std::lock_guard<std::mutex> lock(unreadableMutex_);
    unreadable_.clear();
  }
  std::vector<BackupSet> sets;
  const SetMarks marks = readSetMarks();
  for (auto& row : db().query("SELECT * FROM backup_sets ORDER BY name ASC")) {
    if (auto set = readSetRow(row, marks)) sets.push_back(std::move(*set));
  }
  return sets;
}

std::optional<BackupSet> LocalDb::getBackupSet(const std::string& setId) {
  auto rows = db().query("SELECT * FROM backup_sets WHERE id = ?", {setId});
  if (rows.empty()) return std::nullopt;
  return readSetRow(rows.front(), readSetMarks(setId));
}

std::optional<BackupSet> LocalDb::unreadableSetForRestore(const std::string& name) {
  for (Json& row : db().query("SELECT * FROM backup_sets WHERE lower(name) = lower(?) ORDER BY name", {name})) {
    Json forRestore = row;
    forRestore["include_paths"] = "[]";
    forRestore["exclude_patterns"] = "[]";
    if (auto set = readSetRow(forRestore, readSetMarks())) return set;
  }
  return std::nullopt;
}

int LocalDb::deleteUnreadableBackupSets(const std::string& name) {
  Database& d = db();
  int deleted = 0;
  const SetMarks marks = readSetMarks();
  d.transaction([&] {
    for (Json& row :
         d.query("SELECT rowid AS backup_set_row, * FROM backup_sets WHERE lower(name) = lower(?)", {name})) {
      const Json rowNumber = row["backup_set_row"];
      row.erase("backup_set_row");
      if (readSetRow(row, marks)) continue;
      deleted += d.execute("DELETE FROM backup_sets WHERE rowid = ?", {rowNumber});
    }
  });
  return deleted;
}

void LocalDb::saveBackupSet(const BackupSet& set) {
  Json row = set.toJson();
  row["include_paths"] = row["include_paths"].dump();
  row["exclude_patterns"] = row["exclude_patterns"].dump();
  row["destinations"] = protectDestinationSecrets(row["destinations"].get<std::string>(), protector_);
  // A database of older builds is marked first, so its sets keep whose they are.
  keepSetMarks();
  Database& d = db();
  d.transaction([&] {
    d.insert("backup_sets", row, ConflictPolicy::replace);
    writeSetMark(set.id(), !set.ownedByAnotherDevice());
    if (set.storeUserId()) {
      // This machine's set keeps where it first stored; another device's
      // takes what its owner recorded.
      d.execute(set.ownedByAnotherDevice() ? "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)"
                                           : "INSERT OR IGNORE INTO settings (key, value) VALUES (?, ?)",
                {storeUserKey(set.id()), *set.storeUserId()});
    }
  });
}

std::optional<BackupSet> LocalDb::insertNewBackupSet(const BackupSet& set) {
  std::optional<BackupSet> stored;
  Database& d = db();
  d.transaction([&] {
    // SQLite's lower() folds ASCII letters only, as the command line's
    // lookup does.
    if (!d.query("SELECT id FROM backup_sets WHERE lower(name) = lower(?) LIMIT 1", {set.name()}).empty()) return;
    Json row = set.toJson();
    row["id"] = newBackupSetId(set.id());
    BackupSet fresh = BackupSet::fromJson(row);
    saveBackupSet(fresh);
    stored = std::move(fresh);
  });
  return stored;
}

void LocalDb::deleteBackupSet(const std::string& setId) {
  const std::string records = "destination_points:" + setId;
  Database& d = db();
  d.transaction([&] {
    d.execute("DELETE FROM backup_sets WHERE id = ?", {setId});
    d.execute("DELETE FROM settings WHERE key IN (?, ?, ?, ?, ?)",
              {markKey(setId), storeUserKey(setId), takenOverKey(setId), "set_id_clash:" + setId,
               "set_points_written:" + setId});
    // The records of where the set stored its points go with it.
    d.execute("DELETE FROM settings WHERE key = ? OR substr(CAST(key AS BLOB), 1, ?) = CAST(? AS BLOB)",
              {records, static_cast<std::int64_t>(records.size() + 1), records + ":"});
  });
}

}  // namespace corvane
