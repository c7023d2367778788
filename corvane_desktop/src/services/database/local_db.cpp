// Opening the database and the settings operations.
#include "common/visible_text.h"
#include "platform/owner_only.h"
#include "services/database/local_db.h"

#include <atomic>
#include <iostream>

#include "platform/paths.h"
#include "services/database/database_factory.h"
#include "services/database/local_db_schema.h"

namespace corvane {

namespace {
// Counts the live ReadingSuffices objects of the whole process. With a plain flag, the end of a
// nested one would cancel the outer one; here two alive and one destroyed leave 1, still above
// zero. It is read only when open options are built, so a change in the count does not alter a
// connection already open.
std::atomic<int> readersOnly{0};
}  // namespace

LocalDb::ReadingSuffices::ReadingSuffices() { ++readersOnly; }
LocalDb::ReadingSuffices::~ReadingSuffices() { --readersOnly; }

LocalDb::LocalDb() : LocalDb(machineProtector()) {}
// The protector is held by reference, so it must outlive this LocalDb.
LocalDb::LocalDb(MachineProtector& protector) : protector_(protector) { keepInstallationIdCopies(); }

std::filesystem::path LocalDb::resolveDbPath() {
  auto dir = paths::machineDataDir();
  std::error_code ec;
  createOwnerOnlyFolders(dir, ec);
  if (ec) throw FileSystemError("create folder failed", dir.string(), ec.value());
  return dir / "corvane.db";
}

namespace {

// How the machine database is opened: created with the schema when new,
// upgraded when older.
OpenDatabaseOptions localDbOptions(bool singleInstance) {
  OpenDatabaseOptions options;
  options.version = kLocalDbVersion;
  options.onCreate = createLocalDbSchema;
  options.onUpgrade = upgradeLocalDbSchema;
  options.singleInstance = singleInstance;
  options.readingSuffices = readersOnly.load() > 0;
  return options;
}

}  // namespace

Database& LocalDb::db() {
  // Held through the open, so two threads making the first call on this object cannot both open
  // the file. db_ is assigned only after openDatabase returns; if that throws, it stays null.
  std::lock_guard<std::mutex> lock(openMutex_);
  if (db_) return *db_;
  db_ = databaseFactory()->openDatabase(resolveDbPath().string(), localDbOptions(true));
  return *db_;
}

bool LocalDb::reopenIfReplaced() {
  Database& database = db();
  // The shared Database takes the new connection in place: every LocalDb
  // of the process reads the new file from then on.
  return database.reopenIfReplaced([&] {
    // Not the single instance: that one is the very connection being replaced, and a separate one
    // is needed to move it to the new file.
    OpenDatabaseOptions options = localDbOptions(false);
    options.mayCreate = false;
    return databaseFactory()->openDatabase(database.path(), options);
  });
}

std::optional<std::string> LocalDb::getSetting(const std::string& key) {
  auto rows = db().query("SELECT value FROM settings WHERE key = ? LIMIT 1", {key});
  // A value that is not text counts as absent, while a stored empty text is returned as an empty
  // string.
  if (rows.empty() || !rows.front()["value"].is_string()) return std::nullopt;
  return rows.front()["value"].get<std::string>();
}

void LocalDb::saveSetting(const std::string& key, const std::string& value) {
  db().insert("settings", Json{{"key", key}, {"value", value}}, ConflictPolicy::replace);
}

// The length bound is the prefix's byte count: "é" in UTF-8 is 2 bytes but one character, so a
// text substr() would take two characters and miss the match. Comparing with = rather than LIKE
// also keeps "_" and "%" in a prefix literal.
std::vector<std::pair<std::string, std::string>> LocalDb::settingsWithPrefix(const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  // Compared as bytes: substr() of a text counts characters.
  const auto rows = db().query(
      "SELECT key, value FROM settings WHERE substr(CAST(key AS BLOB), 1, ?) = CAST(? AS BLOB) ORDER BY key",
      {static_cast<std::int64_t>(prefix.size()), prefix});
  for (const Json& row : rows) {
    if (row["key"].is_string() && row["value"].is_string()) {
      out.emplace_back(row["key"].get<std::string>(), row["value"].get<std::string>());
    }
  }
  return out;
}

void LocalDb::clearAuth() {
  auto& d = db();
  d.transaction([&] {
    bool keyKept = true;
    if (const std::optional<std::string> key = getSetting("device_key"); key && !key->empty()) {
      try {
        // The device id is read here because the loop below deletes its row. Only StateError is
        // caught; any other exception leaves the lambda before a row is deleted.
        keepDeviceKey(*key, getSetting("device_id"));
      } catch (const StateError& e) {
        std::cerr << "LocalDb: the device key stays stored: " << e.what() << std::endl;
        keyKept = false;
      }
    }
    for (const char* key : kAuthSettingKeys) {
      // The std::string makes this compare the text; two const char* would compare addresses.
      if (!keyKept && std::string(key) == "device_key") continue;
      d.execute("DELETE FROM settings WHERE key = ?", {key});
    }
  });
}

AppSettings LocalDb::loadSettings() {
  std::map<std::string, std::string> rows;
  for (const auto& row : db().query("SELECT key, value FROM settings")) {
    if (row["key"].is_string() && row["value"].is_string())
      rows[row["key"].get<std::string>()] = row["value"].get<std::string>();
  }
  return AppSettings::fromRows(rows);
}

void LocalDb::saveConnectivityResult(const ConnectivityResult& result) {
  saveSetting("connectivity_last_result", result.toJson().dump());
}

std::optional<ConnectivityResult> LocalDb::getConnectivityResult() {
  auto text = getSetting("connectivity_last_result");
  if (!text || text->empty()) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, caught by the next check along with
  // valid JSON of another shape, such as "[1]".
  Json decoded = Json::parse(*text, nullptr, false);
  if (decoded.is_discarded() || !decoded.is_object()) return std::nullopt;
  try {
    return ConnectivityResult::fromJson(decoded);
  } catch (const std::exception& e) {
    std::cerr << "LocalDb: stored connectivity result is unreadable: " << oneLineText(e.what()) << std::endl;
    return std::nullopt;
  }
}

}  // namespace corvane
