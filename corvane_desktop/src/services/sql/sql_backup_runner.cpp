/*
 * Backs up a set's SQL Server databases with statements sent through sqlcmd, splits each backup
 * file into chunks, and stores them with a manifest on one or more destinations. SqlBackupRunner
 * checks its arguments and makes one SqlBackupRun per call, whose run() wraps steps(): settle
 * type, key, login and host, open the destinations, take the databases one after another, then
 * finish the destinations. A destination that fails to open stays out of active_, and a database
 * whose backup fails becomes a failed report, so the others go on. One backup file serves all
 * active destinations, so its kind has to suit the chain stored on each of them.
 */
#include "services/sql/sql_backup_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "common/errors.h"
#include "common/time_format.h"
#include "pipeline/streaming_pipeline_worker.h"
#include "runtime/run_log.h"
#include "services/catalog/pack_key_tag.h"
#include "services/housekeeping/backup_run_start.h"
#include "services/keys/credential_vault.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/secret_bytes.h"
#include "services/sql/sql_backup_chain.h"
#include "services/sql/sql_chain_plan.h"
#include "services/sql/sql_destination_store.h"
#include "services/sql/sql_detection_service.h"
#include "services/sql/sql_failure_reason.h"
#include "services/sql/sql_manifest.h"
#include "services/sql/sql_names.h"
#include "services/sql/sql_staging_folder.h"
#include "services/sql/sql_statements.h"
#include "services/sql/sqlcmd_client.h"

namespace corvane {

// Databases are counted where files would be. The index starts at 0, so while the third of five
// databases is worked on this shows 2 of 5 processed.
RunnerProgress SqlBackupProgress::toRunnerProgress() const {
  return RunnerProgress{.phase = phase,
                        .filesProcessed = databaseIndex,
                        .totalFiles = databaseCount,
                        .bytesProcessed = bytesDone,
                        .totalBytes = totalBytes,
                        .bytesUploaded = bytesUploaded,
                        .elapsedMs = elapsedMs,
                        .speed = transferRateBps,
                        .etaMs = estimatedRemainingMs,
                        .currentFile = currentDatabase};
}

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// "<database>: <reason>" of every failed database, joined by "; ", or
// nothing when none failed.
std::optional<std::string> failedDatabasesText(const std::vector<FileReport>& reports) {
  // Stays empty until the first failed report, so callers test the optional itself for success.
  // Beta failed with "offline" and Gamma failed without a reason give "Beta: offline; Gamma:
  // failed (see the run log)".
  std::optional<std::string> text;
  for (const FileReport& r : reports) {
    if (r.status != FileStatus::failed) continue;
    text = (text ? *text + "; " : std::string()) + r.path + ": " + r.error.value_or("failed (see the run log)");
  }
  return text;
}

// State of one run, good for a single call of run(), which closes the log at its end. Several
// members are references to the constructor's arguments, so the object must not outlive them;
// runAll keeps it on its stack, inside the life of the runner that owns them.
class SqlBackupRun {
 public:
  // The initialisers rely on the order the members are declared in: processes_ must exist before
  // sqlcmd_ is built from it, and startWall_ before runStartMs_ is derived from it. A concurrency
  // of 0 or less becomes 1.
  SqlBackupRun(const BackupSet& set, const std::string& userId, const std::vector<SqlBackupDestination>& destinations,
               int streamConcurrency, const SqlBackupRunnerOptions& options,
               const SqlBackupRunner::ProgressCallback& onProgress, std::optional<CancellationToken> cancelToken)
      : set_(set),
        userId_(userId),
        destinationConfigs_(destinations),
        streamConcurrency_(std::max(1, streamConcurrency)),
        options_(options),
        onProgress_(onProgress),
        cancelToken_(std::move(cancelToken)),
        keys_(options.keys ? *options.keys : EncryptionKeyService::instance()),
        vault_(options.vault ? *options.vault : CredentialVault::instance()),
        processes_(options.processes ? options.processes : std::make_shared<RealProcessRunner>(options.hostFs)),
        sqlcmd_(*processes_, options.hostFs),
        startWall_(std::chrono::system_clock::now()),
        start_(std::chrono::steady_clock::now()),
        runStartMs_(epochMillis(startWall_)),
        log_(RunLogger::open(set.id())) {}

  std::vector<SqlDestinationOutcome> run();

