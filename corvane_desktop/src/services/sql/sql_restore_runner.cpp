#include "services/sql/sql_restore_runner.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>

#include "common/errors.h"
#include "hashing/content_hasher.h"
#include "pipeline/stored_chunk.h"
#include "runtime/run_log.h"
#include "services/catalog/chunk_resolver.h"
#include "services/catalog/point_identity.h"
#include "services/catalog/pack_key_tag.h"
#include "services/catalog/run_completeness.h"
#include "services/housekeeping/store_keys.h"
#include "services/keys/credential_vault.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/keys/restore_decrypt_guard.h"
#include "services/restore/chunk_body_opener.h"
#include "services/restore/judged_chunk_read.h"
#include "services/keys/secret_bytes.h"
#include "services/sql/sql_backup_chain.h"
#include "services/sql/sql_chain_plan.h"
#include "services/sql/sql_detection_service.h"
#include "services/sql/sql_failure_reason.h"
#include "services/sql/sql_names.h"
#include "services/sql/sql_point_order.h"
#include "services/sql/sql_staging_folder.h"
#include "services/sql/sql_statements.h"
#include "services/sql/sqlcmd_client.h"

namespace corvane {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::optional<std::string> validateMovePath(const std::string& path) {
  if (path.empty()) return std::string("empty");
  if (path.size() > 260) return std::string("exceeds 260 chars (Windows MAX_PATH)");
  if (path.find("..\\") != std::string::npos || path.find("../") != std::string::npos) {
    return std::string("contains parent-directory traversal (..\\ or ../)");
  }
  static const std::regex shape(R"(^[A-Za-z]:\\[^\x00<>"|?*]+\.(mdf|ldf|ndf)$)", std::regex::icase);
  if (!std::regex_match(path, shape)) {
    return std::string("does not match expected shape (absolute Windows path ending in .mdf/.ldf/.ndf)");
  }
  return std::nullopt;
}

namespace {

using StoredBackup = SqlStoredBackup;

std::string restoreStatement(const StoredBackup& b, const std::string& name, const std::string& path, bool final,
                             bool replace, const std::vector<std::pair<std::string, std::string>>& moves,
                             const std::optional<std::string>& stop) {
  const std::string recovery = final ? "RECOVERY" : "NORECOVERY";
  const std::string from = "[" + name + "] FROM DISK = N'" + sqlLiteralText(path) + "' WITH " + recovery;
  if (b.type() == "log") return "RESTORE LOG " + from + (final && stop ? ", STOPAT = '" + *stop + "'" : "");
  std::string s = "RESTORE DATABASE " + from + (replace ? ", REPLACE" : "");
  for (const auto& [logical, physical] : moves) {
    s += ", MOVE N'" + sqlLiteralText(logical) + "' TO N'" + sqlLiteralText(physical) + "'";
  }
  return s;
}

std::string serverLocal(std::chrono::system_clock::time_point t, int quarterHours) {
  return sqlServerLocalTime(t, quarterHours);
}

class RestoreRun {
 public:
  RestoreRun(BackupBackend& backend, std::shared_ptr<BackupBackend> backendPtr, const BackupSet& set,
             const std::string& userId, const std::string& manifestKey, const SqlRestoreOptions& o,
             const std::function<void(const SqlRestoreProgress&)>& onProgress, std::optional<CancellationToken> token,
             std::vector<SqlDatabaseRestoreReport>& finishedBeforeCancel)
      : finishedBeforeCancel_(finishedBeforeCancel),
        backend_(backend),
        backendPtr_(std::move(backendPtr)),
        set_(set),
        userId_(userId),
        manifestKey_(manifestKey),
        o_(o),
        onProgress_(onProgress),
        token_(std::move(token)),
        keys_(o.keys ? *o.keys : EncryptionKeyService::instance()),
        processes_(o.processes ? o.processes : std::make_shared<RealProcessRunner>(o.hostFs)),
        sqlcmd_(*processes_, o.hostFs),
        log_(RunLogger::open("restore-" + set.id())) {}

  SqlRestoreResult run() {
    try {
      SqlRestoreResult r = steps();
      log_.close();
      return r;
    } catch (...) {
      log_.close();
      throw;
    }
  }

