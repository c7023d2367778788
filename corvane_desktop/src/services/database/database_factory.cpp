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
// points. Another process that just created it writes its first pages
// within moments (into the file or its -wal), so an empty file is waited
// for a little before it is refused.
void refuseEmptyDatabase(const std::string& path, int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (fileSize(path) == 0 && fileSize(path + "-wal") == 0) {
    if (std::chrono::steady_clock::now() >= deadline) throw StateError(refusalText(path, "is empty"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Why a database cannot be opened for writing, in words that name the file
// and the cause: its folder is read-only, or its disk is full.
std::string openFailureText(const std::string& path, const DatabaseError& e) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::string cause;
  struct statvfs fs {};
  if (::access(folder.c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES)) {
    cause = "its folder " + folder.string() + " is read-only";
  } else if (::statvfs(folder.c_str(), &fs) == 0 && fs.f_bavail * fs.f_frsize < 1024 * 1024) {
    cause = "its disk is full (" + std::to_string(fs.f_bavail * fs.f_frsize / 1024) + " KiB free in " +
            folder.string() + ")";
  } else if (e.primaryCode() == SQLITE_NOTADB) {
    return refusalText(path, "is not a database this program can read (" + e.sqliteMessage() + ")");
  } else {
    cause = e.sqliteMessage();
  }
  return "The database " + path + " cannot be opened for writing: " + cause + " (" + e.what() + ")";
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
  try {
    return openChecked(path, options);
  } catch (const DatabaseError& e) {
    // SQLite names neither the file nor why it cannot write it ("unable to
    // open database file", "disk I/O error").
    throw StateError(openFailureText(path, e));
  }
}

std::shared_ptr<Database> SqliteDatabaseFactory::openChecked(const std::string& path,
                                                             const OpenDatabaseOptions& options) {
  if (!options.readOnly && !createPrivateFile(path)) refuseEmptyDatabase(path, busyTimeoutMs_ / 5);
  auto connection = std::make_unique<SqliteConnection>(path, options.readOnly);
  sqlite3_busy_timeout(connection->handle(), busyTimeoutMs_);
  auto db = std::make_shared<Database>(std::move(connection), path);
  if (options.readOnly) return db;
  setJournalModeWal(*db, busyTimeoutMs_);
  // In WAL mode NORMAL syncs at checkpoints rather than at every commit: a
  // crash of the process loses nothing and the file stays consistent after a
  // power cut, which may only drop the last commits. A sync per commit would
  // cost milliseconds on every job-progress write.
  db->execute("PRAGMA synchronous = NORMAL");
  db->transaction([&] {
    int stored = db->userVersion();
    if (stored == 0) {
      if (options.onCreate) options.onCreate(*db, options.version);
    } else if (stored < options.version) {
      if (options.onUpgrade) options.onUpgrade(*db, stored, options.version);
    }
    // A file written by a newer version keeps its number: stamping it down
    // would make that version re-run upgrade steps over its own schema.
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