 private:
  std::vector<SqlDestinationOutcome> steps();
  // The defaults fit a run that stored nothing: no files, no uploaded bytes, an empty manifest
  // key. The completion time is the moment of this call, so call it when the destination's work is
  // over.
  RunnerResult result(bool success, std::vector<FileReport> reports, std::optional<std::string> message,
                      std::int64_t files = 0, std::int64_t uploaded = 0, std::string manifestKey = "") {
    return RunnerResult{.success = success,
                        .filesProcessed = files,
                        .bytesUploaded = uploaded,
                        .manifestKey = std::move(manifestKey),
                        .startedAt = IsoTime::local(startWall_),
                        .completedAt = IsoTime::localNow(),
                        .files = std::move(reports),
                        .errorMessage = std::move(message),
                        .logPath = log_.path()};
  }
  // For a refusal that comes before a destination is opened: the list still holds one outcome per
  // configured destination, in their order.
  std::vector<SqlDestinationOutcome> sameForAll(const RunnerResult& r) {
    std::vector<SqlDestinationOutcome> out(destinationConfigs_.size());
    for (auto& o : out) o.result = r;
    return out;
  }
  // Stamps the elapsed time itself, so callers leave it out. The mutex is held while the callback
  // runs, so reports do not overlap, and a slow callback holds up whoever reports next.
  void progress(SqlBackupProgress p) {
    p.elapsedMs = millisecondsSince(start_);
    if (onProgress_) {
      std::lock_guard<std::mutex> guard(progressMu_);
      onProgress_(p);
    }
  }
  bool cancelled() const { return cancelToken_ && cancelToken_->isCancelled(); }
  // Counts the destinations in active_, so one that was refused or failed while being opened adds
  // nothing. steps() still calls this after closing the stores, so they must exist until it
  // returns.
  std::int64_t uploadedSum() const {
    std::int64_t sum = 0;
    for (const auto& d : active_) sum += d->uploadedBytes();
    return sum;
  }
  // A failed database's report carries the reason the user reads.
  FileReport failedReport(const std::string& name, const std::string& reason) const {
    return FileReport{name, 0, IsoTime::localNow(), std::nullopt, FileStatus::failed, reason};
  }
  // Each active destination keeps its own reports, from which its result and manifest are made, so
  // the failure has to be entered on all of them.
  void failDatabase(const std::string& name, const std::string& reason) {
    for (auto* d : active_) d->databaseFailed(failedReport(name, reason));
  }

  std::vector<std::string> enumerateUserDatabases();
  std::optional<std::string> readRecoveryModel(const std::string& name);
  void dump(const std::string& kind, const std::string& name, const fs::path& path);
  std::optional<MsdbRecord> readMsdbRecord(const fs::path& path);
  void processDatabase(std::size_t index, std::size_t count, const std::string& name, SqlStagingFolder& staging);
  StreamingBackupResult streamBak(const fs::path& path, std::int64_t size, std::size_t index, std::size_t count,
                                  const std::string& name);

  const BackupSet& set_;
  const std::string& userId_;
  const std::vector<SqlBackupDestination>& destinationConfigs_;
  int streamConcurrency_;
  const SqlBackupRunnerOptions& options_;
  const SqlBackupRunner::ProgressCallback& onProgress_;
  std::optional<CancellationToken> cancelToken_;
  EncryptionKeyService& keys_;
  CredentialVault& vault_;
  std::shared_ptr<ProcessRunner> processes_;
  SqlcmdClient sqlcmd_;
  std::chrono::system_clock::time_point startWall_;
  std::chrono::steady_clock::time_point start_;
  std::int64_t runStartMs_;
  RunLogger log_;
  std::mutex progressMu_;

