#include "services/database/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <iostream>

#include "common/visible_text.h"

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
  if (::access(folder.c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES))
    return "its folder " + folder.string() + " is read-only";
  if (::access(path.c_str(), W_OK) != 0 && (errno == EROFS || errno == EACCES)) return "the file is read-only";
  return "";
}

namespace {
std::string fullText(const std::filesystem::path& folder) {
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return "its disk is full (no room in " + folder.string() + ")";
  return "its disk is full (" + std::to_string(fs.f_bavail * fs.f_frsize / 1024) + " KiB free in " + folder.string() +
         ")";
}
}  // namespace

std::string whyNoRoom(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0 || fs.f_bavail * fs.f_frsize >= 1024 * 1024) return "";
  // Little room is no fault while writes succeed: what an open needs (the
  // journal's index, a few pages) is tried for real.
  const std::string probe = path + ".room-" + std::to_string(::getpid());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == ENOSPC || errno == EDQUOT ? fullText(folder) : "";
  const int rc = ::posix_fallocate(fd, 0, 64 * 1024);
  ::close(fd);
  ::unlink(probe.c_str());
  return rc == ENOSPC || rc == EDQUOT ? fullText(folder) : "";
}

std::string whyWriteFailed(const std::string& path, const DatabaseError& e) {
  if (std::string cause = whyCannotWrite(path); !cause.empty()) return cause;
  if (!e.isWriteRefusal()) return "";
  // The disk is called full for a write that failed: when SQLite says so,
  // or when the failure (a journal or index that could not be made or
  // grown) met a disk where no room can be had.
  if (e.primaryCode() == SQLITE_FULL) return fullText(std::filesystem::path(path).parent_path());
  return whyNoRoom(path);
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
  const std::string cause = whyWriteFailed(path_, e);
  if (cause.empty()) throw e;
  throw DatabaseError("run \"" + sql + "\" on the database " + path_ + ", which cannot be written: " + cause,
                      e.sqliteMessage(), e.code());
}

Database::~Database() {
  // The files may have been replaced after the last check (a runner stopped
  // right after): its close then must not checkpoint or delete anything.
  if (connection_ && filesReplaced()) closeWithoutWriting();
}

SqliteConnection& Database::connection() {
  if (!connection_)
    throw StateError("The database " + path_ +
                     " is not open: its files were emptied, replaced or deleted, and opening the file now there failed");
  return *connection_;
}

Database::FileId Database::fileIdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void Database::noteFiles() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  file_ = fileIdOf(path_);
  wal_ = fileIdOf(path_ + "-wal");
  shm_ = fileIdOf(path_ + "-shm");
}

bool Database::filesReplaced() const {
  if (file_.inode == 0) return false;  // never noted: a read-only open
  // While this connection is open no other connection deletes the -wal or
  // -shm (a closing one does so only when it is the last one open), so one
  // that is gone, or is another file, was deleted or replaced by hand.
  // Nothing this program does leaves an open database empty either (its
  // first page is written when it is made): one emptied by hand keeps only
  // the pages in the -wal, and a checkpoint would write them into the empty
  // file as a damaged database.
  struct stat st {};
  const bool emptied = ::stat(path_.c_str(), &st) == 0 && st.st_size == 0;
  return emptied || fileIdOf(path_) != file_ || (wal_.inode != 0 && fileIdOf(path_ + "-wal") != wal_) ||
         (shm_.inode != 0 && fileIdOf(path_ + "-shm") != shm_);
}

void Database::closeWithoutWriting() {
  // Every statement is finalized when its call returns, so the close is
  // immediate and no stale handle on the old files outlives it.
  sqlite3_db_config(connection_->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  connection_.reset();
}

bool Database::reopenIfReplaced(const std::function<std::shared_ptr<Database>()>& open) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (transactionDepth_ > 0) return false;
  if (connection_) {
    if (!filesReplaced()) return false;
    // Closed before the new open: a connection to the old files left beside
    // the new one would hand it the deleted index.
    closeWithoutWriting();
  }
  std::shared_ptr<Database> fresh = open();
  std::lock_guard<std::recursive_mutex> freshLock(fresh->mutex_);
  connection_ = std::move(fresh->connection_);
  file_ = fresh->file_;
  wal_ = fresh->wal_;
  shm_ = fresh->shm_;
  return true;
}

int Database::execute(const std::string& sql, const std::vector<Json>& params) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  SqliteStatement stmt(connection(), sql);
  if (!cannotWriteBecause_.empty() && !stmt.readOnly()) refuseWrite(sql);
  stmt.bindAll(params);
  try {
    while (stmt.step()) {
    }
  } catch (const DatabaseError& e) {
    if (!e.isWriteRefusal()) throw;
    failNamingFile(e, sql);
  }
  return sqlite3_changes(connection().handle());
}

std::vector<Json> Database::query(const std::string& sql, const std::vector<Json>& params) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  SqliteStatement stmt(connection(), sql);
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
    if (connection_ && !sqlite3_get_autocommit(connection_->handle())) {
      try {
        execute("ROLLBACK");
      } catch (const std::exception& e) {
        std::cerr << "Database: rollback failed: " << oneLineText(e.what()) << std::endl;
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
