/*
 * Holds the SQL for the local database along two routes that must end in the same schema: creating
 * a new file in one go, and raising an older file step by step. Table and index statements are
 * shared constants, so a table introduced by a step has one definition for both routes;
 * backup_sets alone has a separate first form that later steps extend by adding columns. The
 * upgrade runs the steps in ascending order, passes over objects that are already there and stops
 * at any other database failure.
 */
#include "services/database/local_db_schema.h"

#include <algorithm>
#include <iostream>

#include "common/visible_text.h"

namespace corvane {

namespace {

// The value may not be NULL but may be empty, so an empty setting stays distinct from one that was
// never saved.
const char* const kSettings = "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

// The complete form, used only for new files. It must equal the version 1 table plus every column
// the steps add, with the same type, NOT NULL and default. A column added here needs a new step
// too, or existing files will never get it.
const char* const kBackupSets = R"(CREATE TABLE backup_sets (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  include_paths TEXT NOT NULL DEFAULT '[]',
  exclude_patterns TEXT NOT NULL DEFAULT '[]',
  enabled INTEGER NOT NULL DEFAULT 1,
  schedule_type TEXT NOT NULL DEFAULT 'daily',
  schedule_time TEXT,
  schedule_day_of_week INTEGER,
  last_run TEXT,
  last_run_status TEXT,
  file_count INTEGER NOT NULL DEFAULT 0,
  total_size_bytes INTEGER NOT NULL DEFAULT 0,
  destination_id TEXT NOT NULL DEFAULT 'cloud',
  destination_path TEXT,
  destinations TEXT,
  cdp_enabled INTEGER NOT NULL DEFAULT 0,
  vss_enabled INTEGER NOT NULL DEFAULT 1,
  schedule_day_of_month INTEGER,
  schedule_date TEXT,
  backup_type TEXT NOT NULL DEFAULT 'file',
  type_metadata TEXT,
  email_notification INTEGER NOT NULL DEFAULT 1,
  email_only_on_failure INTEGER NOT NULL DEFAULT 0,
  paused_until TEXT,
  last_run_log_path TEXT,
  owning_device_id TEXT,
  is_remote_mirror INTEGER NOT NULL DEFAULT 0,
  last_synced_at TEXT,
  remote_dirty INTEGER NOT NULL DEFAULT 1,
  bandwidth_limit_kbps INTEGER,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
))";

// The table as it stood before any step. It stays frozen: a later column placed here would make
// the step that adds it fail with a duplicate column on files built from this statement.
const char* const kBackupSetsV1 = R"(CREATE TABLE backup_sets (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  include_paths TEXT NOT NULL DEFAULT '[]',
  exclude_patterns TEXT NOT NULL DEFAULT '[]',
  enabled INTEGER NOT NULL DEFAULT 1,
  schedule_type TEXT NOT NULL DEFAULT 'daily',
  schedule_time TEXT,
  schedule_day_of_week INTEGER,
  last_run TEXT,
  last_run_status TEXT,
  file_count INTEGER NOT NULL DEFAULT 0,
  total_size_bytes INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
))";

// The set's name is copied into each job and there is no foreign key, so the schema lets job rows
// outlive the set they came from.
const char* const kBackupJobs = R"(CREATE TABLE backup_jobs (
  id TEXT PRIMARY KEY,
  backup_set_id TEXT NOT NULL,
  backup_set_name TEXT NOT NULL,
  job_type TEXT NOT NULL,
  status TEXT NOT NULL,
  started_at TEXT NOT NULL,
  completed_at TEXT,
  files_processed INTEGER NOT NULL DEFAULT 0,
  files_total INTEGER NOT NULL DEFAULT 0,
  bytes_processed INTEGER NOT NULL DEFAULT 0,
  bytes_uploaded INTEGER NOT NULL DEFAULT 0,
  chunks_total INTEGER NOT NULL DEFAULT 0,
  chunks_new INTEGER NOT NULL DEFAULT 0,
  chunks_deduped INTEGER NOT NULL DEFAULT 0,
  dedup_savings_percent REAL NOT NULL DEFAULT 0,
  progress_percent REAL NOT NULL DEFAULT 0,
  error_message TEXT,
  duration_seconds INTEGER NOT NULL DEFAULT 0
))";

const char* const kBlockMaps = R"(CREATE TABLE block_maps (
  file_path TEXT PRIMARY KEY,
  chunk_hashes TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  modified_at TEXT NOT NULL
))";

