#include "services/database/database_factory.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

namespace corvane {

namespace {

std::mutex factoryMutex;
std::shared_ptr<DatabaseFactory> installedFactory;

// The file holds tokens and device keys: it is created readable by its owner
// only. SQLite gives its -wal and -shm files the same mode as the database.
// True when this call created the file; false when it was there.
bool createPrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno != EEXIST) throw FileSystemError("create failed", path, errno);
  return false;
}

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

std::string refusalText(const std::string& path, const std::string& what) {
  return "The database " + path + " " + what +
         ". Nothing was written over it. Restore it from a copy, or move it aside to start afresh (a new, empty "
         "database is then made: every backup set must be created again).";
}

// A database file that is there but holds nothing is not a new start: its
// sets would be gone and sets made again would find none of their restore
// points. What its -wal holds does not count: a file emptied by hand under
// a process that holds it leaves that process's -wal with pages of the old
// database, which read over an empty file give neither the old database
// nor a new one. A file another process has just created holds its first
// page as soon as that process switches it to WAL, before any table is
// made, so an empty file is waited for a little before it is refused.
void refuseEmptyDatabase(const std::string& path, int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (fileSize(path) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) throw StateError(refusalText(path, "is empty"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A database that is not this program's, or is a newer version's, is
// refused before anything is written to it (not even the switch of its
// journal): made anew or upgraded it would be another program's file
// damaged, and a newer schema may mean what this version does not know.
// A file of version 0 holds no table of ours; a table in it is another
// program's. The current version holds backup_sets from its first step.
void refuseForeignOrNewerIn(Database& db, int version);

// The version and the tables are read in one snapshot: another process may
// create the schema between two separate reads.
void refuseForeignOrNewer(Database& db, int version) {
  db.transaction([&] { refuseForeignOrNewerIn(db, version); }, /*immediate=*/false);
}

void refuseForeignOrNewerIn(Database& db, int version) {
  const int stored = db.userVersion();
  if (stored > version) {
    throw StateError("The database " + db.path() + " was written by a newer version of this program (schema " +
                     std::to_string(stored) + "; this version reads schema " + std::to_string(version) +
                     " at most). Nothing was written over it. Install that version again, or restore the database "
                     "from a copy this version wrote.");
  }
  if (stored != 0 && stored != version) return;  // an upgrade step names what it lacks
  std::vector<std::string> tables;
  for (const Json& row :
       db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"))
    tables.push_back(row.value("name", ""));
  if (stored == version) {
    if (std::find(tables.begin(), tables.end(), "backup_sets") == tables.end())
      throw StateError(refusalText(db.path(), "is not a database of this program (it has no backup_sets table)"));
    return;
  }
  if (tables.empty()) return;  // a new file
  std::string named;
  for (std::size_t i = 0; i < tables.size() && i < 5; ++i) named += (i ? ", " : "") + tables[i];
  if (tables.size() > 5) named += ", …";
  throw StateError(refusalText(db.path(), "is a database of another program (its tables: " + named + ")"));
}

// Why a database cannot be opened for writing, in words that name the file
// and the cause: its folder is read-only, or its disk is full (a write that
// failed for lack of room).
std::string openFailureText(const std::string& path, const DatabaseError& e) {
  std::string cause = whyWriteFailed(path, e);
  if (cause.empty()) {
    if (e.primaryCode() == SQLITE_NOTADB)
      return refusalText(path, "is not a database this program can read (" + e.sqliteMessage() + ")");
    cause = e.sqliteMessage();
  }
  return "The database " + path + " cannot be opened for writing: " + cause + " (SQLite: " + e.sqliteMessage() +
         ", code " + std::to_string(e.code()) + ")";
}

// A connection that has read the schema version through its journal, which
// proves it can read the file.
std::shared_ptr<Database> probedReader(const std::string& path, SqliteOpenMode mode, const std::string& cause,
                                       int busyTimeoutMs, int& storedVersion) {
  auto connection = std::make_unique<SqliteConnection>(path, mode);
  sqlite3_busy_timeout(connection->handle(), busyTimeoutMs);
  auto db = std::make_shared<Database>(std::move(connection), path, cause);
  storedVersion = db->userVersion();
  return db;
}

// Switching the journal mode needs a moment of exclusive access, and SQLite
// does not always call the busy handler for it (another process opening the
// same new file at the same moment answers "database is locked" at once), so
// the switch is retried here for as long as the busy time-out allows.
void setJournalModeWal(Database& db, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (int attempt = 0;; ++attempt) {
    try {
      auto rows = db.query("PRAGMA journal_mode = WAL");
      std::string mode = rows.empty() ? "" : rows.front().begin()->get<std::string>();
      if (mode == "wal") return;
      if (std::chrono::steady_clock::now() >= deadline)
        throw StateError("LocalDb: could not switch " + db.path() + " to WAL mode (mode is \"" + mode + "\")");
    } catch (const DatabaseError& e) {
      if (!e.isBusy() || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(5 + attempt * 5, 50)));
  }
}

}  // namespace

std::shared_ptr<Database> SqliteDatabaseFactory::openDatabase(const std::string& path,
                                                              const OpenDatabaseOptions& options) {
  if (!options.singleInstance) return openNew(path, options);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(path);
  if (it != open_.end()) return it->second;
  auto db = openNew(path, options);
  open_.emplace(path, db);
  return db;
}

std::shared_ptr<Database> SqliteDatabaseFactory::openNew(const std::string& path, const OpenDatabaseOptions& options) {
  const bool reader = options.readingSuffices && !options.readOnly;
  // A reader does not try to write a file it cannot: the open for writing
  // may still get through (a read-only folder whose -wal and -shm are there
  // and writable) and would then switch the journal or upgrade the schema.
  if (reader) {
    std::string cause = whyCannotWrite(path);
    if (cause.empty()) cause = whyNoRoom(path);
    if (!cause.empty()) return openForReading(path, options, cause);
  }
  try {
    return openChecked(path, options);
  } catch (const DatabaseError& e) {
    if (reader && e.isWriteRefusal()) {
      if (const std::string cause = whyWriteFailed(path, e); !cause.empty()) return openForReading(path, options, cause);
    }
    // SQLite names neither the file nor why it cannot write it ("unable to
    // open database file", "disk I/O error").
    throw StateError(openFailureText(path, e));
  }
}

std::shared_ptr<Database> SqliteDatabaseFactory::openForReading(const std::string& path,
                                                                const OpenDatabaseOptions& options,
                                                                const std::string& cause) {
  if (!std::filesystem::exists(path))
    throw StateError("The database " + path + " does not exist and cannot be made: " + cause);
  if (fileSize(path) == 0) throw StateError(refusalText(path, "is empty"));
  int stored = 0;
  std::shared_ptr<Database> db;
  try {
    // Through the journal as every writer does: SQLite reads a WAL file for
    // reading only when it can use the -shm beside it.
    db = probedReader(path, SqliteOpenMode::readOnly, cause, busyTimeoutMs_, stored);
  } catch (const DatabaseError& e) {
    // Without a usable -shm (none in a read-only folder after a clean close,
    // or none can be made on a full disk) the file is read alone. That is
    // only right when no -wal holds committed changes not yet copied into
    // the file: reading past them would show an older database.
    if (e.isBusy()) throw StateError("The database " + path + " cannot be read: " + e.what());
    if (fileSize(path + "-wal") > 0) {
      throw StateError("The database " + path + " cannot be read: its journal " + path +
                       "-wal holds changes not yet written into it, which cannot be read while " + cause + " (" +
                       e.what() + "). Run the command again once the database can be written: the first command that can write "
                       "it merges the journal into it.");
    }
    try {
      db = probedReader(path, SqliteOpenMode::immutable, cause, busyTimeoutMs_, stored);
    } catch (const DatabaseError& e2) {
      if (e2.primaryCode() == SQLITE_NOTADB)
        throw StateError(refusalText(path, "is not a database this program can read (" + e2.sqliteMessage() + ")"));
      throw StateError("The database " + path + " cannot be read: " + cause + " (" + e2.what() + ")");
    }
  }
  if (stored == 0) throw StateError(refusalText(path, "holds no database of this program"));
  refuseForeignOrNewer(*db, options.version);
  if (stored < options.version) {
    throw StateError("The database " + path + " was written by an older version of this program (schema " +
                     std::to_string(stored) + "; this version needs " + std::to_string(options.version) +
                     ") and must be upgraded first, which writes to it, but " + cause +
                     ". Run the command again once the database can be written.");
  }
  return db;
}

std::shared_ptr<Database> SqliteDatabaseFactory::openChecked(const std::string& path,
                                                             const OpenDatabaseOptions& options) {
  if (!options.readOnly) {
    if (!options.mayCreate && !std::filesystem::exists(path)) {
      throw StateError("The database " + path +
                       " is gone. No new one is made in its place here: run any corvane command to make a new, "
                       "empty database (every backup set must then be created again), or restore it from a copy.");
    }
    if (!(options.mayCreate && createPrivateFile(path))) refuseEmptyDatabase(path, busyTimeoutMs_ / 5);
  }
  auto connection = std::make_unique<SqliteConnection>(path, options.readOnly);
  // SQLite opens a file it may not write (the file read-only, its file
  // system mounted read-only) for reading without a word; every write would
  // then fail. Said here, where the caller learns the file and the cause.
  if (!options.readOnly && sqlite3_db_readonly(connection->handle(), "main") == 1)
    throw DatabaseError("open " + path, "attempt to write a readonly database", SQLITE_READONLY);
  sqlite3_busy_timeout(connection->handle(), busyTimeoutMs_);
  auto db = std::make_shared<Database>(std::move(connection), path);
  if (options.readOnly) return db;
  refuseForeignOrNewer(*db, options.version);
  setJournalModeWal(*db, busyTimeoutMs_);
  // In WAL mode NORMAL syncs at checkpoints rather than at every commit: a
  // crash of the process loses nothing and the file stays consistent after a
  // power cut, which may only drop the last commits. A sync per commit would
  // cost milliseconds on every job-progress write.
  db->execute("PRAGMA synchronous = NORMAL");
  db->transaction([&] {
    // Read again under the write lock: another process may have written
    // the file since.
    refuseForeignOrNewer(*db, options.version);
    int stored = db->userVersion();
    if (stored == 0) {
      if (options.onCreate) options.onCreate(*db, options.version);
    } else if (stored < options.version) {
      if (options.onUpgrade) options.onUpgrade(*db, stored, options.version);
    }
    if (stored < options.version) db->setUserVersion(options.version);
  });
  db->noteFiles();
  return db;
}

void installDatabaseFactory(std::shared_ptr<DatabaseFactory> factory) {
  std::lock_guard<std::mutex> lock(factoryMutex);
  installedFactory = std::move(factory);
}

void installDesktopDatabaseFactory() { installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>()); }

std::shared_ptr<DatabaseFactory> databaseFactory() {
  std::lock_guard<std::mutex> lock(factoryMutex);
  if (!installedFactory)
    throw StateError("databaseFactory not initialized: the process must install the desktop database factory "
                     "before the first open");
  return installedFactory;
}

}  // namespace corvane