 private:
  SqlRestoreResult steps();
  // Marks each backup with a chunk the catalog lacks (recorded damaged, or
  // gone): no chain is planned through it.
  void markUnreadable(std::vector<StoredBackup>& stored) {
    for (StoredBackup& b : stored) {
      if (!b.lsns) continue;
      for (const Json& h : b.element.value("chunk_hashes", Json::array())) {
        if (!h.is_string() || !readable(h.get<std::string>())) {
          b.lsns->damaged = true;
          break;
        }
      }
    }
  }
  // Whether the catalog lists the chunk, or a copy of it recorded as damaged
  // now opens whole (its record then goes: it was condemned by a fault on
  // the way, and the backups that need it are whole again).
  bool readable(const std::string& id) {
    if (catalog_->contains(id)) return true;
    if (readWholeAgain_.count(id)) return true;
    if (!recordedCopyReadsWhole(backend_, *catalog_, id, [&](Bytes& stored) { openChecked(stored, id); })) {
      return false;
    }
    readWholeAgain_.insert(id);
    return true;
  }
  // The content of a stored body, checked against its id (IntegrityError).
  Bytes openChecked(ByteSpan stored, const std::string& id) { return decodePlainStoredChunk(bodies_->open(stored), id); }
  // The newest backup of `name` (its live line's end, by the server's order)
  // among the points up to the chosen one; nothing when none holds it.
  std::optional<StoredBackup> newestUpToChosen(const std::string& name, const std::vector<std::string>& keys) const {
    const auto chosenAt = std::find(keys.begin(), keys.end(), manifestKey_);
    auto found = byDatabase_.find(name);
    if (found == byDatabase_.end()) return std::nullopt;
    std::vector<SqlListedBackup> listed;
    std::vector<const StoredBackup*> backups;
    for (const StoredBackup& b : found->second) {
      const auto at = std::find(keys.begin(), keys.end(), b.manifestKey);
      if (!b.lsns || at > chosenAt) continue;
      listed.push_back(SqlListedBackup{static_cast<std::size_t>(chosenAt - at), *b.lsns});
      backups.push_back(&b);
    }
    const std::optional<std::size_t> end = sqlLiveLineEnd(listed);
    if (!end) return std::nullopt;
    return *backups[*end];
  }
  bool recoverToPreviousEntry(const std::string& name, const std::vector<StoredBackup>& chain, std::size_t failed,
                              const std::vector<std::filesystem::path>& staged,
                              const std::vector<std::pair<std::string, std::string>>& moves);
  void restoreDatabase(const std::string& name, const std::vector<StoredBackup>& chain, SqlDatabaseRestoreReport& report);
  std::int64_t rebuild(const StoredBackup& b, const fs::path& path, const std::string& name);
  std::vector<std::pair<std::string, std::string>> movesFor(const std::string& name, const fs::path& bak);

