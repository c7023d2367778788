// Files of every earlier schema version, built from the statements each
// version ran and filled with rows, open at the current version with their
// rows kept and readable through the models.
#include <map>
#include <set>
#include <tuple>

#include "services/database/local_db_test_fixture.h"

namespace corvane {
namespace {

using LocalDbMigrationTest = testing::LocalDbTest;

using ColumnInfo = std::tuple<std::string, std::string, std::int64_t, std::string, std::int64_t>;

// Every table's columns (name, type, not-null, default, key part) and every
// index name; column order is left out because upgraded files append columns.
std::map<std::string, std::set<ColumnInfo>> schemaOf(Database& db) {
  // The key is a table's name, or "index:" plus an index's name, and the sets sort themselves, so
  // comparing two maps with == ignores both creation order and column order.
  std::map<std::string, std::set<ColumnInfo>> out;
  for (auto& t : db.query("SELECT name, type FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")) {
    std::string name = t["name"].get<std::string>();
    if (t["type"] == "index") {
      // Reading the key is enough to create it with an empty set, so a missing or extra index
      // shows up as a key difference. The index's columns are not compared.
      out["index:" + name];
      continue;
    }
    auto& cols = out[name];
    // A NULL default is recorded as empty text, while a default of empty text arrives with its SQL
    // quotes, so the two stay distinct.
    for (auto& c : db.query("PRAGMA table_info(" + name + ")"))
      cols.emplace(c["name"].get<std::string>(), c["type"].get<std::string>(), c["notnull"].get<std::int64_t>(),
                   c["dflt_value"].is_null() ? "" : c["dflt_value"].get<std::string>(), c["pk"].get<std::int64_t>());
  }
  return out;
}

// A text found nowhere else in the fixture, so searching a raw column for it shows whether the
// secret was stored in the clear.
const char* const kPlainSecret = "PLAIN-SECRET-FROM-AN-OLD-VERSION";

void fill(Database& db, int version, const std::vector<std::string>& extra);

// Builds a file of `version` the way that version left it, with rows.
void buildFixture(const std::filesystem::path& path, int version, const std::vector<std::string>& extra) {
  std::filesystem::create_directories(path.parent_path());
  // Opened directly on a connection with no version options, so no create or upgrade callback runs
  // and the file stays at the old version until LocalDb opens it.
  Database db(std::make_unique<SqliteConnection>(path.string(), false), path.string());
  db.execute("PRAGMA synchronous = OFF");  // a scratch fixture needs no syncs
  db.transaction([&] { fill(db, version, extra); });
}

// Replays the schema history up to `version`, then inserts rows using only the columns and tables
// that version had. Each `version >= N` test below matches upgrade step N, which added what the
// row needs; a lower bound would make the insert fail on a missing column or table.
void fill(Database& db, int version, const std::vector<std::string>& extra) {
  for (const auto& sql : localDbVersion1Schema()) db.execute(sql);
  // Version 1 runs no step, and version 3 runs steps 2 and 3.
  for (int n = 2; n <= version; ++n)
    for (const auto& sql : localDbUpgradeStep(n)) db.execute(sql);
  for (const auto& sql : extra) db.execute(sql);

  db.execute("INSERT INTO settings (key, value) VALUES ('access_token', 'tok'), ('cdp_interval_minutes', '30')");
  // The path lists are JSON text inside a raw string, so the doubled backslashes are JSON escapes
  // and the path reads back with single ones.
  Json set{{"id", "set-1"}, {"name", "Documents"}, {"include_paths", R"(["C:\\Users\\a\\Documents"])"},
           {"exclude_patterns", R"(["*.tmp"])"}, {"enabled", 1}, {"schedule_type", "daily"},
           {"schedule_time", "02:00"}, {"last_run", "2025-06-01T02:00:00.000"}, {"last_run_status", "completed"},
           {"file_count", 12}, {"total_size_bytes", 4096}};
  if (version >= 2) {
    set["destination_id"] = "local_pc";
    set["destination_path"] = "E:\\Backups";
  }
  if (version >= 7) set["type_metadata"] = R"({"note": "kept"})";
  // The whole destinations list goes into one TEXT column, hence the dump. The second entry
  // carries its secret in plain text, as the later checks expect of an old file.
  if (version >= 11)
    set["destinations"] = Json::array({Json{{"destination_id", "local_pc"}, {"local_path", "E:\\Backups"}},
                                       Json{{"destination_id", "s3_compat"},
                                            {"local_path", nullptr},
                                            {"cloud_config",
                                             {{"endpoint", "http://127.0.0.1:9000"}, {"bucket", "b"},
                                              {"access_key", "AK"}, {"secret_key", kPlainSecret}}}}})
                              .dump();
  if (version >= 17) set["bandwidth_limit_kbps"] = 800;
  db.insert("backup_sets", set);
  db.insert("backup_jobs", Json{{"id", "1717200000000"}, {"backup_set_id", "set-1"}, {"backup_set_name", "Documents"},
                                {"job_type", "incremental"}, {"status", "completed"},
                                {"started_at", "2025-06-01T02:00:00.000"}, {"files_total", 12}});
  if (version >= 3) db.execute("INSERT INTO service_commands (command, payload) VALUES ('ping', '{}')");
  if (version >= 4)
    db.execute("INSERT INTO scheduler_locks VALUES ('set-1', 'daily-2025-06-01', 'service-1', '2025-06-01T02:00:00.000')");
  if (version >= 13)
    db.execute("INSERT INTO encryption_audit_log (timestamp, event_type, outcome) VALUES ('2025-06-01T00:00:00.000Z', 'unlock', 'ok')");
  if (version >= 15) db.execute("INSERT INTO dek_rotation_schedule (id, dek_rotation_schedule_days) VALUES (1, 90)");
  // The stored version decides which steps the next open runs, so it has to match the statements
  // executed above.
  db.setUserVersion(version);
}

TEST_F(LocalDbMigrationTest, EveryEarlierVersionOpensAtTheCurrentOneWithItsRows) {
  // The reference is a file created from scratch at the current version. Comparing each upgraded
  // file with it catches a column or index added to the creation statements but not to a step, or
  // the other way round.
  std::map<std::string, std::set<ColumnInfo>> golden;
  {
    SqliteDatabaseFactory factory;
    OpenDatabaseOptions options;
    options.version = kLocalDbVersion;
    options.onCreate = createLocalDbSchema;
    golden = schemaOf(*factory.openDatabase((scratch_ / "golden.db").string(), options));
  }
  struct Case {
    int version;
    std::vector<std::string> extra;  // statements an odd file had run on top
  };
  std::vector<Case> cases;
  for (int v = 1; v < kLocalDbVersion; ++v) cases.push_back({v, {}});
  // A version 10 file that already has the column step 11 adds.
  cases.push_back({10, {"ALTER TABLE backup_sets ADD COLUMN destinations TEXT"}});
  // A version 13 file whose tables of step 14 already exist.
  cases.push_back({13, localDbUpgradeStep(14)});

  for (const auto& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + (c.extra.empty() ? "" : " with extras"));
    installDesktopDatabaseFactory();  // a new process
    // Removes the file of the previous case; otherwise the fixture's CREATE TABLE statements would
    // meet existing tables.
    std::filesystem::remove_all(dbPath().parent_path());
    buildFixture(dbPath(), c.version, c.extra);

    LocalDb local;
    // The first call to db() opens the file and runs the upgrade. It is an assertion that stops
    // the test, since nothing below means much without an open database.
    ASSERT_NO_THROW(local.db());
    EXPECT_EQ(local.db().userVersion(), kLocalDbVersion);
    EXPECT_EQ(schemaOf(local.db()), golden);

    auto settings = local.loadSettings();
    EXPECT_EQ(settings.accessToken, "tok");
    EXPECT_EQ(settings.cdpIntervalMinutes, 30);

    auto sets = local.getBackupSets();
    ASSERT_EQ(sets.size(), 1u);
    const BackupSet& set = sets.front();
    EXPECT_EQ(set.name(), "Documents");
    EXPECT_EQ(set.includePaths(), std::vector<std::string>{"C:\\Users\\a\\Documents"});
    EXPECT_EQ(set.lastRun()->toIsoString(), "2025-06-01T02:00:00.000");
    // The fixture never sets these four columns, so the values come from the column defaults,
    // whether the column was there when the row was inserted or a step added it afterwards.
    EXPECT_EQ(set.backupType(), "file");
    EXPECT_TRUE(set.vssEnabled());
    EXPECT_TRUE(set.emailNotification());
    EXPECT_TRUE(set.remoteDirty());
    // A version 1 row has no destination, so step 2 gives it the column default 'cloud'. Later
    // fixtures store 'local_pc' themselves.
    EXPECT_EQ(set.destination(), c.version >= 2 ? BackupDestination::localPc : BackupDestination::cloud);
    // Without a stored list the model still reports one destination; from version 11 on it reports
    // the two stored entries.
    EXPECT_EQ(set.destinations().size(), c.version >= 11 ? 2u : 1u);
    EXPECT_EQ(set.typeMetadata().has_value(), c.version >= 7);
    EXPECT_EQ(set.bandwidthLimitKbps(), c.version >= 17 ? std::optional<std::int64_t>(800) : std::nullopt);
    if (c.version >= 11) {
      EXPECT_EQ((*set.destinations()[1].cloudConfig())["secret_key"], kPlainSecret);
    }

    auto jobs = local.getBackupJobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.front().filesTotal(), 12);
    EXPECT_EQ(local.pendingCommands().size(), c.version >= 3 ? 1u : 0u);
    // From version 4 on the fixture already holds this claim, so a second one is refused. For
    // older files step 4 creates the table empty and the claim succeeds.
    EXPECT_EQ(local.tryAcquireScheduleLock("set-1", "gui-1", "daily-2025-06-01"), c.version < 4);
    EXPECT_EQ(local.countEncryptionAuditEvents(), c.version >= 13 ? 1 : 0);
    EXPECT_EQ(local.getDekRotationSchedule().days, c.version >= 15 ? 90 : 0);

    // The plain secret of an older version is protected at the next write.
    local.saveBackupSet(set);
    // Reading the column as a string also proves that the save filled it for files older than
    // version 11, where the upgrade had left it NULL.
    auto raw = local.db().query("SELECT destinations FROM backup_sets");
    EXPECT_EQ(raw.front()["destinations"].get<std::string>().find(kPlainSecret), std::string::npos);
    if (c.version >= 11) {
      // The secret is gone from the raw text but must still come back unchanged through the model.
      EXPECT_EQ((*local.getBackupSets().front().destinations()[1].cloudConfig())["secret_key"], kPlainSecret);
    }
  }
}

}  // namespace
}  // namespace corvane