// LocalDb picks up rows whose status is 'pending' and fills result and processed_at when a command
// is marked. The created_at default is UTC in SQLite's "YYYY-MM-DD HH:MM:SS" form, whereas LocalDb
// writes processed_at as local ISO text, so the two columns should not be compared as text.
const char* const kServiceCommands = R"(CREATE TABLE service_commands (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  command TEXT NOT NULL,
  payload TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  result TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  processed_at TEXT
))";
// Status comes first and created_at second, which suits the query for pending commands: it filters
// on the one and sorts by the other.
const char* const kServiceCommandsIndex =
    "CREATE INDEX idx_service_commands_status ON service_commands(status, created_at)";

// The UNIQUE pair is what makes a claim exclusive: the row's existence is the lock, and a second
// insert for the same set and key fails with a constraint error that tryAcquireScheduleLock turns
// into false. Without it, every process would win the slot.
const char* const kSchedulerLocks = R"(CREATE TABLE scheduler_locks (
  backup_set_id TEXT NOT NULL,
  schedule_key TEXT NOT NULL,
  locked_by TEXT NOT NULL,
  locked_at TEXT NOT NULL,
  UNIQUE (backup_set_id, schedule_key)
))";

// One row per manifest within a rotation, so the same manifest can appear again under another
// rotation_id.
const char* const kDekRotationProgress = R"(CREATE TABLE dek_rotation_progress (
  rotation_id TEXT NOT NULL,
  set_id TEXT NOT NULL,
  destination TEXT NOT NULL,
  manifest_storage_key TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (rotation_id, manifest_storage_key)
))";
const char* const kDekRotationIndex =
    "CREATE INDEX idx_dek_rotation_status ON dek_rotation_progress(rotation_id, status)";

const char* const kAuditLog = R"(CREATE TABLE encryption_audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL,
  event_type TEXT NOT NULL,
  outcome TEXT NOT NULL,
  detail TEXT,
  metadata_json TEXT
))";
const char* const kAuditIndex =
    "CREATE INDEX idx_encryption_audit_timestamp ON encryption_audit_log(timestamp DESC)";

const char* const kUpdateSkip = "CREATE TABLE update_skip (version TEXT PRIMARY KEY, skipped_at TEXT NOT NULL)";
// The CHECK on the primary key limits the table to a single row, with id 1.
const char* const kUpdateSnooze =
    "CREATE TABLE update_snooze (id INTEGER PRIMARY KEY CHECK (id = 1), snoozed_until TEXT NOT NULL)";

// Also a single-row table. Both numbers default to 0, so a row inserted with only its id is
// disabled with an interval of 0 days.
const char* const kDekRotationSchedule = R"(CREATE TABLE dek_rotation_schedule (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  dek_rotation_schedule_enabled INTEGER NOT NULL DEFAULT 0,
  dek_rotation_schedule_days INTEGER NOT NULL DEFAULT 0,
  dek_rotation_last_completed_at TEXT,
  dek_rotation_next_due_at TEXT
))";

// Nothing here makes job_id unique. One report per job holds because enqueuePendingBackupReport
// deletes the old row and inserts the new one in one transaction.
const char* const kPendingReports = R"(CREATE TABLE pending_backup_reports (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL,
  backup_set_id TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  last_retry_at TEXT,
  retry_count INTEGER NOT NULL DEFAULT 0,
  last_error TEXT
))";
// Lets the delete by job_id that precedes each queued report find its rows without a full scan.
const char* const kPendingReportsIndex =
    "CREATE INDEX idx_pending_backup_reports_job ON pending_backup_reports(job_id)";

// SQLite accepts a NOT NULL column added this way only if it has a non-NULL default, which
// existing rows then take.
std::string addColumn(const char* definition) { return std::string("ALTER TABLE backup_sets ADD COLUMN ") + definition; }

