#pragma once
// The process-wide database factory: the one way a LocalDb reaches SQLite.
// main installs the desktop SQLite factory (installDesktopDatabaseFactory)
// before anything opens the database, in every mode; without it the first
// open fails with a StateError. Tests install a fresh factory per fixture.
//
// The desktop factory opens each file once per process (single instance) and
// hands every caller the same Database; opens of one path are serialised.
// It sets WAL mode and a busy time-out so the window, the background runner
// and the command line can write at once, and runs creation or upgrade
// together with the stamping of the version in one immediate transaction, so
// two processes that start together on a missing file both succeed.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "services/database/database.h"

namespace corvane {

struct OpenDatabaseOptions {
  int version = 1;
  // Runs on a file of version 0 (a new file).
  std::function<void(Database&, int version)> onCreate;
  // Runs on a file whose version is between 1 and version - 1.
  std::function<void(Database&, int oldVersion, int newVersion)> onUpgrade;
  bool readOnly = false;
  // The caller only reads (a listing, a restore): when the file cannot be
  // written (its folder or the file read-only, its disk full), it is opened
  // for reading instead, without the journal-mode switch or any upgrade, and
  // the Database says why (Database::cannotWriteBecause). A file whose
  // schema is older than `version` is refused, since upgrading it writes.
  bool readingSuffices = false;
  // A second open of the same path in this process answers the same Database.
  bool singleInstance = true;
  // A missing file is made (with the schema of onCreate). Off for the
  // reopen of a database that disappeared under a long-running process:
  // only a command run on purpose makes a new database, as at first start.
  bool mayCreate = true;
};

class DatabaseFactory {
 public:
  virtual ~DatabaseFactory() = default;
  virtual std::shared_ptr<Database> openDatabase(const std::string& path, const OpenDatabaseOptions& options) = 0;
};

class SqliteDatabaseFactory : public DatabaseFactory {
 public:
  // How long a statement waits for another process's lock before failing.
  static constexpr int kBusyTimeoutMs = 10000;

  // Tests of what a process does when that wait runs out pass a shorter one.
  explicit SqliteDatabaseFactory(int busyTimeoutMs = kBusyTimeoutMs) : busyTimeoutMs_(busyTimeoutMs) {}

  std::shared_ptr<Database> openDatabase(const std::string& path, const OpenDatabaseOptions& options) override;

 private:
  // Opens the file; a failure SQLite reports is raised as a StateError that
  // names the file and the cause (its folder read-only, its disk full, not
  // a database). A file that exists but is empty is refused, never taken
  // for a new database, whatever its -wal holds; so is a file of another
  // program and one whose schema is newer than `version`.
  std::shared_ptr<Database> openNew(const std::string& path, const OpenDatabaseOptions& options);
  std::shared_ptr<Database> openChecked(const std::string& path, const OpenDatabaseOptions& options);
  // The open for reading of a file that cannot be written, for `cause`.
  std::shared_ptr<Database> openForReading(const std::string& path, const OpenDatabaseOptions& options,
                                           const std::string& cause);

  const int busyTimeoutMs_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Database>> open_;
};

// Replaces the process-wide factory (nullptr uninstalls it).
void installDatabaseFactory(std::shared_ptr<DatabaseFactory> factory);
// Installs a new SqliteDatabaseFactory; what main calls first in every mode.
void installDesktopDatabaseFactory();
// The installed factory; StateError when there is none.
std::shared_ptr<DatabaseFactory> databaseFactory();

}  // namespace corvane