  std::vector<SqlDatabaseRestoreReport>& finishedBeforeCancel_;
  BackupBackend& backend_;
  std::shared_ptr<BackupBackend> backendPtr_;
  const BackupSet& set_;
  const std::string& userId_;
  const std::string& manifestKey_;
  const SqlRestoreOptions& o_;
  const std::function<void(const SqlRestoreProgress&)>& onProgress_;
  std::optional<CancellationToken> token_;
  EncryptionKeyService& keys_;
  std::shared_ptr<ProcessRunner> processes_;
  SqlcmdClient sqlcmd_;
  RunLogger log_;
  std::optional<SqlAuth> auth_;
  std::string target_;
  std::unique_ptr<ChunkBodyOpener> bodies_;
  std::unique_ptr<ChunkResolver> catalog_;
  std::optional<Bytes> dataKey_;  // of an encrypted set: indexes are checked against their packs with it
  std::set<std::string> readWholeAgain_;  // chunks whose recorded copy opened whole
  std::optional<SqlStagingFolder> staging_;
  std::map<std::string, std::vector<StoredBackup>> byDatabase_;
  std::int64_t chunksDone_ = 0;
  std::int64_t chunkTotal_ = 0;
};

SqlRestoreResult RestoreRun::steps() {
  // A chain may hold points made before and after a rotation, and while one
  // is open a point's packs may lie under either key: its chunks are opened
  // with the active key and, failing that, the rotation's other key.
  const RestoreDecryptPlan storeKeys = planDecryptWithActiveKey(keys_);
  if (storeKeys.error) throw StateError(*storeKeys.error);
  std::optional<SecretBytes> key;
  if (storeKeys.encryptor) key = SecretBytes(storeKeys.encryptor->keyBytes());
  bodies_ = std::make_unique<ChunkBodyOpener>(nullptr, storeKeys);
  // Every sql manifest of the set on this destination, oldest first.
  std::vector<std::string> keys;
  // A listing that failed or was cut short is no chain: it raises.
  for (std::string& k : backend_.listWhole(manifestsPrefix(userId_, set_.id()))) {
    if (runStartOfKey(k, ".json")) keys.push_back(std::move(k));
  }
  std::sort(keys.begin(), keys.end());
  if (std::find(keys.begin(), keys.end(), manifestKey_) == keys.end()) {
    throw StateError("Restore point " + manifestKey_ + " was not found on " + backend_.name());
  }
  // Every manifest, newer ones too: which backups a chain takes is decided
  // by their LSNs and recorded bases, not by the times in their names (a
  // clock set back names a later backup as an earlier one).
  Json chosen;
  for (const std::string& k : keys) {
    std::optional<Bytes> raw = backend_.get(k);
    if (!raw) continue;
    Json m;
    try {
      m = Json::parse(raw->begin(), raw->end());
      if (m.contains("manifest_body_encryption")) {
        if (!storeKeys.encryptor) {
          if (k == manifestKey_) throw StateError(kUnlockBeforeRestoreMessage);
          continue;
        }
        // Each point under its own key (during a rotation, the previous one
        // for a point not yet moved).
        const RestoreDecryptPlan plan = planDecryptFromManifest(m, keys_);
        if (plan.error) {
          if (k == manifestKey_) throw StateError(*plan.error);
          log_.error("manifest not read key=" + k + ": " + *plan.error);
          continue;
        }
        m = openManifestBody(m, plan);
      }
    } catch (const StateError&) {
      throw;
    } catch (const std::exception& e) {
      log_.error("manifest not read key=" + k + ": " + e.what());
      continue;
    }
    // A chain built of another point's manifest restores the wrong backups:
    // the point asked for must be itself; any other that is not (a copy
    // under another name, an answer to another request) is no point of the
    // chain, whose own manifests are read under their own names.
    if (std::optional<std::string> why = notThePointNamed(k, m)) {
      if (k == manifestKey_) throw StateError(notThePointText(k, *why));
      log_.error("manifest not read key=" + k + ": " + notThePointText(k, *why));
      continue;
    }
    if (m.value("type", "") != "sql" || !m.contains("databases") || !m["databases"].is_array()) continue;
    for (const Json& e : m["databases"]) {
      if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) continue;
      byDatabase_[e["name"].get<std::string>()].push_back(StoredBackup::of(k, e));
    }
    if (k == manifestKey_) chosen = m;
  }
  const std::string host = o_.hostName ? o_.hostName() : localComputerName();
  std::string trimmed = o_.targetInstance;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.erase(0, 1);
  target_ = !trimmed.empty() ? trimmed
                             : chosen.value("instance", Json::object()).value("connection_target", std::string(host));
  if (!targetIsThisComputer(target_, host)) {
    throw StateError("SQL Server restores run on the SQL Server's own machine: target \"" + target_ +
                     "\" is not this computer (" + host + ").");
  }
  CredentialVault& vault = o_.vault ? *o_.vault : CredentialVault::instance();
  if (std::optional<SqlCredential> login = vault.readCredential("sql:" + target_)) {
    auth_ = SqlAuth::sqlLogin(login->username, login->password);
    log_.info("sql_auth credential_id=sql:" + target_ + " username=" + login->username);
  } else {
    auth_ = SqlAuth::windows();
  }
  catalog_ = std::make_unique<ChunkResolver>(backendPtr_, set_.id(), userId_);
  if (key) dataKey_ = key->copy();
  catalog_->loadCatalogForRestore(PackKeyTag::forRun(dataKey_ ? &*dataKey_ : nullptr));

