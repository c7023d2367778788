#include "services/database/database.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <iostream>

namespace corvane {

namespace {
bool isIdentifier(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '_')) return false;
  return !std::isdigit(static_cast<unsigned char>(name[0]));
}
}  // namespace

std::string whyCannotWrite(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  struct statvfs fs {};
  if (::access(folder.c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES))
    return "its folder " + folder.string() + " is read-only";
  if (::access(path.c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES)) return "the file is read-only";
  if (::statvfs(folder.c_str(), &fs) == 0 && fs.f_bavail * fs.f_frsize < 1024 * 1024)
    return "its disk is full (" + std::to_string(fs.f_bavail * fs.f_frsize / 1024) + " KiB free in " +
           folder.string() + ")";
  return "";
}

Database::Database(std::unique_ptr<SqliteConnection> connection, std::string path)
    : connection_(std::move(connection)), path_(std::move(path)) {}

Database::Database(std::unique_ptr<SqliteConnection> connection, std::string path, std::string cause)
    : connection_(std::move(connection)), path_(std::move(path)), cannotWriteBecause_(std::move(cause)) {}

void Database::refuseWrite(const std::string& sql) const {
  throw DatabaseReadOnlyError("The database " + path_ + " cannot be written: " + cannotWriteBecause_ +
                              " (it is open for reading only; \"" + sql + "\" was not run)");
}

void Database::failNamingFile(const DatabaseError& e, const std::string& sql) const {
  const std::string cause = whyCannotWrite(path_);
  if (cause.empty()) throw e;
  throw DatabaseError("run \"" + sql + "\" on the database " + path_ + ", which cannot be written: " + cause,
                      e.sqliteMessage(), e.code());
}

int Database::execute(const std::string& sql, const std::vector<Json>& params) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  SqliteStatement stmt(*connection_, sql);
  if (!cannotWriteBecause_.empty() && !stmt.readOnly()) refuseWrite(sql);
  stmt.bindAll(params);
  try {
    while (stmt.step()) {
    }
  } catch (const DatabaseError& e) {
    if (!e.isWriteRefusal()) throw;
    failNamingFile(e, sql);
  }
  return sqlite3_changes(connection_->handle());
}

std::vector<Json> Database::query(const std::string& sql, const std::vector<Json>& params) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  SqliteStatement stmt(*connection_, sql);
  stmt.bindAll(params);
  if (!cannotWriteBecause_.empty() && !stmt.readOnly()) refuseWrite(sql);
  std::vector<Json> rows;
  while (stmt.step()) rows.push_back(stmt.row());
  return rows;
}

void Database::insert(const std::string& table, const Json& row, ConflictPolicy conflict) {
  if (!isIdentifier(table)) throw InvalidArgumentError("table", "not a plain table name", table);
  if (!row.is_object() || row.empty()) throw InvalidArgumentError("row", "expected a non-empty map");
  std::string sql = conflict == ConflictPolicy::replace  ? "INSERT OR REPLACE INTO "
                    : conflict == ConflictPolicy::ignore ? "INSERT OR IGNORE INTO "
                                                         : "INSERT INTO ";
  sql += table + " (";
  std::string marks;
  std::vector<Json> params;
  for (auto it = row.begin(); it != row.end(); ++it) {
    if (!isIdentifier(it.key())) throw InvalidArgumentError("column", "not a plain column name", it.key());
    if (!params.empty()) {
      sql += ", ";
      marks += ", ";
    }
    sql += it.key();
    marks += "?";
    params.push_back(it.value());
  }
  sql += ") VALUES (" + marks + ")";
  execute(sql, params);
}

void Database::transaction(const std::function<void()>& fn, bool immediate) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (transactionDepth_ > 0) {
    ++transactionDepth_;
    try {
      fn();
    } catch (...) {
      --transactionDepth_;
      throw;
    }
    --transactionDepth_;
    return;
  }
  // A write transaction on a database open for reading only is refused
  // before it begins, not at its first write.
  if (immediate && !cannotWriteBecause_.empty()) refuseWrite("BEGIN IMMEDIATE");
  execute(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  ++transactionDepth_;
  try {
    fn();
    execute("COMMIT");
  } catch (...) {
    --transactionDepth_;
    // SQLite may already have rolled back on its own (for example after a
    // full disk); a failing ROLLBACK then only says there is nothing to undo.
    if (!sqlite3_get_autocommit(connection_->handle())) {
      try {
        execute("ROLLBACK");
      } catch (const std::exception& e) {
        std::cerr << "Database: rollback failed: " << e.what() << std::endl;
      }
    }
    throw;
  }
  --transactionDepth_;
}

int Database::userVersion() {
  auto rows = query("PRAGMA user_version");
  return rows.empty() ? 0 : rows.front().begin()->get<int>();
}

void Database::setUserVersion(int version) {
  // PRAGMA takes no bound parameters; the value is an int we format ourselves.
  execute("PRAGMA user_version = " + std::to_string(version));
}

}  // namespace corvane
