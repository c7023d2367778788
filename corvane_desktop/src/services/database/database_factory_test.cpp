#include "services/database/database_factory.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <cstdio>
#include <thread>

#include "services/database/local_db_test_fixture.h"

namespace corvane {
namespace {

using DatabaseOpenTest = testing::LocalDbTest;

std::set<std::string> names(Database& db, const char* type) {
  std::set<std::string> out;
  for (auto& row : db.query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'", {type}))
    out.insert(row["name"].get<std::string>());
  return out;
}

TEST_F(DatabaseOpenTest, WithoutAnInstalledFactoryTheFirstOpenFailsAndALaterOneWorks) {
  installDatabaseFactory(nullptr);
  LocalDb db;
  EXPECT_THROW(db.getSetting("x"), StateError);
  installDesktopDatabaseFactory();
  EXPECT_FALSE(db.getSetting("x"));
}

TEST_F(DatabaseOpenTest, ANewFileHasTheGoldenSchema) {
  LocalDb local;
  Database& db = local.db();
  EXPECT_EQ(db.path(), dbPath().string());
  EXPECT_EQ(db.userVersion(), 18);
  EXPECT_EQ(names(db, "table"),
            (std::set<std::string>{"settings", "backup_sets", "backup_jobs", "block_maps", "service_commands",
                                   "scheduler_locks", "dek_rotation_progress", "encryption_audit_log", "update_skip",
                                   "update_snooze", "dek_rotation_schedule", "pending_backup_reports"}));
  EXPECT_EQ(names(db, "index"),
            (std::set<std::string>{"idx_service_commands_status", "idx_dek_rotation_status",
                                   "idx_encryption_audit_timestamp", "idx_pending_backup_reports_job"}));
  struct Columns {
    const char* table;
    std::size_t count;
  } counts[] = {{"settings", 2},           {"backup_sets", 31},          {"backup_jobs", 18},
                {"block_maps", 4},         {"service_commands", 7},      {"scheduler_locks", 4},
                {"dek_rotation_progress", 7}, {"encryption_audit_log", 6}, {"update_skip", 2},
                {"update_snooze", 2},      {"dek_rotation_schedule", 5}, {"pending_backup_reports", 8}};
  for (const auto& c : counts)
    EXPECT_EQ(db.query(std::string("PRAGMA table_info(") + c.table + ")").size(), c.count) << c.table;
  EXPECT_EQ(db.query("PRAGMA journal_mode").front()["journal_mode"], "wal");

  struct stat st {};
  ASSERT_EQ(::stat(dbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DatabaseOpenTest, InstancesOfOneProcessShareOneConnection) {
  LocalDb a, b;
  EXPECT_EQ(&a.db(), &b.db());
  a.saveSetting("k", "v");
  EXPECT_EQ(b.getSetting("k"), "v");
}

TEST_F(DatabaseOpenTest, ConnectionsOpeningAMissingFileTogetherAllSucceed) {
  constexpr int kConnections = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::filesystem::create_directories(dbPath().parent_path());
  for (int i = 0; i < kConnections; ++i)
    threads.emplace_back([&] {
      try {
        auto db = separateConnection();
        db->execute("INSERT INTO settings (key, value) VALUES (?, ?)",
                    {"k" + std::to_string(reinterpret_cast<std::uintptr_t>(db.get())), "v"});
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  LocalDb local;
  EXPECT_EQ(local.db().userVersion(), 18);
  EXPECT_EQ(local.db().query("SELECT * FROM settings").size(), static_cast<std::size_t>(kConnections));
}

TEST_F(DatabaseOpenTest, ProcessesOpeningAMissingFileTogetherAllSucceed) {
  constexpr int kProcesses = 5;
  std::filesystem::create_directories(dbPath().parent_path());
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      try {
        installDesktopDatabaseFactory();
        LocalDb db;
        db.saveSetting("process_" + std::to_string(i), "1");
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child %d: %s\n", i, e.what());
        code = 3;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  LocalDb local;
  EXPECT_EQ(local.loadSettings().deviceId, std::nullopt);
  EXPECT_EQ(local.db().query("SELECT * FROM settings").size(), static_cast<std::size_t>(kProcesses));
}

TEST_F(DatabaseOpenTest, AWriterWaitsForAnotherProcessesTransactionInsteadOfFailing) {
  LocalDb local;
  local.saveSetting("a", "1");
  auto other = separateConnection();
  std::promise<void> locked;
  std::thread holder([&] {
    other->transaction([&] {
      other->execute("INSERT INTO settings (key, value) VALUES ('b', '2')");
      locked.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
  });
  locked.get_future().wait();
  EXPECT_NO_THROW(local.saveSetting("c", "3"));
  holder.join();
  EXPECT_EQ(local.getSetting("b"), "2");
  EXPECT_EQ(local.getSetting("c"), "3");
}

// The database's files deleted under a process that holds it through
// several LocalDbs (the runner's own, the key services' ones): one reopen
// moves every holder to the files now at the path. A second connection
// opened beside the stale one would share its mapped index of the deleted
// -shm and fail with "disk I/O error"; the reopen closes the stale one first.
// A database that is gone is not made anew by the reopen: only a command
// run on purpose makes one, and the next reopen moves to it.
TEST_F(DatabaseOpenTest, AReopenAfterItsFilesWereDeletedMovesEveryHolderOfTheProcess) {
  struct Case {
    const char* name;
    std::vector<std::string> removed;  // suffixes of the database's path
  };
  const std::vector<Case> cases = {{"-wal and -shm", {"-wal", "-shm"}},
                                   {"the whole database", {"-wal", "-shm", ""}}};
  LocalDb runner, keys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner.saveSetting("before", c.name);
    EXPECT_EQ(keys.getSetting("before"), c.name);
    EXPECT_FALSE(runner.reopenIfReplaced());  // nothing replaced: the connection stays
    for (const std::string& suffix : c.removed) std::filesystem::remove(dbPath().string() + suffix);
    if (!std::filesystem::exists(dbPath())) {
      try {
        runner.reopenIfReplaced();
        ADD_FAILURE() << "a database that is gone was made anew";
      } catch (const StateError& e) {
        EXPECT_NE(std::string(e.what()).find("The database " + dbPath().string() + " is gone"), std::string::npos)
            << e.what();
      }
      EXPECT_FALSE(std::filesystem::exists(dbPath()));
      separateConnection();  // a command run on purpose
    }
    ASSERT_TRUE(runner.reopenIfReplaced());
    keys.saveSetting("after", c.name);
    EXPECT_EQ(runner.getSetting("after"), c.name);
    EXPECT_EQ(separateConnection()->query("SELECT value FROM settings WHERE key = 'after'").at(0)["value"], c.name);
    EXPECT_FALSE(runner.reopenIfReplaced());
  }
}

// A file put in its place that cannot be opened (emptied): the reopen says
// why, every statement then fails naming the file, and once the file is
// moved aside the next reopen makes a new database.
TEST_F(DatabaseOpenTest, AReplacementThatCannotBeOpenedLeavesTheDatabaseClosedUntilALaterReopen) {
  LocalDb runner;
  runner.saveSetting("before", "1");
  std::filesystem::remove(dbPath().string() + "-wal");
  std::filesystem::remove(dbPath().string() + "-shm");
  std::filesystem::remove(dbPath());
  { std::ofstream emptied(dbPath()); }
  try {
    runner.reopenIfReplaced();
    ADD_FAILURE() << "an empty file was opened";
  } catch (const StateError& e) {
    EXPECT_NE(std::string(e.what()).find("The database " + dbPath().string() + " is empty"), std::string::npos)
        << e.what();
  }
  try {
    runner.getSetting("before");
    ADD_FAILURE() << "a statement ran on no connection";
  } catch (const StateError& e) {
    EXPECT_NE(std::string(e.what()).find("The database " + dbPath().string() + " is not open"), std::string::npos)
        << e.what();
  }
  std::filesystem::rename(dbPath(), dbPath().string() + ".aside");
  EXPECT_THROW(runner.reopenIfReplaced(), StateError);  // gone: not made anew here
  separateConnection();  // a command run on purpose makes a new one
  ASSERT_TRUE(runner.reopenIfReplaced());
  EXPECT_FALSE(runner.getSetting("before"));
  runner.saveSetting("after", "2");
  EXPECT_EQ(runner.getSetting("after"), "2");
}

// A file a newer version wrote, or another program's SQLite file, is
// refused naming the file, and nothing is written to it: not its version,
// not its journal mode, no table of ours.
TEST_F(DatabaseOpenTest, AFileOfANewerVersionOrOfAnotherProgramIsRefusedAndLeftAsItIs) {
  struct Case {
    const char* name;
    std::vector<const char*> statements;
    int version;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"newer", {}, 99, "was written by a newer version of this program (schema 99; this version reads schema 18"},
      {"another program's", {"CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT)"}, 0,
       "is a database of another program (its tables: moz_places)"},
      {"another program's at our version", {"CREATE TABLE notes (body TEXT)"}, 18,
       "is not a database of this program (it has no backup_sets table)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dbPath().parent_path());
    std::filesystem::create_directories(dbPath().parent_path());
    if (c.version == 99) {
      separateConnection();
      Database(std::make_unique<SqliteConnection>(dbPath().string(), false), dbPath().string()).setUserVersion(99);
    } else {
      Database foreign(std::make_unique<SqliteConnection>(dbPath().string(), false), dbPath().string());
      foreign.execute("PRAGMA journal_mode = DELETE");
      for (const char* sql : c.statements) foreign.execute(sql);
      foreign.setUserVersion(c.version);
    }
    installDesktopDatabaseFactory();
    LocalDb local;
    try {
      local.saveSetting("k", "v");
      ADD_FAILURE() << "the file was used";
    } catch (const StateError& e) {
      EXPECT_NE(std::string(e.what()).find("The database " + dbPath().string() + " " + c.says), std::string::npos)
          << e.what();
    }
    Database check(std::make_unique<SqliteConnection>(dbPath().string(), true), dbPath().string());
    EXPECT_EQ(check.userVersion(), c.version);
    EXPECT_TRUE(check.query("SELECT name FROM sqlite_master WHERE name = 'settings'").empty() || c.version == 99);
    if (c.version != 99) EXPECT_EQ(check.query("PRAGMA journal_mode").front()["journal_mode"], "delete");
  }
}

TEST_F(DatabaseOpenTest, AFailingUpgradeStepFailsTheOpenAndKeepsTheVersion) {
  // A version 4 file without backup_sets: step 5 cannot add its column.
  std::filesystem::create_directories(dbPath().parent_path());
  {
    Database db(std::make_unique<SqliteConnection>(dbPath().string(), false), dbPath().string());
    db.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    db.setUserVersion(4);
  }
  LocalDb local;
  try {
    local.getSetting("k");
    FAIL() << "the open should fail";
  } catch (const StateError& e) {
    EXPECT_NE(std::string(e.what()).find("step 5"), std::string::npos) << e.what();
  }
  Database check(std::make_unique<SqliteConnection>(dbPath().string(), true), dbPath().string());
  EXPECT_EQ(check.userVersion(), 4);
  // Nothing of the earlier steps stayed behind either.
  EXPECT_TRUE(check.query("SELECT name FROM sqlite_master WHERE name = 'service_commands'").empty());
}

}  // namespace
}  // namespace corvane
