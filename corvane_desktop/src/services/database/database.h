#pragma once
// One open SQLite connection shared by every user in the process. Each call
// holds the connection's lock for its statement, and transaction() holds it
// for the whole transaction, so callers on different threads never see each
// other's half-done transactions. Across processes SQLite's file locks (WAL
// mode, busy time-out) order the writers.
//
// Every value reaches SQL as a bound parameter; the only text spliced into a
// statement is table and column names, which insert() checks to be plain
// identifiers.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/database/sqlite_handle.h"

namespace corvane {

enum class ConflictPolicy { abort, replace, ignore };

// A write asked of a database that was opened for reading only, because its
// file cannot be written (see Database::cannotWriteBecause). Its message
// names the file and the cause.
class DatabaseReadOnlyError : public StateError {
 public:
  explicit DatabaseReadOnlyError(const std::string& message) : StateError(message) {}
};

// Why the file at `path` cannot be written, in words that name the cause:
// "its folder <folder> is read-only", "the file is read-only" or "its disk is
// full (<n> KiB free in <folder>)". Empty when none of these holds.
std::string whyCannotWrite(const std::string& path);

class Database {
 public:
  Database(std::unique_ptr<SqliteConnection> connection, std::string path);
  // A connection opened for reading only because the file cannot be
  // written; `cause` says why ("its folder /x is read-only"). Every
  // statement that would write raises DatabaseReadOnlyError before it runs.
  Database(std::unique_ptr<SqliteConnection> connection, std::string path, std::string cause);

  const std::string& path() const { return path_; }
  // Why this database is open for reading only; empty when it is writable.
  const std::string& cannotWriteBecause() const { return cannotWriteBecause_; }

  // Runs one statement that returns no rows; answers the number of rows it changed.
  int execute(const std::string& sql, const std::vector<Json>& params = {});
  // Runs one query; each row is a map from column name to value.
  std::vector<Json> query(const std::string& sql, const std::vector<Json>& params = {});
  // Inserts a map of column name to value into a table.
  void insert(const std::string& table, const Json& row, ConflictPolicy conflict = ConflictPolicy::abort);

  // Runs fn inside one transaction (BEGIN IMMEDIATE when `immediate`, taking
  // the write lock at once); commits when fn returns, rolls back when it
  // raises. Nested calls join the outer transaction.
  void transaction(const std::function<void()>& fn, bool immediate = true);

  // The schema version stored in the file (SQLite's user_version).
  int userVersion();
  void setUserVersion(int version);

 private:
  std::unique_ptr<SqliteConnection> connection_;
  [[noreturn]] void refuseWrite(const std::string& sql) const;
  // A statement that failed because the file takes no writes raises the
  // same DatabaseError with the file and the cause named in it.
  [[noreturn]] void failNamingFile(const DatabaseError& e, const std::string& sql) const;

  std::string path_;
  std::string cannotWriteBecause_;
  std::recursive_mutex mutex_;
  int transactionDepth_ = 0;
};

}  // namespace corvane