// A step is found by its position, so new ones go at the end; inserting or removing one would
// renumber all that follow. The last index is 18, and kLocalDbVersion must not exceed it, because
// localDbUpgradeStep checks its argument against that constant and not against the size of this
// list.
const std::vector<std::vector<std::string>>& steps() {
  // Index N holds step N; 0 and 1 are unused.
  static const std::vector<std::vector<std::string>> s = {
      {},
      {},
      {addColumn("destination_id TEXT NOT NULL DEFAULT 'cloud'"), addColumn("destination_path TEXT"),
       addColumn("cdp_enabled INTEGER NOT NULL DEFAULT 0"), addColumn("vss_enabled INTEGER NOT NULL DEFAULT 1")},
      {kServiceCommands, kServiceCommandsIndex},
      {kSchedulerLocks},
      {addColumn("schedule_day_of_month INTEGER")},
      {addColumn("schedule_date TEXT")},
      {addColumn("backup_type TEXT NOT NULL DEFAULT 'file'"), addColumn("type_metadata TEXT")},
      {addColumn("email_notification INTEGER NOT NULL DEFAULT 1"),
       addColumn("email_only_on_failure INTEGER NOT NULL DEFAULT 0")},
      {addColumn("paused_until TEXT")},
      {addColumn("last_run_log_path TEXT")},
      {addColumn("destinations TEXT")},
      {kDekRotationProgress, kDekRotationIndex},
      {kAuditLog, kAuditIndex},
      {kUpdateSkip, kUpdateSnooze},
      {kDekRotationSchedule},
      {addColumn("owning_device_id TEXT"), addColumn("is_remote_mirror INTEGER NOT NULL DEFAULT 0"),
       addColumn("last_synced_at TEXT"), addColumn("remote_dirty INTEGER NOT NULL DEFAULT 1")},
      {addColumn("bandwidth_limit_kbps INTEGER")},
      {kPendingReports, kPendingReportsIndex},
  };
  return s;
}

// What SQLite says when a step's object is already there: the only failure
// an upgrade may pass over.
bool isAlreadyThere(const DatabaseError& e) {
  // Matches on SQLite's message text: a repeated ADD COLUMN begins with "duplicate column name:",
  // and a repeated CREATE reads like "table update_skip already exists".
  const std::string& m = e.sqliteMessage();
  return m.rfind("duplicate column name:", 0) == 0 || m.find(" already exists") != std::string::npos;
}

}  // namespace

const std::vector<std::string>& localDbUpgradeStep(int n) {
  // Valid steps run from 2 to the current version. There is no step 1, since version 1 is the
  // starting schema.
  if (n < 2 || n > kLocalDbVersion) throw InvalidArgumentError("n", "no such upgrade step", std::to_string(n));
  return steps()[static_cast<std::size_t>(n)];
}

const std::vector<std::string>& localDbVersion1Schema() {
  static const std::vector<std::string> v1 = {kSettings, kBackupSetsV1, kBackupJobs, kBlockMaps};
  return v1;
}

// Builds the current schema directly without replaying the steps, whatever version is passed in. A
// new table or index must be listed here as well as in a step.
void createLocalDbSchema(Database& db, int /*version*/) {
  // Order matters: each index comes after the table it is built on.
  static const char* const kCreation[] = {
      kSettings,       kBackupSets,  kBackupJobs,       kBlockMaps,           kServiceCommands, kServiceCommandsIndex,
      kSchedulerLocks, kDekRotationProgress, kDekRotationIndex, kAuditLog,     kAuditIndex,      kUpdateSkip,
      kUpdateSnooze,   kDekRotationSchedule, kPendingReports,   kPendingReportsIndex};
  for (const char* sql : kCreation) db.execute(sql);
}

// Runs the steps after oldVersion up to newVersion. A file at version 10 going to 18 runs steps 11
// to 18, and equal versions run nothing.
void upgradeLocalDbSchema(Database& db, int oldVersion, int newVersion) {
  int last = std::min(newVersion, kLocalDbVersion);
  for (int n = oldVersion + 1; n <= last; ++n) {
    // An oldVersion of 0 makes the loop start at 1, which has no step and would make
    // localDbUpgradeStep throw.
    if (n < 2) continue;
    for (const auto& sql : localDbUpgradeStep(n)) {
      try {
        db.execute(sql);
      } catch (const DatabaseError& e) {
        // Skips only this statement, not the whole step. If update_skip already exists but
        // update_snooze does not, step 14 still creates the second table.
        if (isAlreadyThere(e)) continue;
        std::cerr << "LocalDb: upgrade step " << n << " failed: " << oneLineText(e.what()) << std::endl;
        // Leaves the function at once, so no later step runs on a file that lacks this one. The
        // error names the file, the starting version and the failed step.
        throw StateError("LocalDb: upgrading " + db.path() + " from version " + std::to_string(oldVersion) +
                         " failed in step " + std::to_string(n) + ": " + e.message());
      }
    }
  }
}

}  // namespace corvane

