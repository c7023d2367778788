#pragma once
// One open SQLite connection shared by every user in the process. Each call
// holds the connection's lock for its statement, and transaction() holds it
// for the whole transaction, so callers on different threads never see each
// other's half-done transactions. Across processes SQLite's file locks (WAL
// mode, busy time-out) order the writers.
//
// The Database is the one owner of its connection: when its files are
// deleted or replaced by hand, reopenIfReplaced() swaps the connection in
// place, so every holder of this Database in the process moves to the file
// now at the path together. (A second connection opened beside a stale one
// would share SQLite's per-file state in this process, the index mapped
// from a deleted -shm among it, and fail with "disk I/O error".)
//
// Every value reaches SQL as a bound parameter; the only text spliced into a
// statement is table and column names, which insert() checks to be plain
// identifiers.

#include <cstdint>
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
// "its folder <folder> is read-only" or "the file is read-only". Empty when
// neither holds.
std::string whyCannotWrite(const std::string& path);

// "its disk is full (<n> KiB free in <folder>)" when the disk of `path` has
// less than 1 MiB free and a write of what an open needs (64 KiB, tried
// beside the file and removed) fails for lack of room; empty otherwise.
std::string whyNoRoom(const std::string& path);

// Why a write to the file at `path` failed with `e`: a cause of
// whyCannotWrite, or "its disk is full (<n> KiB free in <folder>)" when the
// write failed for lack of room (never merely because little is free).
// Empty when the failure is none of these.
std::string whyWriteFailed(const std::string& path, const DatabaseError& e);

class Database {
 public:
  Database(std::unique_ptr<SqliteConnection> connection, std::string path);
  // A connection opened for reading only because the file cannot be
  // written; `cause` says why ("its folder /x is read-only"). Every
  // statement that would write raises DatabaseReadOnlyError before it runs.
  Database(std::unique_ptr<SqliteConnection> connection, std::string path, std::string cause);
  // Closes the connection; one whose files were replaced writes nothing back.
  ~Database();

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

  // Notes which files the database, its -wal and its -shm are now (device
  // and inode): what reopenIfReplaced() compares with. The factory calls it
  // once the file is open in WAL mode.
  void noteFiles();

  // When the file at path(), or the -wal or -shm noted with it, is no longer
  // the one this connection has open (deleted, emptied, or another file put
  // in its place), closes the connection without writing anything through
  // it and takes the connection `open` makes to the file now at the path;
  // true when it did. The stale connection's log
  // and index are files nobody else sees: a checkpoint at its close would
  // copy older pages over the live file, and its close would delete the
  // -wal now at the path. Waits for a transaction of another thread to end;
  // inside one of this thread it does nothing. When `open` raises, the error
  // goes to the caller and every statement fails until a later call opens
  // the file.
  bool reopenIfReplaced(const std::function<std::shared_ptr<Database>()>& open);

 private:
  struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;  // 0: no such file
    bool operator==(const FileId&) const = default;
  };
  static FileId fileIdOf(const std::string& path);
  // Under mutex_.
  bool filesReplaced() const;
  void closeWithoutWriting();
  SqliteConnection& connection();

  std::unique_ptr<SqliteConnection> connection_;
  [[noreturn]] void refuseWrite(const std::string& sql) const;
  // A statement that failed because the file takes no writes raises the
  // same DatabaseError with the file and the cause named in it.
  [[noreturn]] void failNamingFile(const DatabaseError& e, const std::string& sql) const;

  std::string path_;
  std::string cannotWriteBecause_;
  std::recursive_mutex mutex_;
  int transactionDepth_ = 0;
  // The database, its -wal and its -shm as noteFiles() found them.
  FileId file_, wal_, shm_;
};

}  // namespace corvane