  SqlRestoreResult result;
  result.connectionTarget = target_;
  result.logPath = log_.path();
  std::vector<std::pair<std::string, std::vector<StoredBackup>>> plans;
  // What each database is restored from: its element of the chosen point,
  // and with a point in time, for each database the point's run could not
  // store, its own newest backup up to that point (the time is then reached
  // along that database's own backups).
  std::vector<std::pair<std::string, std::optional<StoredBackup>>> ends;
  for (const Json& e : chosen.value("databases", Json::array())) {
    ends.emplace_back(e.value("name", std::string("unknown")), StoredBackup::of(manifestKey_, e));
  }
  const std::optional<RunCompleteness> run = recordedRunCompleteness(chosen);
  if (o_.stopAt && run && !run->complete) {
    for (const std::string& name : run->failedItems) {
      if (std::any_of(ends.begin(), ends.end(), [&](const auto& e) { return e.first == name; })) continue;
      ends.emplace_back(name, newestUpToChosen(name, keys));
    }
    result.pointLacksCovered = run->failedCount == static_cast<std::int64_t>(run->failedItems.size());
  }
  for (const auto& [name, end] : ends) {
    if (!o_.databases.empty() && !o_.databases.count(name)) continue;
    SqlDatabaseRestoreReport report;
    report.name = name;
    report.backupType = end ? end->type() : std::string("full");
    std::string error;
    std::vector<StoredBackup> chain;
    if (auto reason = unsafeDatabaseNameReason(name)) {
      error = "Database name " + *reason + " — refusing to restore.";
    } else if (!end) {
      error = "the restore point's backup could not store it, and no earlier backup of it is stored on " +
              backend_.name();
    } else {
      markUnreadable(byDatabase_[name]);
      SqlChainPlan plan = planSqlChain(byDatabase_[name], *end, o_.stopAt);
      chain = std::move(plan.chain);
      error = std::move(plan.error);
      // With a point in time the chain may end before the chosen point.
      if (!chain.empty()) report.backupType = chain.back().type();
    }
    if (!error.empty()) {
      log_.error("database refused: " + name + ": " + error);
      report.error = error;
      result.reports.push_back(report);
      continue;
    }
    for (const StoredBackup& b : chain) chunkTotal_ += static_cast<std::int64_t>(b.element.value("chunk_hashes", Json::array()).size());
    result.reports.push_back(report);
    plans.emplace_back(name, std::move(chain));
  }
  if (o_.onPlanned) {
    std::vector<SqlPlannedDatabase> planned;
    for (const SqlDatabaseRestoreReport& r : result.reports) {
      auto it = std::find_if(plans.begin(), plans.end(), [&](const auto& p) { return p.first == r.name; });
      planned.push_back(SqlPlannedDatabase{r.name, it == plans.end() ? 0 : it->second.size()});
    }
    o_.onPlanned(planned);
  }
  log_.phase("start", {{"manifest_key", manifestKey_},
                       {"target_instance", target_},
                       {"replace_existing", o_.replaceExisting},
                       {"database_count", static_cast<std::int64_t>(plans.size())},
                       {"chunk_total", chunkTotal_},
                       {"stop_at", o_.stopAt ? serverLocal(*o_.stopAt, 0) + "Z" : std::string()}});
  staging_.emplace(SqlStagingFolder::create(o_.stagingRoot.empty() ? SqlStagingFolder::defaultRoot() : o_.stagingRoot, log_));
  std::set<std::string> finished;
  try {
    for (auto& [planned, chain] : plans) {
      const std::string& name = planned;
      // No database is started after a cancellation; one already restoring
      // finishes its chain rather than stay RESTORING half-way.
      if (token_) token_->throwIfCancelled();
      auto it = std::find_if(result.reports.begin(), result.reports.end(),
                             [&](const SqlDatabaseRestoreReport& r) { return r.name == name; });
      restoreDatabase(name, chain, *it);
      finished.insert(name);
    }
  } catch (const BackupCancelledException&) {
    staging_.reset();
    for (const SqlDatabaseRestoreReport& r : result.reports) {
      if (finished.count(r.name)) finishedBeforeCancel_.push_back(r);
    }
    log_.phase("cancelled", {{"databases_finished", static_cast<std::int64_t>(finishedBeforeCancel_.size())}});
    throw;
  }
  staging_.reset();
  for (const auto& r : result.reports) result.success = result.success && r.ok;
  log_.phase("done", {{"databases_restored", static_cast<std::int64_t>(std::count_if(result.reports.begin(), result.reports.end(), [](const auto& r) { return r.ok; }))}});
  return result;
}

