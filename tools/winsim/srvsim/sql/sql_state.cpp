/*
 * Converts the simulated server's catalog to and from JSON, looks up its entries by name, and
 * finds each instance's state file. Reading goes from SimRoot through instanceFromJson to a
 * SimInstance; an update does the same, lets the caller change the object, and writes it back
 * through toJson. Since the whole document is rebuilt on each update, a field must be handled in
 * both conversions or its value is lost at the next write.
 */
#include "sql/sql_state.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sql/sql_tokenizer.h"

namespace srvsim {

namespace fs = std::filesystem;

// Returns the first data file in list order, or null if there is none. The pointer leads into
// files, so it does not outlive a change to that list.
const SqlDbFile* SimDatabase::dataFile() const {
  for (const SqlDbFile& f : files) {
    if (f.type == 'D') return &f;
  }
  return nullptr;
}

// Follows the same rules as dataFile(), for the first log file.
const SqlDbFile* SimDatabase::logFile() const {
  for (const SqlDbFile& f : files) {
    if (f.type == 'L') return &f;
  }
  return nullptr;
}

// The result points into databases and becomes invalid when that vector grows. Null means no such
// database, which a restore takes as the cue to create one.
SimDatabase* SimInstance::findDatabase(const std::string& name) {
  for (SimDatabase& d : databases) {
    if (equalsIgnoreCase(d.name, name)) return &d;
  }
  return nullptr;
}

const SimDatabase* SimInstance::findDatabase(const std::string& name) const {
  // The const_cast lets both overloads share one search; the other overload only reads, so
  // constness is kept in effect.
  return const_cast<SimInstance*>(this)->findDatabase(name);
}

// Null for an unknown login; callers have to choose their own fallback.
const SqlLogin* SimInstance::findLogin(const std::string& name) const {
  for (const SqlLogin& l : logins) {
    if (equalsIgnoreCase(l.name, name)) return &l;
  }
  return nullptr;
}

namespace {

// An unset LSN is written as null, which keeps it distinct from a real 0.
Json optionalLsn(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }
// A missing key and a null both mean unset. contains() must be asked first, because operator[] on
// a const JSON object requires the key to exist.
std::optional<std::uint64_t> readOptionalLsn(const Json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  return j[key].get<std::uint64_t>();
}

}  // namespace

Json toJson(const SimInstance& in) {
  Json logins = Json::array();
  for (const SqlLogin& l : in.logins) {
    logins.push_back({{"name", l.name},
                      {"windows", l.windows},
                      {"password_sha256", l.passwordSha256},
                      {"language", l.language}});
  }
  Json dbs = Json::array();
  for (const SimDatabase& d : in.databases) {
    Json files = Json::array();
    for (const SqlDbFile& f : d.files) {
      // The type is stored as a one-letter string; a bare char would become a number in the JSON,
      // and reading it back as a string would throw.
      files.push_back({{"logical", f.logical}, {"physical", f.physical}, {"type", std::string(1, f.type)}});
    }
    dbs.push_back({{"id", d.id},
                   {"name", d.name},
                   {"recovery_model", d.recoveryModel},
                   {"state", d.state},
                   {"family_guid", d.familyGuid},
                   {"recovery_fork_guid", d.recoveryForkGuid},
                   {"fork_parent_guid", d.forkParentGuid},
                   {"fork_point_lsn", optionalLsn(d.forkPointLsn)},
                   {"lsn", d.lsn},
                   {"page_count", d.pageCount},
                   {"files", files},
                   {"differential_base_lsn", optionalLsn(d.differentialBaseLsn)},
                   {"log_chain_start_lsn", optionalLsn(d.logChainStartLsn)},
                   {"last_log_backup_lsn", optionalLsn(d.lastLogBackupLsn)},
                   {"restored_lsn", optionalLsn(d.restoredLsn)},
                   {"restored_full_checkpoint", optionalLsn(d.restoredFullCheckpoint)},
                   {"restored_fork_guid", d.restoredForkGuid}});
  }
  Json history = Json::array();
  for (const BackupHistoryRow& h : in.history) {
    history.push_back({{"database", h.database},
                       {"type", std::string(1, h.type)},
                       {"first_lsn", h.firstLsn},
                       {"last_lsn", h.lastLsn},
                       {"checkpoint_lsn", h.checkpointLsn},
                       {"database_backup_lsn", h.databaseBackupLsn},
                       {"differential_base_lsn", optionalLsn(h.differentialBaseLsn)},
                       {"first_recovery_fork_guid", h.firstForkGuid},
                       {"last_recovery_fork_guid", h.lastForkGuid},
                       {"fork_point_lsn", optionalLsn(h.forkPointLsn)},
                       {"is_copy_only", h.copyOnly},
                       {"finish_local", h.finishLocal},
                       {"time_zone", h.timeZone},
                       {"device", h.device},
                       {"origin", h.origin}});
  }
  return Json{{"name", in.name},
              {"edition", in.edition},
              {"running", in.running},
              {"logins", logins},
              {"time_zone_minutes", in.timeZoneMinutes},
              {"reach", in.reach},
              {"next_database_id", in.nextDatabaseId},
              {"databases", dbs},
              {"history", history}};
}

// Keys read with at() are required and throw when absent; those read with value() fall back to a
// default.
SimInstance instanceFromJson(const Json& j) {
  SimInstance in;
  in.name = j.at("name").get<std::string>();
  in.edition = j.value("edition", "Standard");
  in.running = j.value("running", true);
  in.timeZoneMinutes = j.value("time_zone_minutes", 0);
  in.nextDatabaseId = j.value("next_database_id", 5);
  // Without this key the list stays empty, and restores then find every path out of reach.
  if (j.contains("reach")) in.reach = j["reach"].get<std::vector<std::string>>();
  for (const Json& l : j.value("logins", Json::array())) {
    in.logins.push_back(SqlLogin{l.at("name").get<std::string>(), l.value("windows", true),
                                 l.value("password_sha256", ""), l.value("language", "us_english")});
  }
  for (const Json& d : j.value("databases", Json::array())) {
    SimDatabase db;
    db.id = d.at("id").get<int>();
    db.name = d.at("name").get<std::string>();
    db.recoveryModel = d.value("recovery_model", "FULL");
    db.state = d.value("state", "ONLINE");
    db.familyGuid = d.value("family_guid", "");
    db.recoveryForkGuid = d.value("recovery_fork_guid", "");
    db.forkParentGuid = d.value("fork_parent_guid", "");
    db.forkPointLsn = readOptionalLsn(d, "fork_point_lsn");
    // value() returns the type of its default, so the default is spelled as uint64_t: with a plain
    // int, an LSN such as 3000000000 would not fit.
    db.lsn = d.value("lsn", std::uint64_t{1000});
    db.pageCount = d.value("page_count", std::int64_t{0});
    for (const Json& f : d.value("files", Json::array())) {
      // at(0) throws on an empty type string, where [0] would quietly yield a null character.
      db.files.push_back(SqlDbFile{f.at("logical").get<std::string>(), f.at("physical").get<std::string>(),
                                   f.at("type").get<std::string>().at(0)});
    }
    db.differentialBaseLsn = readOptionalLsn(d, "differential_base_lsn");
    db.logChainStartLsn = readOptionalLsn(d, "log_chain_start_lsn");
    db.lastLogBackupLsn = readOptionalLsn(d, "last_log_backup_lsn");
    db.restoredLsn = readOptionalLsn(d, "restored_lsn");
    db.restoredFullCheckpoint = readOptionalLsn(d, "restored_full_checkpoint");
    db.restoredForkGuid = d.value("restored_fork_guid", "");
    in.databases.push_back(std::move(db));
  }
  for (const Json& h : j.value("history", Json::array())) {
    BackupHistoryRow r;
    r.database = h.at("database").get<std::string>();
    r.type = h.at("type").get<std::string>().at(0);
    // The type and these three LSNs are required in each history row, while the fork fields may be
    // absent and then load as empty or unset.
    r.firstLsn = h.at("first_lsn").get<std::uint64_t>();
    r.lastLsn = h.at("last_lsn").get<std::uint64_t>();
    r.checkpointLsn = h.at("checkpoint_lsn").get<std::uint64_t>();
    r.databaseBackupLsn = h.value("database_backup_lsn", std::uint64_t{0});
    r.differentialBaseLsn = readOptionalLsn(h, "differential_base_lsn");
    r.firstForkGuid = h.value("first_recovery_fork_guid", "");
    r.lastForkGuid = h.value("last_recovery_fork_guid", "");
    r.forkPointLsn = readOptionalLsn(h, "fork_point_lsn");
    r.copyOnly = h.value("is_copy_only", false);
    r.finishLocal = h.value("finish_local", "");
    r.timeZone = h.value("time_zone", 0);
    r.device = h.value("device", "");
    r.origin = h.value("origin", "sqlcmd");
    in.history.push_back(std::move(r));
  }
  return in;
}

// The folder name is upper-cased so that sql1 and SQL1 open the same state file. instance_ keeps
// the caller's spelling for error messages. The cast to unsigned char is needed because toupper is
// undefined for negative values other than EOF.
SqlInstanceStore::SqlInstanceStore(fs::path hostRoot, std::string instance)
    : root_(std::move(hostRoot)), instance_(std::move(instance)) {
  std::string upper;
  for (char c : instance_) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  stateName_ = "sql/" + upper + "/state.json";
}

// Must upper-case exactly as the constructor does, or the folder would differ from the one that
// holds the state file.
fs::path SqlInstanceStore::instanceFolder(const fs::path& hostRoot, const std::string& instance) {
  std::string upper;
  for (char c : instance) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hostRoot / "sql" / upper;
}

std::vector<std::string> SqlInstanceStore::listInstances(const fs::path& hostRoot) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code passed in, a missing sql folder gives an empty list instead of an
  // exception. The names are those of the folders, in no particular order.
  for (const auto& entry : fs::directory_iterator(hostRoot / "sql", ec)) {
    if (fs::exists(entry.path() / "state.json")) names.push_back(entry.path().filename().string());
  }
  return names;
}

bool SqlInstanceStore::exists() const { return fs::exists(root_.file(stateName_)); }

void SqlInstanceStore::create(const SimInstance& instance) {
  // The instance's folder is made first so that the state file has somewhere to go.
  fs::create_directories(root_.file(stateName_).parent_path());
  root_.update(stateName_, [&](Json& doc) {
    // Tested inside the update, under its exclusive lock, so two processes creating the same
    // instance cannot both succeed. Throwing here leaves the existing state in place.
    if (doc.contains("name")) throw std::runtime_error("instance " + instance_ + " already exists");
    doc = toJson(instance);
  });
}

// Returns a separate object: changes made to it are not saved, so anything that must persist has
// to go through update().
SimInstance SqlInstanceStore::read() const {
  if (!exists()) throw std::runtime_error("no instance " + instance_);
  return instanceFromJson(root_.read(stateName_));
}

}  // namespace srvsim
