#pragma once
// A thin RAII layer over SQLite's C API: one owned connection handle and one
// prepared statement with bound parameters. Values cross as JSON values
// (null, integer, floating point, text), the way rows are handed to models.
// Not thread-safe by itself: Database serialises all use of a connection.

#include <sqlite3.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"

namespace corvane {

using Json = nlohmann::ordered_json;

// A failure reported by SQLite: the operation, SQLite's message and its
// extended result code. isConstraint() tells a violated UNIQUE / NOT NULL /
// PRIMARY KEY constraint from every other failure.
class DatabaseError : public CorvaneError {
 public:
  DatabaseError(const std::string& operation, const std::string& sqliteMessage, int extendedCode);
  int code() const { return code_; }
  int primaryCode() const { return code_ & 0xff; }
  bool isConstraint() const { return primaryCode() == SQLITE_CONSTRAINT; }
  bool isBusy() const { return primaryCode() == SQLITE_BUSY || primaryCode() == SQLITE_LOCKED; }
  // The file, its folder or its disk takes no writes (read-only, full, an
  // I/O failure), as against a damaged file or a lock held too long.
  bool isWriteRefusal() const;
  const std::string& sqliteMessage() const { return sqliteMessage_; }

 private:
  std::string sqliteMessage_;
  int code_;
};

// How a connection opens its file. `immutable` reads the file alone, taking
// no locks and never looking at its -wal or -shm: right only for a file no
// one writes and whose -wal holds nothing (SQLite's "immutable=1").
enum class SqliteOpenMode { readWrite, readOnly, immutable };

class SqliteConnection {
 public:
  // Opens (creating when allowed) the file; raises DatabaseError.
  SqliteConnection(const std::string& path, bool readOnly);
  SqliteConnection(const std::string& path, SqliteOpenMode mode);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  sqlite3* handle() const { return db_; }
  [[noreturn]] void fail(const std::string& operation) const;

 private:
  sqlite3* db_ = nullptr;
};

class SqliteStatement {
 public:
  SqliteStatement(const SqliteConnection& connection, const std::string& sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Binds parameters 1..n in order. Lists and maps are bound as their JSON text.
  void bindAll(const std::vector<Json>& params);
  // One step; true while a row is available.
  bool step();
  // The current row as a map from column name to value.
  Json row() const;
  // True when the statement changes nothing in the database file.
  bool readOnly() const { return sqlite3_stmt_readonly(stmt_) != 0; }

 private:
  const SqliteConnection& connection_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
};

}  // namespace corvane