std::int64_t RestoreRun::rebuild(const StoredBackup& b, const fs::path& path, const std::string& name) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw StateError("cannot create " + path.string());
  std::int64_t written = 0;
  for (const Json& h : b.element.value("chunk_hashes", Json::array())) {
    if (token_) token_->throwIfCancelled();
    const std::string id = h.get<std::string>();
    // Judged as every restore judges a stored copy (judged_chunk_read.h);
    // a backup's content is never stored again by a later one, so the words
    // promise nothing of the kind.
    Bytes plain;
    readChunkJudged(backend_, *catalog_, dataKey_ ? &*dataKey_ : nullptr, id,
                    [&](Bytes& stored) { plain = openChecked(stored, id); }, false);
    out.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    written += static_cast<std::int64_t>(plain.size());
    ++chunksDone_;
    if (onProgress_) onProgress_(SqlRestoreProgress{name, chunksDone_, chunkTotal_});
  }
  out.flush();
  if (!out) throw StateError("write failed on " + path.string());
  return written;
}

// The MOVE clauses asked for this database, checked against the logical
// files the backup holds; raises when one cannot be honoured, so the database
// is never restored to the paths the user asked to avoid.
std::vector<std::pair<std::string, std::string>> RestoreRun::movesFor(const std::string& name, const fs::path& bak) {
  std::vector<std::pair<std::string, std::string>> moves;
  bool wanted = false;
  for (const auto& [k, v] : o_.moves) wanted = wanted || k.rfind(name + ":", 0) == 0;
  if (!wanted) return moves;
  std::string listing;
  try {
    listing = sqlcmd_.run(*auth_, target_, log_,
                          "SET NOCOUNT ON; RESTORE FILELISTONLY FROM DISK = N'" + sqlLiteralText(bak.string()) + "'");
  } catch (const std::exception& e) {
    throw StateError(std::string("RESTORE FILELISTONLY failed, so the requested file moves cannot be checked: ") +
                     e.what());
  }
  std::vector<std::string> logicals;
  for (const std::string& row : sqlcmdRows(listing)) logicals.push_back(row.substr(0, row.find('|')));
  std::string known;
  for (const std::string& l : logicals) known += (known.empty() ? "" : ", ") + l;
  log_.info("filelistonly db=" + name + " logicals=[" + known + "]");
  for (const auto& [k, v] : o_.moves) {
    if (k.rfind(name + ":", 0) != 0) continue;
    const std::string logical = k.substr(name.size() + 1);
    if (std::find(logicals.begin(), logicals.end(), logical) == logicals.end()) {
      throw StateError("the backup holds no logical file \"" + logical + "\" (known: " + known + ")");
    }
    if (auto reason = validateMovePath(v)) throw StateError("move of \"" + logical + "\" refused: " + *reason);
    moves.emplace_back(logical, v);
  }
  std::sort(moves.begin(), moves.end());
  return moves;
}

// Whether `log` spans the fork point where `before` ends: the first log
// after a restore that started a new line from there.
bool startsLineAfter(const StoredBackup& log, const StoredBackup& before) {
  if (!log.lsns || !before.lsns) return false;
  const SqlBackupLsns& l = *log.lsns;
  return !l.firstForkGuid.empty() && l.firstForkGuid != l.lastForkGuid && l.forkPointLsn &&
         before.lsns->lastLsn <= *l.forkPointLsn;
}

// What the user reads when a RESTORE failed after earlier entries of the
// chain ran WITH NORECOVERY.
std::string leftRestoringText(const std::string& name, const std::vector<StoredBackup>& chain, std::size_t failed,
                              const std::string& reason) {
  return "the " + chain[failed].type() + " backup (chain entry " + std::to_string(failed) + " of " +
         std::to_string(chain.size()) + ") was refused by SQL Server: " + reason + " — the database " + name +
         " is left RESTORING (its previous contents were replaced and it cannot be used yet). Restore it again, or run "
         "RESTORE DATABASE [" + name + "] WITH RECOVERY to bring it online as the backups already restored left it.";
}