  SqlSetup setup_;
  // Set by steps() before the first statement is sent; the methods that talk to the server
  // dereference it without a check.
  std::optional<SqlAuth> auth_;
  std::optional<SecretBytes> dataKey_;
  std::optional<Bytes> wrappedDataKey_;  // how the key files name dataKey_
  // One store per configured destination at the same index, including those that drop out. Held by
  // pointer, so the raw pointers in active_ stay valid while this vector grows.
  std::vector<std::unique_ptr<SqlDestinationStore>> stores_;
  std::vector<SqlDestinationStore*> active_;
  // Set at the first refusal and kept for the rest of the run, so later databases go straight to
  // the statement without COMPRESSION.
  bool compressionRefused_ = false;
  // Total size of the backup files stored so far, whether or not their chunks were new. A database
  // that fails adds nothing.
  std::int64_t bytesDone_ = 0;
  // Why a database got a new base instead of the backup asked for, in words
  // the run's result carries to the user.
  std::vector<std::string> notes_;
};

// A cancelled run returns a normal list with one unsuccessful result per destination. Another
// exception is held back until the stores and the log are closed, and is then thrown on to the
// caller.
std::vector<SqlDestinationOutcome> SqlBackupRun::run() {
  std::vector<SqlDestinationOutcome> out;
  std::exception_ptr failure;
  try {
    out = steps();
  } catch (const BackupCancelledException&) {
    log_.info("run cancelled by user");
    out.resize(destinationConfigs_.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      // A cancel while destinations are being opened can come before the later ones have a store;
      // those get no reports and zero bytes.
      SqlDestinationStore* d = i < stores_.size() ? stores_[i].get() : nullptr;
      out[i].result = result(false, d ? d->reports() : std::vector<FileReport>{}, std::string("cancelled by user"), 0,
                             d ? d->uploadedBytes() : 0);
    }
  } catch (const std::exception& e) {
    log_.error(std::string("run aborted: ") + e.what());
    failure = std::current_exception();
  }
  // steps() has closed some of these already, so close() must accept a second call. The log is
  // closed after them because the stores were given it to write to.
  for (auto& store : stores_) store->close();
  stores_.clear();
  log_.close();
  if (failure) std::rethrow_exception(failure);
  return out;
}

// The order matters. What can refuse the whole run is settled before a destination is opened, and
// the destinations come before the databases because the history read from them decides which kind
// of backup a database gets.
std::vector<SqlDestinationOutcome> SqlBackupRun::steps() {
  const std::string host = options_.hostName ? options_.hostName() : localComputerName();
  setup_ = readSqlSetup(set_, host);
  // A lambda called on the spot builds the fields, so credential_id can be left out when the set
  // has none while the others keep their order.
  log_.phase("start", [&] {
    PhaseFields f{{"set_name", set_.name()},
                  {"destination", set_.destinationId()},
                  {"destinations", static_cast<std::int64_t>(destinationConfigs_.size())},
                  {"instance", setup_.instanceName},
                  {"connection_target", setup_.connectionTarget},
                  {"auth_mode", setup_.authMode}};
    if (setup_.credentialId) f.push_back({"credential_id", *setup_.credentialId});
    f.push_back({"sql_backup_type", setup_.backupType});
    f.push_back({"all_user_databases", setup_.allUserDatabases});
    f.push_back({"explicit_db_count", static_cast<std::int64_t>(setup_.databases.size())});
    return f;
  }());

  // A type the run does not know is refused rather than run as a full: a
  // set asking for "diff" must not believe it holds differentials.
  if (!isSqlBackupType(setup_.backupType)) {
    throw StateError("Unsupported sql_backup_type \"" + setup_.backupType +
                     "\" — expected \"full\", \"differential\" or \"log\". Update the backup set in the wizard.");
  }

  BackupRunKey runKey = takeBackupRunKey(keys_, log_);
  // A key refusal becomes a plain result for all destinations, unlike the unknown type above,
  // which is thrown.
  if (runKey.refusal) return sameForAll(result(false, {}, std::move(runKey.refusal)));
  dataKey_ = std::move(runKey.dataKey);
  wrappedDataKey_ = std::move(runKey.wrappedDataKey);
  const std::optional<KdfParams> kdfParams = std::move(runKey.kdfParams);

  if (setup_.authMode == "windows") {
    auth_ = SqlAuth::windows();
  } else if (setup_.authMode == "sql") {
    if (!setup_.credentialId) {
      throw StateError(
          "SQL Server backup set has auth_mode=\"sql\" but no credential_id in typeMetadata. Re-create the set in "
          "the wizard.");
    }
    std::optional<SqlCredential> login = vault_.readCredential(*setup_.credentialId);
    if (!login) {
      throw StateError("SQL credential not found in vault for " + *setup_.credentialId +
                       "; re-enter the password in the wizard.");
    }
    log_.info("sql_auth resolved credential_id=" + *setup_.credentialId + " username=" + login->username);
    auth_ = SqlAuth::sqlLogin(login->username, login->password);
    // Wiped after sqlLogin has been given the password; done earlier, the login would be made from
    // zeros.
    secureZero(login->password.data(), login->password.size());
  } else {
    throw StateError("Unsupported SQL auth_mode \"" + setup_.authMode +
                     "\" — expected \"windows\" or \"sql\". Update the backup set in the wizard.");
  }

  // The steps below look for the backup file, measure it and read it with this machine's file
  // calls, which needs the server to write to the same machine.
  if (!targetIsThisComputer(setup_.connectionTarget, host)) {
    throw StateError("SQL Server backups run on the SQL Server's own machine: connection target \"" +
                     setup_.connectionTarget + "\" is not this computer (" + host +
                     "), and the backup file would be written to that server's disk. Run the backup on that server.");
  }

  // Each destination: what it holds, its lock, catalog and pack writer. A
  // destination that refuses or fails here gets its own outcome; the others go on.
  std::vector<SqlDestinationOutcome> outcomes(destinationConfigs_.size());
  // Warnings by destination index, kept until the manifest is written and shown in the result if
  // no database failed.
  std::vector<std::optional<std::string>> earlierKey(destinationConfigs_.size());
  std::unique_ptr<AesGcmEncryptor> readEncryptor = dataKey_ ? createAesGcmEncryptor(dataKey_->span()) : nullptr;
  const Bytes keyCopy = dataKey_ ? dataKey_->copy() : Bytes();
  const PackKeyTag tag = PackKeyTag::forRun(dataKey_ ? &keyCopy : nullptr);
  for (std::size_t i = 0; i < destinationConfigs_.size(); ++i) {
    stores_.push_back(std::make_unique<SqlDestinationStore>(destinationConfigs_[i], userId_, set_.id(), runStartMs_,
                                                             i, log_));
    SqlDestinationStore& d = *stores_.back();
    try {
      // A new copy for each destination, so nothing done to it for one carries over to the next.
      PackWriterIsolateOptions packOptions = options_.packWriter;
      d.open(tag, packOptions, options_.storeLock, cancelToken_, [this](const std::string& message) {
        progress(SqlBackupProgress{.phase = "waiting", .currentDatabase = message});
      });
      // Asked again for each destination after open(), which can report that it is waiting, so
      // time may have passed since the key was taken. A failure here, other than a cancel, costs
      // this destination alone.
      requireRunKeyInUse(keys_, wrappedDataKey_, log_);
      // Read with the catalog loaded, so each stored backup with a chunk
      // recorded damaged (or gone) is known as such.
      if (std::optional<std::string> refusal = d.readHistory(readEncryptor.get(), dataKey_.has_value())) {
        // A refusal is stored as a result, while an exception is stored as an error by the handler
        // below. Either way the store does not enter active_.
        outcomes[i].result = result(false, {}, refusal);
        d.close();
        continue;
      }
      // Its earlier backups cannot be read under the key held: this run
      // starts again from full backups there, and says why.
      if (dataKey_) earlierKey[i] = earlierKeyWarning(d.newestKeyNames(), keys_, set_.name(), d.backend(), log_);
      active_.push_back(&d);
    } catch (const BackupCancelledException&) {
      // A cancel applies to the whole run, so it leaves the loop instead of being booked as this
      // destination's failure.
      throw;
    } catch (const std::exception& e) {
      log_.error("run aborted on " + d.label() + ": " + e.what());
      // Kept as an exception pointer so that SqlBackupRunner::run can later throw the original
      // with its type.
      outcomes[i].error = std::current_exception();
      outcomes[i].errorText = e.what();
      d.close();
    }
  }
  // With nowhere to store a backup, no staging folder is made and no statement is sent to the
  // server.
  if (active_.empty()) return outcomes;

  SqlStagingFolder staging =
      SqlStagingFolder::create(options_.stagingRoot.empty() ? SqlStagingFolder::defaultRoot() : options_.stagingRoot,
                               log_);

  // An explicit list is used as it stands, without asking the server whether the names exist. A
  // wrong name shows up later as that database's own failure.
  std::vector<std::string> databases = setup_.allUserDatabases ? enumerateUserDatabases() : setup_.databases;
  if (databases.empty()) log_.info("no databases to back up — exiting cleanly");
  for (std::size_t i = 0; i < databases.size(); ++i) {
    // This test falls between databases; within one, the stream is handed the same token.
    if (cancelled()) throw BackupCancelledException("Backup cancelled by user");
    processDatabase(i, databases.size(), databases[i], staging);
  }

  // Every destination still in the run stores its pack and manifest; one
  // that fails does not take the others down.
  const std::optional<Bytes> wrapped = dataKey_ ? keys_.masterKeyEnvelope() : std::nullopt;
  // Goes over stores_ and not active_ so that i still indexes outcomes and earlierKey. With three
  // destinations and the middle one refused, the last is at 2 here but at 1 in active_.
  for (std::size_t i = 0; i < stores_.size(); ++i) {
    SqlDestinationStore* d = stores_[i].get();
    if (std::find(active_.begin(), active_.end(), d) == active_.end()) continue;
    // A run in which every database failed leaves no restore point: it
    // would list "0 databases" and restore nothing.
    if (!databases.empty() && d->databasesStored() == 0) {
      log_.info("no database stored on " + d->label() + " — no restore point written");
      outcomes[i].result = result(false, d->reports(), failedDatabasesText(d->reports()),
                                  static_cast<std::int64_t>(databases.size()), 0);
      d->close();
      continue;
    }
    try {
      SqlManifestHeader header{.backupSetId = set_.id(),
                               .backupSetName = set_.name(),
                               .userId = userId_,
                               .startedAt = localIsoString(startWall_),
                               .completedAt = localIsoString(std::chrono::system_clock::now()),
                               .destinationId = set_.destinationId(),
                               .instanceName = setup_.instanceName,
                               .connectionTarget = setup_.connectionTarget,
                               .authMode = setup_.authMode,
                               .run = runCompletenessOf(d->reports())};
      // Comes before the result is built because it can throw: a result with a manifest key exists
      // only once the destination is finished, otherwise the error is recorded.
      const std::string key = d->finish(header, dataKey_, kdfParams, wrapped, tag);
      const std::optional<std::string> failures = failedDatabasesText(d->reports());
      std::optional<std::string> message = failures;
      // The message holds either the failures alone or, when there are none, the earlier-key
      // warning followed by the notes. No warning and two notes give "A: ...; B: ...".
      if (!failures) message = earlierKey[i];
      for (const std::string& note : notes_) {
        if (!failures) message = (message ? *message + "; " : std::string()) + note;
      }
      outcomes[i].result = result(!failures, d->reports(), message, static_cast<std::int64_t>(databases.size()),
                                  d->uploadedBytes(), key);
      outcomes[i].result->warning = !failures && earlierKey[i].has_value();
    } catch (const std::exception& e) {
      log_.error("run aborted on " + d->label() + ": " + e.what());
      outcomes[i].error = std::current_exception();
      outcomes[i].errorText = e.what();
    }
    d->close();
  }
  log_.phase("done", {{"databases_processed", static_cast<std::int64_t>(databases.size())},
                      {"bytes_uploaded", uploadedSum()}});
  progress(SqlBackupProgress{.phase = "complete",
                             .databaseIndex = static_cast<std::int64_t>(databases.size()),
                             .databaseCount = static_cast<std::int64_t>(databases.size()),
                             .bytesDone = bytesDone_,
                             .totalBytes = bytesDone_,
                             .bytesUploaded = uploadedSum()});
  return outcomes;
}

// An error here ends the run, as there is no list to work through. The message is rebuilt to name
// the instance along with the server's reason.
std::vector<std::string> SqlBackupRun::enumerateUserDatabases() {
  std::vector<std::string> names;
  try {
    names = listUserDatabases(sqlcmd_, *auth_, setup_.connectionTarget, log_);
  } catch (const StateError& e) {
    throw StateError("Could not list the databases of SQL Server instance \"" + setup_.connectionTarget +
                     "\": " + sqlServerReason(e.what()));
  }
  log_.info("enumerated_databases count=" + std::to_string(names.size()));
  return names;
}

// Returns the first output row that is exactly one of the three model names in any letter case, so
// other rows are passed over. A failed query is logged and gives nothing, like a query without a
// match.
std::optional<std::string> SqlBackupRun::readRecoveryModel(const std::string& name) {
  try {
    const std::string out = sqlcmd_.run(*auth_, setup_.connectionTarget, log_, recoveryModelQuery(name));
    for (std::string row : sqlcmdRows(out)) {
      for (char& c : row) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (row == "FULL" || row == "BULK_LOGGED" || row == "SIMPLE") return row;
    }
  } catch (const std::exception& e) {
    log_.error("recovery_model_query_failed db=" + name + ": " + e.what());
  }
  return std::nullopt;
}

// Takes one backup to the path, with COMPRESSION until the server has refused it once. Other
// errors go to the caller, which decides whether a full can replace the backup.
void SqlBackupRun::dump(const std::string& kind, const std::string& name, const fs::path& path) {
  if (!compressionRefused_) {
    try {
      sqlcmd_.run(*auth_, setup_.connectionTarget, log_, backupStatement(kind, name, path.string(), true));
      return;
    } catch (const StateError& e) {
      // Express refuses COMPRESSION (Msg 1844): the same backup without it.
      if (std::string(e.what()).find("Msg 1844,") == std::string::npos) throw;
      log_.info("compression_refused db=" + name + " (this edition does not support it); retrying without COMPRESSION");
      compressionRefused_ = true;
      // Clears what the refused attempt may have left, so the retry begins without it. With the
      // error_code form a failed removal does not throw.
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
  sqlcmd_.run(*auth_, setup_.connectionTarget, log_, backupStatement(kind, name, path.string(), false));
}

// A missing row, an unreadable row and a failed query are logged and give nothing, without
// throwing. A full is then stored without LSNs, while a log or differential is replaced by a full
// in processDatabase.
std::optional<MsdbRecord> SqlBackupRun::readMsdbRecord(const fs::path& path) {
  try {
    const std::string out = sqlcmd_.run(*auth_, setup_.connectionTarget, log_, backupHistoryQuery(path.string()));
    const std::vector<std::string> rows = sqlcmdRows(out);
    if (rows.empty()) {
      log_.info("msdb_no_history path=" + path.string());
      return std::nullopt;
    }
    // A device written more than once lists every set: the newest is last.
    std::optional<MsdbRecord> record = parseBackupHistoryRow(rows.back());
    // Thrown to reach the handler just below, which logs it and returns nothing.
    if (!record) throw StateError("unexpected msdb row: " + rows.back());
    return record;
  } catch (const std::exception& e) {
    log_.error("msdb_history_query_failed path=" + path.string() + ": " + e.what());
    return std::nullopt;
  }
}

// Takes, checks, stores and cleans up one database. The kind asked for can give way to another at
// three points: a destination has no stored full, the server has no base for it, or the result
// does not fit a stored chain. Each adds a note for the user.
void SqlBackupRun::processDatabase(std::size_t index, std::size_t count, const std::string& name,
                                   SqlStagingFolder& staging) {
  // Tested before the name goes into a statement or a file path.
  if (std::optional<std::string> reason = unsafeDatabaseNameReason(name)) {
    log_.error("unsafe database name \"" + name + "\" " + *reason + " — skipping for safety");
    failDatabase(name, "Database name " + *reason + " — refusing to back it up.");
    return;
  }
  log_.phase("database", {{"name", name},
                          {"index", static_cast<std::int64_t>(index + 1)},
                          {"of", static_cast<std::int64_t>(count)},
                          {"sql_backup_type", setup_.backupType}});
  // Must precede the stream, after which newChunks() and newBytes() are read as this database's
  // own figures.
  for (auto* d : active_) d->beginDatabase();

  // steps() has already refused unknown types, so what falls through to the last branch is "full".
  std::string kind = setup_.backupType == "differential" || setup_.backupType == "log" ? setup_.backupType : "full";
  if (kind == "log") {
    // A model that could not be read does not equal "SIMPLE", so the log backup is tried and an
    // error from the server is handled further down.
    if (readRecoveryModel(name) == "SIMPLE") {
      log_.error("database \"" + name + "\" is in SIMPLE recovery — log backups not supported");
      failDatabase(name,
                   "The database is in SIMPLE recovery: log backups are not possible. Switch it to the FULL "
                   "recovery model, or back it up with sql_backup_type \"full\" or \"differential\".");
      return;
    }
  }
  if (kind != "full") {
    // One destination without a stored full turns the backup into a full for all of them. The loop
    // stops at the first one found, so the note names that one.
    for (auto* d : active_) {
      const std::vector<SqlBackupLsns>& stored = d->storedBackups(name);
      if (!hasStoredFull(stored)) {
        // Affects the wording of the reason only; a full is taken in either case.
        const bool damagedFull = std::any_of(stored.begin(), stored.end(), [](const SqlBackupLsns& b) {
          return b.backupType == "full" && b.damaged;
        });
        const std::string why =
            d->label() + (damagedFull   ? " holds no sound full backup of it (the stored one is damaged)"
                          : stored.empty() ? " holds no full backup of it yet"
                                           : " holds no full backup of it");
        log_.info("backup_type_full db=" + name + " requested=" + kind + " reason=\"" + why + "\"");
        // Said on the console whatever the cause: a run asked for a log or a
        // differential that takes a full says why.
        notes_.push_back(name + ": took a full backup instead of a " + kind + " because " + why);
        kind = "full";
        break;
      }
    }
  }

  // Chosen after the early returns above, which therefore leave no file to clean up.
  const fs::path path = staging.newBakPath(set_.id(), name);
  try {
    progress(SqlBackupProgress{.phase = "dump",
                               .currentDatabase = name,
                               .databaseIndex = static_cast<std::int64_t>(index),
                               .databaseCount = static_cast<std::int64_t>(count),
                               .bytesDone = bytesDone_,
                               .bytesUploaded = uploadedSum()});
    try {
      dump(kind, name, path);
    } catch (const StateError& e) {
      // The server has no current full of the database to base a log or a
      // differential on (Msg 4214, Msg 3035): it was dropped and made again,
      // or switched to the full recovery model, since its last full. Only a
      // full starts its backups again, whatever the store holds of it.
      const std::string text = e.what();
      // The comma closes the number, so "Msg 4214," does not match a longer one such as 42140.
      // Other errors, and these two from a full, fail the database, since there is no wider backup
      // to fall back on.
      if (kind == "full" || (text.find("Msg 4214,") == std::string::npos && text.find("Msg 3035,") == std::string::npos)) {
        throw;
      }
      const std::string why = "SQL Server holds no current full backup of the database to base it on (it was made "
                              "again, or switched to the full recovery model, since its last full)";
      log_.info("backup_type_full db=" + name + " requested=" + kind + " reason=\"" + why + "\"");
      notes_.push_back(name + ": took a full backup instead of a " + kind + " because " + why);
      std::error_code ec;
      fs::remove(path, ec);
      kind = "full";
      // Runs inside the handler, so an error from this second attempt goes to the outer catch and
      // fails the database.
      dump(kind, name, path);
    }
    if (!fs::exists(path)) {
      throw StateError("BACKUP completed for \"" + name + "\" but " + path.string() + " was not created");
    }
    // Looked up by the file's path, so it can be read only once the backup is written. It is read
    // again after a retake, because the LSNs of a replaced backup do not describe the one that
    // gets stored.
    std::optional<MsdbRecord> record = readMsdbRecord(path);
    // Stored only where a restore can rebuild it: on every destination the
    // chain it joins must be whole and sound. A chain leaning on a damaged
    // piece gets a new base: a differential when its full is sound and a
    // log was asked for, else a full; a missing link gets a full.
    while (kind != "full") {
      // Stays empty when the backup fits everywhere, which ends the loop. A log can be retaken as
      // a differential and that as a full, so two retakes are the limit; a full needs no earlier
      // piece and is not checked.
      std::optional<std::string> why;
      std::string next = kind == "log" ? "differential" : "full";
      if (!record) {
        why = "msdb holds no record of it";
        next = "full";
      } else {
        for (auto* d : active_) {
          // The remaining destinations are looked at even after one does not fit, because a later
          // one can raise next. If A's chain leans on a damaged log with a sound full, a log
          // becomes a differential; if B also lacks a link, next becomes "full" while the reason
          // still names A.
          const SqlChainJoin join = joinStoredChain(d->storedBackups(name), record->lsns);
          if (join.fits) continue;
          if (!why) {
            why = join.leansOnDamage ? join.reason + " on " + d->label()
                                     : d->label() + " lacks the backup it depends on (first_lsn=" +
                                           std::to_string(record->lsns.firstLsn) + ")";
          }
          if (!join.leansOnDamage || join.baseDamaged) next = "full";
        }
      }
      if (!why) break;
      log_.info("backup_type_" + next + " db=" + name + " requested=" + kind + " reason=\"" + *why + "\"");
      // Said on the console whatever the cause: a gap in the chain (a roll-back,
      // a log another tool took) costs a full as surely as damage does.
      notes_.push_back(name + ": took a " + next + " backup instead of a " + kind + " because " + *why);
      // The path is used again, so the backup that did not fit is removed before the next one is
      // written there.
      std::error_code ec;
      fs::remove(path, ec);
      kind = next;
      dump(kind, name, path);
      if (!fs::exists(path)) {
        throw StateError("BACKUP completed for \"" + name + "\" but " + path.string() + " was not created");
      }
      record = readMsdbRecord(path);
    }
    // Measured after the last retake, because streamBak compares the number of bytes read with
    // this size.
    const std::int64_t size = static_cast<std::int64_t>(fs::file_size(path));
    log_.info("dump_done db=" + name + " size_bytes=" + std::to_string(size) + " path=" + path.string());
    progress(SqlBackupProgress{.phase = "uploading",
                               .currentDatabase = name,
                               .databaseIndex = static_cast<std::int64_t>(index),
                               .databaseCount = static_cast<std::int64_t>(count),
                               .bytesDone = bytesDone_,
                               .totalBytes = bytesDone_ + size,
                               .bytesUploaded = uploadedSum()});
    // The hook gets the final file, after the chain checks and before the first byte is read for
    // storing.
    if (options_.afterDump) options_.afterDump(path);
    // The file is read once for all destinations, so they share one chunk list, while the counts
    // of new chunks can differ between them.
    const StreamingBackupResult streamed = streamBak(path, size, index, count, name);
    for (auto* d : active_) {
      // Records the kind actually taken, which may differ from the one the set asks for. Without
      // an msdb record the entry has no LSNs or time zone and an empty finish date.
      SqlManifestDatabase entry{.name = name,
                                .backupType = kind,
                                .sizeBytes = size,
                                .chunkHashes = streamed.chunkHashes,
                                .lsns = record ? std::optional<SqlBackupLsns>(record->lsns) : std::nullopt,
                                .finishDate = record ? record->finishDate : "",
                                .timeZone = record ? record->timeZone : std::nullopt};
      // Judged per destination. A file of 10 chunks may add 4 on one, logged as new=4 deduped=6
      // and reported as modified, and none on another, reported there as unchanged.
      const FileStatus status = d->newChunks() == 0 ? FileStatus::unchanged : FileStatus::modified;
      d->databaseStored(std::move(entry),
                        FileReport{name, size, IsoTime::localNow(),
                                   streamed.chunkHashes.empty() ? std::nullopt
                                                                : std::optional<std::string>(streamed.chunkHashes[0]),
                                   status});
      d->addUploaded(d->newBytes());
      log_.info("database_done db=" + name + " destination=" + d->label() +
                " chunks=" + std::to_string(streamed.chunkCount) + " new=" + std::to_string(d->newChunks()) +
                " deduped=" + std::to_string(streamed.chunkCount - d->newChunks()) +
                " uploaded_bytes=" + std::to_string(d->newBytes()));
    }
    // Added once per database, however many destinations there are, and after the entries are
    // handed over, so a failed stream leaves the total alone.
    bytesDone_ += size;
  } catch (const std::exception& e) {
    log_.error("database failed: " + name + ": " + e.what());
    failDatabase(name, sqlServerReason(e.what()));
  }
  // Reached after success and after a caught failure alike, so the staged file is removed in both
  // cases. The error_code forms turn a failed delete into a log line instead of an exception that
  // would end the run.
  std::error_code ec;
  if (fs::exists(path, ec)) {
    if (fs::remove(path, ec)) {
      log_.info("temp_cleanup deleted=" + path.string());
    } else {
      log_.error("failed to delete temp bak " + path.string() + ": " + ec.message());
    }
  }
}

// Sends one backup file through the chunk pipeline to the active destinations. The callbacks refer
// to locals of this method and to the run, so they must not be called once processStreamIsolated
// has returned.
StreamingBackupResult SqlBackupRun::streamBak(const fs::path& path, std::int64_t size, std::size_t index,
                                              std::size_t count, const std::string& name) {
  // Bytes of the databases stored before this one. Reports during the stream add to it, so
  // progress runs on across files instead of starting again at zero.
  const std::int64_t earlier = bytesDone_;
  const std::int64_t uploaded = uploadedSum();
  StreamingWorkerRequest request;
  request.cancelSignal = cancelToken_;
  request.filePath = path.string();
  request.fileSize = size;
  if (dataKey_) request.keyBytes = dataKey_->copy();
  request.maxConcurrentUploads = streamConcurrency_;
  // Known only when every destination holds it; otherwise the stored body is
  // made once and appended to each destination that lacks it.
  request.chunkExists = [this](const std::string& id) {
    // If A holds the chunk and B does not, the answer is false, and upload then works out which of
    // them needs it.
    for (auto* d : active_) {
      if (!d->knows(id)) return false;
    }
    log_.chunk(id, 0, true);
    return true;
  };
  request.upload = [this](const std::string& id, Bytes body) {
    std::vector<SqlDestinationStore*> lacking;
    for (auto* d : active_) {
      // Each destination decides for itself whether this call is to store the chunk. With A, B and
      // C, of which only B already has it, lacking becomes A and C.
      if (d->claim(id)) lacking.push_back(d);
    }
    if (lacking.empty()) return;
    const Bytes raw = fromHex(id);
    // The last destination takes the body by move and those before it get copies, so a single
    // destination costs no copy. Moving it any earlier would leave an empty body for the rest.
    for (std::size_t k = 0; k < lacking.size(); ++k) {
      lacking[k]->append(raw, k + 1 == lacking.size() ? std::move(body) : body);
    }
  };
  request.progress = [&, index, count](std::int64_t done, std::int64_t) {
    const std::int64_t elapsed = millisecondsSince(start_);
    // Average rate since the run started, dumps included, in bytes per second. With 600 bytes from
    // earlier files, 400 done and 500 ms gone it is 1000 * 1000 / 500 = 2000; for a file of 1000
    // bytes the 600 left then take 300 ms. Zero elapsed time or a zero rate gives 0 instead of a
    // division by zero.
    const std::int64_t rate =
        elapsed < 1 ? 0 : static_cast<std::int64_t>(std::llround(static_cast<double>(earlier + done) * 1000.0 / elapsed));
    progress(SqlBackupProgress{.phase = "uploading",
                               .currentDatabase = name,
                               .databaseIndex = static_cast<std::int64_t>(index),
                               .databaseCount = static_cast<std::int64_t>(count),
                               .bytesDone = earlier + done,
                               .totalBytes = earlier + size,
                               .bytesUploaded = uploaded,
                               .transferRateBps = rate,
                               .estimatedRemainingMs = rate == 0 ? 0 : (size - done) * 1000 / rate});
  };
  std::int64_t lastDone = 0;
  // Copied before request.progress is replaced, so the new function can pass reports on to the
  // first one while noting how far the read has come.
  auto report = request.progress;
  request.progress = [&lastDone, report](std::int64_t done, std::int64_t total) {
    lastDone = done;
    report(done, total);
  };
  StreamingBackupResult result = processStreamIsolated(std::move(request));
  // A file that changed size while it was read is not the backup SQL Server wrote.
  if (lastDone != size) {
    // A read that ended at 900 bytes of a 1000-byte file stops here, and processDatabase reports
    // the database as failed before an entry for it reaches a destination. An empty file passes,
    // with 0 on both sides.
    throw StateError("the backup file " + path.string() + " changed while it was read (" + std::to_string(lastDone) +
                     " of " + std::to_string(size) + " bytes)");
  }
  return result;
}

}  // namespace

// An empty destination list and a missing backend are refused here, so run() can take the first
// outcome without a test. The checks use the members because the arguments have been moved from.
SqlBackupRunner::SqlBackupRunner(BackupSet backupSet, std::string userId,
                                 std::vector<SqlBackupDestination> destinations, int streamConcurrency,
                                 SqlBackupRunnerOptions options)
    : backupSet_(std::move(backupSet)),
      userId_(std::move(userId)),
      destinations_(std::move(destinations)),
      streamConcurrency_(streamConcurrency),
      options_(std::move(options)) {
  if (destinations_.empty()) throw InvalidArgumentError("destinations", "at least one destination is needed");
  for (const SqlBackupDestination& d : destinations_) {
    if (!d.backend) throw InvalidArgumentError("backend", "no destination backend given");
  }
}

// A new SqlBackupRun per call means notes, byte counts and the compression flag start afresh. A
// fault of the whole run is thrown; a fault of one destination comes back in its outcome.
std::vector<SqlDestinationOutcome> SqlBackupRunner::runAll(const ProgressCallback& onProgress,
                                                           std::optional<CancellationToken> cancelToken) {
  SqlBackupRun run(backupSet_, userId_, destinations_, streamConcurrency_, options_, onProgress,
                   std::move(cancelToken));
  return run.run();
}

// Backs up to all destinations but answers for the first alone, so with several of them runAll is
// the call that shows the others' outcomes.
RunnerResult SqlBackupRunner::run(const ProgressCallback& onProgress, std::optional<CancellationToken> cancelToken) {
  std::vector<SqlDestinationOutcome> outcomes = runAll(onProgress, std::move(cancelToken));
  if (outcomes.front().error) std::rethrow_exception(outcomes.front().error);
  // An outcome without an error has a result, because steps() and the cancel path fill one of the
  // two for each destination. A change there must keep to that, as the optional is read here
  // without a test.
  return std::move(*outcomes.front().result);
}

}  // namespace corvane
