// This installation's id as the database knows it: the copy kept beside the
// id file, the earlier ids of this machine folder, and a new id for a copy
// of the installation.
#include <algorithm>
#include <iostream>

#include "common/time_format.h"
#include "platform/installation_id.h"
#include "services/database/local_db.h"
#include "services/database/sqlite_handle.h"

namespace corvane {

namespace {

constexpr const char* kInstallationCopyKey = "installation_id";
constexpr const char* kEarlierPrefix = "installation_earlier:";
// The first key after every "installation_earlier:<id>".
constexpr const char* kEarlierEnd = "installation_earlier;";
constexpr const char* kSetMarkPrefix = "set_made_by:";
constexpr const char* kSetMarkEnd = "set_made_by;";

// The copy of the id that the database in `folder` keeps, read through a
// connection of its own (the id file's lock is held meanwhile, and no
// LocalDb may be asked for the id). Nothing when there is no database or
// no copy.
std::optional<std::string> copyKeptIn(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "corvane.db";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  SqliteConnection connection(file.string(), SqliteOpenMode::readOnly);
  sqlite3_busy_timeout(connection.handle(), 5000);
  // A database made before the settings table existed keeps nothing.
  SqliteStatement table(connection, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'settings'");
  if (!table.step()) return std::nullopt;
  SqliteStatement statement(connection, "SELECT value FROM settings WHERE key = ?");
  statement.bindAll({std::string(kInstallationCopyKey)});
  if (!statement.step()) return std::nullopt;
  const Json row = statement.row();
  if (!row["value"].is_string()) return std::nullopt;
  return row["value"].get<std::string>();
}

}  // namespace

void LocalDb::keepInstallationIdCopies() {
  static std::once_flag once;
  std::call_once(once, [] { setInstallationIdCopy(copyKeptIn); });
}

std::optional<std::string> LocalDb::installation() {
  const std::string folder = std::filesystem::path(db().path()).parent_path().string();
  std::lock_guard<std::mutex> lock(marksMutex_);
  if (installation_) return installation_;
  std::string id;
  try {
    id = installationIdIn(folder);
  } catch (const StateError&) {
    // A damaged id file without a copy: said as it is, never worked round.
    throw;
  } catch (const std::exception& e) {
    if (!marksWarned_) {
      std::cerr << "LocalDb: this installation's id cannot be kept in " << folder << " (" << e.what()
                << "); sets are judged by their owner and mirror flag" << std::endl;
      marksWarned_ = true;
    }
    return std::nullopt;
  }
  Database& d = db();
  const std::optional<std::string> copy = getSetting(kInstallationCopyKey);
  if (copy && !copy->empty() && *copy != id) {
    // Two records of one fact disagree: the database was made by another
    // installation than the id file names (one of them copied in from
    // elsewhere). Neither is taken over the other behind the user's back.
    throw StateError("This machine's database names installation " + copy->substr(0, 8) +
                     " but its installation id file names " + id.substr(0, 8) + " (" + folder +
                     "): one of them was copied from another machine folder. Remove the file " + folder +
                     "/installation-id to keep the database's installation, or move the database away to start "
                     "this installation afresh.");
  }
  if (!copy || copy->empty()) {
    // The first time this database meets the id: the copy is kept from now
    // on, and the ids the marks of its sets name are this machine folder's
    // earlier ids (builds that made a new id when the machine id changed or
    // the file was damaged left them there), so those sets stay this
    // machine's.
    try {
      d.transaction(
          [&] {
            if (const std::optional<std::string> again = getSetting(kInstallationCopyKey); again && !again->empty()) return;
            const std::vector<Json> marks =
                d.query("SELECT DISTINCT value FROM settings WHERE key >= ? AND key < ?",
                        {std::string(kSetMarkPrefix), std::string(kSetMarkEnd)});
            int earlier = 0;
            for (const Json& row : marks) {
              if (!row["value"].is_string()) continue;
              const std::string named = row["value"].get<std::string>();
              if (named == id || !isInstallationIdText(named)) continue;
              saveSetting(kEarlierPrefix + named, utcIsoString(std::chrono::system_clock::now()));
              ++earlier;
            }
            saveSetting(kInstallationCopyKey, id);
            if (earlier > 0)
              std::cerr << "LocalDb: " << earlier << " earlier id(s) of this installation recorded; the sets "
                        << "they made stay this machine's" << std::endl;
          },
          true);
    } catch (const std::exception& e) {
      std::cerr << "LocalDb: the copy of this installation's id could not be kept in the database (" << e.what()
                << ")" << std::endl;
    }
  }
  earlierInstallations_.clear();
  for (const auto& [key, value] : settingsWithPrefix(kEarlierPrefix)) {
    const std::string earlier = key.substr(std::string(kEarlierPrefix).size());
    if (isInstallationIdText(earlier)) earlierInstallations_.insert(earlier);
  }
  installation_ = id;
  return installation_;
}

std::set<std::string> LocalDb::installations() {
  const std::optional<std::string> here = installation();
  std::lock_guard<std::mutex> lock(marksMutex_);
  std::set<std::string> all = earlierInstallations_;
  if (here) all.insert(*here);
  return all;
}

bool LocalDb::isThisInstallation(const std::string& id) {
  if (id.empty()) return false;
  return installations().contains(id);
}

std::string LocalDb::giveThisCopyAnIdOfItsOwn() {
  const std::string folder = std::filesystem::path(db().path()).parent_path().string();
  const std::optional<std::string> before = installation();
  Database& d = db();
  std::string id;
  d.transaction(
      [&] {
        // The earlier ids and the old one are the other copy's now: the sets
        // they made are another device's here.
        d.execute("DELETE FROM settings WHERE key >= ? AND key < ?",
                  {std::string(kEarlierPrefix), std::string(kEarlierEnd)});
        // The stored flag follows, for older builds that read it.
        d.execute("UPDATE backup_sets SET is_remote_mirror = 1");
        // What this folder stored into those sets was stored by the old id:
        // a set taken over by the new one starts a new journal.
        d.execute("DELETE FROM settings WHERE key >= 'set_points_written:' AND key < 'set_points_written;'");
        // Last: when the file cannot be written, nothing above stays.
        id = replaceInstallationIdIn(folder);
        saveSetting(kInstallationCopyKey, id);
      },
      true);
  std::lock_guard<std::mutex> lock(marksMutex_);
  installation_ = id;
  earlierInstallations_.clear();
  std::cerr << "LocalDb: this copy of installation " << (before ? before->substr(0, 8) : std::string("?"))
            << " has an id of its own now: " << id.substr(0, 8) << std::endl;
  return id;
}

namespace {

// The clock part of a set id the clock made: all of a numeric id (epoch
// milliseconds, as earlier builds made them), or the digits before "-" of
// one that carries its installation; nothing for any other id.
std::optional<std::size_t> clockDigitsOf(const std::string& id) {
  const std::size_t digits = std::min(id.find('-'), id.size());
  if (digits == 0 || digits >= 19 || id.find_first_not_of("0123456789") < digits) return std::nullopt;
  if (digits == id.size()) return digits;
  return isInstallationIdText(std::string_view(id).substr(digits + 1)) ? std::optional<std::size_t>(digits)
                                                                       : std::nullopt;
}

}  // namespace

std::string LocalDb::newBackupSetId(const std::string& id) {
  // Two machines of one account making a set in the same millisecond (a
  // script started on many at once) would share a store folder and an
  // account row: the id carries this installation, so it is this machine's
  // alone by construction.
  const std::optional<std::size_t> digits = clockDigitsOf(id);
  if (digits && *digits == id.size()) {
    if (const std::optional<std::string> here = installation()) return freeBackupSetId(id + "-" + *here);
  }
  return freeBackupSetId(id);
}

std::string LocalDb::freeBackupSetId(const std::string& id) {
  Database& d = db();
  std::string free = id;
  const std::optional<std::size_t> digits = clockDigitsOf(id);
  while (!d.query("SELECT id FROM backup_sets WHERE id = ? LIMIT 1", {free}).empty()) {
    if (!digits) throw StateError("a backup set with id " + free + " exists already");
    free = std::to_string(std::stoll(free.substr(0, *digits)) + 1) + free.substr(*digits);
  }
  return free;
}

}  // namespace corvane