// Restores chain entries 0 .. failed-1 again, the last WITH RECOVERY; true
// when the database came online. The staged files are still in place.
bool RestoreRun::recoverToPreviousEntry(const std::string& name, const std::vector<StoredBackup>& chain,
                                        std::size_t failed, const std::vector<fs::path>& staged,
                                        const std::vector<std::pair<std::string, std::string>>& moves) {
  try {
    for (std::size_t k = 0; k < failed; ++k) {
      const StoredBackup& b = chain[k];
      sqlcmd_.run(*auth_, target_, log_,
                  restoreStatement(b, name, staged[k].string(), k + 1 == failed, o_.replaceExisting,
                                   b.type() == "log" ? std::vector<std::pair<std::string, std::string>>() : moves,
                                   std::nullopt));
    }
    return true;
  } catch (const std::exception& e) {
    log_.error("restore up to chain entry " + std::to_string(failed - 1) + " failed: " + name + ": " + e.what());
    return false;
  }
}

void RestoreRun::restoreDatabase(const std::string& name, const std::vector<StoredBackup>& chain,
                                 SqlDatabaseRestoreReport& report) {
  auto refuse = [&](const std::string& error) {
    report.error = error;
    log_.error("database refused: " + name + ": " + error);
  };
  // Everything the chain needs must be here before the first RESTORE.
  for (const StoredBackup& b : chain) {
    for (const Json& h : b.element.value("chunk_hashes", Json::array())) {
      if (!h.is_string() || !readable(h.get<std::string>())) {
        const bool recorded = h.is_string() && !catalog_->recordedDamagedCopies(h.get<std::string>()).empty();
        return refuse("chunk " + h.dump() + " of " + b.manifestKey +
                      (recorded ? " is recorded as damaged on " : " is not stored on ") + backend_.name() +
                      " — nothing was restored");
      }
    }
  }
  std::optional<std::string> stop;
  if (o_.stopAt) {
    // The plan ends at the log taken for certain at or after the time, as
    // the order of the server's backups places it (its own date may be one
    // a changed clock gave).
    const StoredBackup& last = chain.back();
    stop = serverLocal(*o_.stopAt, last.element.value("time_zone", 0));
    if (last.type() != "log") {
      return refuse("the point in time " + *stop + " (server time) is not covered by the final log (" +
                    last.element.value("backup_finish_date", std::string()) + ")");
    }
    log_.info("stop_at db=" + name + " server_local=" + *stop);
  }
  // Every .bak of the chain is rebuilt (hash and size checked) and the moves
  // checked before the first RESTORE: with REPLACE a chain that broke half-way
  // would already have destroyed the live database.
  struct Staged {
    fs::path path;
    std::int64_t written = 0;
  };
  std::vector<Staged> staged;
  struct RemoveAll {
    std::vector<Staged>& files;
    ~RemoveAll() {
      for (const Staged& f : files) {
        std::error_code ec;
        fs::remove(f.path, ec);
      }
    }
  } removeAll{staged};
  std::vector<std::pair<std::string, std::string>> moves;
  std::size_t i = 0;
  auto fail = [&](const std::exception& e) {
    report.error = chain.size() == 1 ? std::string(e.what())
                                     : "chain entry " + std::to_string(i) + " (" + chain[i].type() + ") failed: " + e.what();
    log_.error("database failed: " + name + " chain_entry=" + std::to_string(i) + ": " + e.what());
  };
  try {
    for (i = 0; i < chain.size(); ++i) {
      const StoredBackup& b = chain[i];
      staged.push_back(Staged{staging_->newBakPath(set_.id(), name), 0});
      staged.back().written = rebuild(b, staged.back().path, name);
      const std::int64_t expected = b.element.value("size_bytes", std::int64_t{0});
      if (expected > 0 && expected != staged.back().written) {
        throw StateError("reassembled .bak is " + std::to_string(staged.back().written) + " bytes; manifest expected " +
                         std::to_string(expected));
      }
      if (i == 0) moves = movesFor(name, staged.back().path);
    }
  } catch (const BackupCancelledException&) {
    throw;
  } catch (const std::exception& e) {
    fail(e);
    report.error = *report.error + " — nothing was restored";
    return;
  }
  std::int64_t total = 0;
  try {
    for (i = 0; i < chain.size(); ++i) {
      const StoredBackup& b = chain[i];
      const bool final = i + 1 == chain.size();
      sqlcmd_.run(*auth_, target_, log_,
                  restoreStatement(b, name, staged[i].path.string(), final, o_.replaceExisting,
                                   b.type() == "log" ? std::vector<std::pair<std::string, std::string>>() : moves,
                                   final ? stop : std::nullopt));
      total += staged[i].written;
    }
  } catch (const std::exception& e) {
    const std::string reason = sqlServerReason(e.what());
    // SQL Server finds no transaction of the final log at or before the
    // stop time (Msg 4338): the database at that time is what the entries
    // before it hold, so the chain is restored again up to them.
    if (stop && i > 0 && i + 1 == chain.size() && std::string(e.what()).find("Msg 4338,") != std::string::npos) {
      std::vector<fs::path> paths;
      for (const Staged& f : staged) paths.push_back(f.path);
      if (recoverToPreviousEntry(name, chain, i, paths, moves)) {
        total = 0;
        for (std::size_t k = 0; k < i; ++k) total += staged[k].written;
        const StoredBackup& before = chain[i - 1];
        const std::string finished =
            before.element.value("backup_finish_date", std::string("(time not recorded)")).substr(0, 19);
        const std::string ended =
            "restored up to the end of the " + before.type() + " backup finished " + finished + " (server time)";
        if (startsLineAfter(chain[i], before)) {
          // The log begins where a restore started a new line: whether that
          // restore came before the time no stored backup tells.
          report.note = ended + ", where a later restore started the line the next log is on; that log holds no "
                        "transaction before " + *stop + ", so this is the database as it was then if that restore "
                        "came before " + *stop + " (no stored backup holds the line it left at that time)";
        } else {
          report.note = ended + ": the next log holds no transaction before " + *stop +
                        ", so that is the database as it was then";
        }
        log_.info("stop_at_before_log db=" + name + ": " + *report.note);
      } else {
        report.error = leftRestoringText(name, chain, i, reason);
        log_.error("database failed: " + name + " chain_entry=" + std::to_string(i) + ": " + e.what());
        return;
      }
    } else if (i > 0) {
      // Earlier entries ran WITH NORECOVERY: the database is neither the
      // original (replaced) nor usable until recovered.
      report.error = leftRestoringText(name, chain, i, reason);
      log_.error("database failed: " + name + " chain_entry=" + std::to_string(i) + ": " + e.what());
      return;
    } else {
      return fail(e);
    }
  }
  // The database must have come back online.
  try {
    const std::string state = sqlcmd_.run(*auth_, target_, log_,
                                          "SET NOCOUNT ON; SELECT state_desc FROM sys.databases WHERE name = N'" +
                                              sqlLiteralText(name) + "'");
    const std::vector<std::string> rows = sqlcmdRows(state);
    if (rows.empty() || rows[0] != "ONLINE") {
      report.error = "the database is " + (rows.empty() ? std::string("missing") : rows[0]) + " after its last restore";
      log_.error("database not online: " + name + ": " + *report.error);
      return;
    }
  } catch (const std::exception& e) {
    report.error = std::string("state query failed: ") + e.what();
    log_.error("database state not read: " + name + ": " + e.what());
    return;
  }
  report.ok = true;
  report.bytesWritten = total;
  log_.info("database_done db=" + name + " written=" + std::to_string(total));
}

}  // namespace

SqlRestoreRunner::SqlRestoreRunner(std::shared_ptr<BackupBackend> backend, BackupSet set, std::string userId,
                                   std::string manifestKey, SqlRestoreOptions options)
    : backend_(std::move(backend)),
      set_(std::move(set)),
      // The set's points lie where it stored them, whoever is signed in now.
      userId_(set_.storeUserIdOr(userId)),
      manifestKey_(std::move(manifestKey)),
      options_(std::move(options)) {
  if (!backend_) throw InvalidArgumentError("backend", "no destination backend given");
}

SqlRestoreResult SqlRestoreRunner::restore(const std::function<void(const SqlRestoreProgress&)>& onProgress,
                                           std::optional<CancellationToken> cancelToken) {
  finishedBeforeCancel_.clear();
  RestoreRun run(*backend_, backend_, set_, userId_, manifestKey_, options_, onProgress, std::move(cancelToken),
                 finishedBeforeCancel_);
  return run.run();
}

}  // namespace corvane
