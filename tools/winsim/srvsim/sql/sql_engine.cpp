/*
 * Runs batches of SQL Server statements against simulated databases, and creates, changes and
 * drops those databases. Queries read a copy of the instance's catalog, while BACKUP and the
 * operations that change a database work inside SqlInstanceStore::update. The database's LSN
 * counter ties page writes to backups: writePages stamps each page with the next value, and
 * executeBackup takes one as its checkpoint and compares LSNs with the stored bases to choose what
 * enters the .bak. Writes reach the log file only once the log chain has begun. snapshotAt replays
 * the undo file that writePages fills, backwards, to rebuild earlier contents.
 */
#include "sql/sql_engine.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <random>
#include <thread>

#include "sql/bak_format.h"
#include "sql/host_paths.h"
#include "sql/page_store.h"
#include "sql/sql_restore.h"
#include "winhost/host_fs.h"

namespace srvsim {

namespace fs = std::filesystem;

// Decodes UTF-8 one code point at a time and emits each UTF-16 unit low byte first: "A" gives
// "4100", and the bytes C3 A9 give U+00E9, so "E900". The input is not validated; a sequence cut
// short by the end of the string yields the bits gathered so far.
std::string utf16HexOf(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  auto unit = [&](std::uint16_t u) {
    const std::uint8_t lo = static_cast<std::uint8_t>(u & 0xFF), hi = static_cast<std::uint8_t>(u >> 8);
    out += digits[lo >> 4];
    out += digits[lo & 15];
    out += digits[hi >> 4];
    out += digits[hi & 15];
  };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    int extra = 0;
    // The lead byte's range tells how many continuation bytes follow. The tests must run from the
    // highest range down, since a four-byte lead would also pass the later ones.
    if (c >= 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else if (c >= 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    }
    ++i;
    for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    // Beyond 16 bits a surrogate pair is needed. U+1F600 less 0x10000 is 0xF600; its upper bits
    // 0x3D give D83D and its lower ten bits 0x200 give DE00, so the output is "3DD800DE".
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

std::string localIso(SimTime t, int offsetMinutes) {
  // The offset is added to the instant itself, so the UTC breakdown below already reads as local
  // time. Using the host's own zone there would shift it a second time.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() +
                  static_cast<std::int64_t>(offsetMinutes) * 60000;
  // Division truncates toward zero, so times before the epoch need one second less: -1 ms becomes
  // second -1 with 999 ms, not second 0 with -1 ms.
  const std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  const int millis = static_cast<int>(((ms % 1000) + 1000) % 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

// Draws 32 independent hex digits and puts dashes before digits 8, 12, 16 and 20, which gives the
// 8-4-4-4-12 shape. No version or variant bits are set.
std::string newSqlGuid() {
  std::random_device rd;
  std::uniform_int_distribution<int> d(0, 15);
  const char* digits = "0123456789ABCDEF";
  std::string g;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) g += '-';
    g += digits[d(rd)];
  }
  return g;
}

namespace {

std::string lowerCase(std::string s) {
  // std::tolower is undefined for negative values, which a plain char above 0x7F may be, hence the
  // cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Replacing characters can make two names equal, so the id keeps the files apart: "a b" with id 5
// and "a-b" with id 6 become "a_b_5" and "a_b_6".
std::string fileStem(const SimDatabase& db) {
  std::string out;
  for (char c : db.name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out + "_" + std::to_string(db.id);
}

std::string joinFolder(const std::string& folder, const std::string& name) {
  // Returning here also keeps back() below from being called on an empty string.
  if (folder.empty()) return name;
  const char sep = corvane::HostFs::isWindowsPath(folder) ? '\\' : '/';
  return folder.back() == sep ? folder + name : folder + sep + name;
}

// An instance with an empty reach list can open no device at all, since any_of over nothing is
// false.
bool inReach(const SimInstance& in, const std::string& device) {
  return std::any_of(in.reach.begin(), in.reach.end(), [&](const std::string& p) { return pathWithin(device, p); });
}

// Little-endian whatever the host's byte order, as the log record layout requires.
void putU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// What a finished backup hands back: the msdb row, plus the figures for the closing messages. When
// an earlier .bak is copied instead, the page counts and the seconds stay zero.
struct BackupDone {
  BackupHistoryRow row;
  std::int64_t dataPages = 0;
  std::int64_t logPages = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
};

// Runs one BACKUP inside the instance's lock: checks, writes the .bak,
// records msdb and moves the database's bases.
BackupDone executeBackup(const SqlSimContext& ctx, SimInstance& in, const BackupStmt& b, const std::string& origin,
                         const std::function<void(int)>& onPercent) {
  // The checks come before the device is opened for writing, so a refused backup leaves a file
  // already at that path as it was. Their order decides which error is raised when several apply.
  SimDatabase* db = in.findDatabase(b.database);
  if (!db) {
    throw SqlError(911, 16, 1,
                   "Database '" + b.database + "' does not exist. Make sure that the name is entered correctly.");
  }
  // Tested ahead of the general state check so that a database in mid-restore gets its own error
  // number instead of the offline one.
  if (db->state == "RESTORING") {
    throw SqlError(927, 14, 2, "Database '" + db->name + "' cannot be opened. It is in the middle of a restore.");
  }
  if (db->state != "ONLINE") {
    throw SqlError(942, 14, 4, "Database '" + db->name + "' cannot be opened because it is offline.");
  }
  if (b.options.compression && equalsIgnoreCase(in.edition, "Express")) {
    throw SqlError(1844, 16, 1,
                   std::string(b.log ? "BACKUP LOG" : "BACKUP DATABASE") +
                       " WITH COMPRESSION is not supported on Express Edition (64-bit).");
  }
  if (b.log && db->recoveryModel == "SIMPLE") {
    throw SqlError(4208, 16, 1,
                   "The statement BACKUP LOG is not allowed while the recovery model is SIMPLE. Use BACKUP "
                   "DATABASE or change the recovery model using ALTER DATABASE.");
  }
  // Besides refusing the statement, this guarantees the value that the first LSN of a log backup
  // is taken from below. A copy-only full does not start the chain, so it does not satisfy this
  // check.
  if (b.log && !db->logChainStartLsn) {
    throw SqlError(4214, 16, 1, "BACKUP LOG cannot be performed because there is no current database backup.");
  }
  // The page filter further down dereferences this base without testing it again.
  if (!b.log && b.options.differential && !db->differentialBaseLsn) {
    throw SqlError(3035, 16, 1,
                   "Cannot perform a differential backup for database \"" + db->name +
                       "\", because a current database backup does not exist. Perform a full database backup by "
                       "reissuing BACKUP DATABASE, omitting the WITH DIFFERENTIAL option.");
  }
  // Reach is tested before the folder's existence, so a path that fails both is reported as access
  // denied (5), not as path not found (3).
  if (!inReach(in, b.device)) {
    throw SqlError(3201, 16, 1,
                   "Cannot open backup device '" + b.device + "'. Operating system error 5(Access is denied.).");
  }
  const fs::path target = mapHostPath(ctx.hostRoot, b.device);
  // The target folder must already exist; a backup does not create it.
  if (!fs::is_directory(target.parent_path())) {
    throw SqlError(3201, 16, 1,
                   "Cannot open backup device '" + b.device +
                       "'. Operating system error 3(The system cannot find the path specified.).");
  }
  // The checks above still apply to a copied .bak, but this branch returns before the LSN counter,
  // the backup bases or the log file are touched. STATS lines and the failure knob have no effect
  // here either.
  if (!ctx.bakFrom.empty()) {
    // Knob: the device gets a copy of an earlier .bak, recorded as it was.
    const Json h = readBakHeader(ctx.bakFrom);
    fs::copy_file(ctx.bakFrom, target, fs::copy_options::overwrite_existing);
    BackupDone out;
    out.row.database = db->name;
    out.row.type = h.value("type", "D")[0];
    out.row.firstLsn = h.value("first_lsn", std::uint64_t{0});
    out.row.lastLsn = h.value("last_lsn", std::uint64_t{0});
    out.row.checkpointLsn = h.value("checkpoint_lsn", std::uint64_t{0});
    out.row.databaseBackupLsn = h.value("database_backup_lsn", std::uint64_t{0});
    // A header without fork ids is recorded as belonging to the database's current fork.
    out.row.firstForkGuid = h.value("first_recovery_fork_guid", db->currentFork());
    out.row.lastForkGuid = h.value("last_recovery_fork_guid", db->currentFork());
    // Headers written below hold null when there is no fork point, so finding the key is not
    // enough.
    if (h.contains("fork_point_lsn") && h["fork_point_lsn"].is_number()) {
      out.row.forkPointLsn = h["fork_point_lsn"].get<std::uint64_t>();
    }
    out.row.copyOnly = h.value("is_copy_only", false);
    out.row.device = b.device;
    out.row.origin = origin;
    // msdb's time zone counts quarter hours: 60 minutes is 4, and -300 minutes is -20.
    out.row.timeZone = in.timeZoneMinutes / 15;
    out.row.finishLocal = localIso(ctx.clock(), in.timeZoneMinutes);
    out.bytes = fs::file_size(target);
    if (ctx.journal) ctx.journal(Json{{"bak_written", b.device}, {"sha256", sha256File(target)}, {"type", h.value("type", "D")}});
    if (!ctx.noHistoryRow) in.history.push_back(out.row);
    return out;
  }
  const SqlDbFile* dataFile = db->dataFile();
  const SqlDbFile* logFile = db->logFile();
  const fs::path dataPath = mapHostPath(ctx.hostRoot, dataFile->physical);
  const fs::path logPath = mapHostPath(ctx.hostRoot, logFile->physical);

  // Elapsed time comes from the steady clock, not ctx.clock, so a test that sets the simulated
  // time does not distort the throughput figure.
  const auto started = std::chrono::steady_clock::now();
  const char type = b.log ? 'L' : (b.options.differential ? 'I' : 'D');
  // The checkpoint uses up an LSN of its own, above that of every page written so far. With the
  // counter at 210 it becomes 211, and the next page write gets 212.
  const std::uint64_t checkpoint = ++db->lsn;
  BackupHistoryRow row;
  row.database = db->name;
  row.type = type;
  row.copyOnly = b.options.copyOnly;
  row.device = b.device;
  row.origin = origin;
  row.timeZone = in.timeZoneMinutes / 15;
  // Read before this backup moves the base, so a full records the checkpoint of the full before
  // it, or 0 for the first.
  row.databaseBackupLsn = db->differentialBaseLsn.value_or(0);
  if (type == 'L') {
    // Each log starts where the previous one ended, and the first starts at the chain's start.
    // After a full with checkpoint 201 and writes 202 to 210, the log backup takes checkpoint 211
    // and covers 201 up to but not including 211; the next begins at 211. The fallback is
    // evaluated even when unused, so the chain start must be set.
    row.firstLsn = db->lastLogBackupLsn.value_or(*db->logChainStartLsn);
    row.lastLsn = checkpoint;
    row.checkpointLsn = db->differentialBaseLsn.value_or(row.firstLsn);
  } else {
    // A full or differential spans just its own checkpoint: first 201, last 202, the end being
    // exclusive.
    row.firstLsn = checkpoint;
    row.checkpointLsn = checkpoint;
    row.lastLsn = checkpoint + 1;
    if (type == 'I') row.differentialBaseLsn = db->differentialBaseLsn;
  }
  // A log that starts at or before the point where the database's fork left
  // its parent spans both forks, as msdb records it.
  row.firstForkGuid = db->currentFork();
  row.lastForkGuid = db->currentFork();
  // With a fork point of 300, a log starting at 250 or at exactly 300 names the parent as its
  // first fork, while one starting at 301 lies wholly on the current fork.
  if (type == 'L' && db->forkPointLsn && !db->forkParentGuid.empty() && row.firstLsn <= *db->forkPointLsn) {
    row.firstForkGuid = db->forkParentGuid;
    row.forkPointLsn = db->forkPointLsn;
  }

  PageFile pages(dataPath, false);
  // Taken from the file's actual length, not the catalog's count; the copy loop and the header
  // both rely on it.
  const std::int64_t pageCount = pages.pageCount();
  std::int64_t logRecords = 0;
  if (type == 'L') {
    // The record count serves as the total for the percentages. A missing log file counts as no
    // records instead of failing the backup.
    std::error_code ec;
    const auto size = fs::file_size(logPath, ec);
    logRecords = ec ? 0 : static_cast<std::int64_t>(size / kLogRecordBytes);
  }

  Json files = Json::array();
  for (const SqlDbFile& f : db->files) {
    std::error_code ec;
    const auto size = fs::file_size(mapHostPath(ctx.hostRoot, f.physical), ec);
    files.push_back({{"logical", f.logical},
                     {"physical", f.physical},
                     {"type", std::string(1, f.type)},
                     {"size", ec ? 0 : static_cast<std::int64_t>(size)}});
  }
  // The header is handed to the writer before any record, so all it states must be settled by now.
  // The copying branch above looks up these same keys and falls back to defaults when one is
  // absent, so a key renamed here would go unnoticed there.
  Json header{{"type", std::string(1, type)},
              {"database", db->name},
              {"family_guid", db->familyGuid},
              {"first_lsn", row.firstLsn},
              {"last_lsn", row.lastLsn},
              {"checkpoint_lsn", row.checkpointLsn},
              {"database_backup_lsn", row.databaseBackupLsn},
              {"differential_base_lsn", row.differentialBaseLsn ? Json(*row.differentialBaseLsn) : Json(nullptr)},
              {"first_recovery_fork_guid", row.firstForkGuid},
              {"last_recovery_fork_guid", row.lastForkGuid},
              {"fork_point_lsn", row.forkPointLsn ? Json(*row.forkPointLsn) : Json(nullptr)},
              {"is_copy_only", row.copyOnly},
              {"recovery_model", db->recoveryModel},
              {"page_count", pageCount},
              {"files", files},
              {"start_time", localIso(ctx.clock(), in.timeZoneMinutes)},
              {"time_zone", row.timeZone},
              {"checksum", b.options.checksum},
              {"record_size", type == 'L' ? kLogRecordBytes : kPageBytes}};

  BakWriter writer(target, header, b.options.compression, ctx.compressionOneBlock);
  // At least 1, so that an empty database or log does not make the percentage divide by zero.
  const std::int64_t total = type == 'L' ? std::max<std::int64_t>(logRecords, 1) : std::max<std::int64_t>(pageCount, 1);
  const int step = b.options.stats.value_or(0);
  // Without STATS the next mark sits above 100 and the reporting loop does not run. Starting it at
  // a step of 0 would make that loop endless.
  int nextPercent = step > 0 ? step : 101;
  std::int64_t done = 0;
  BackupDone out;
  // Counts records gone through, not records written, and reports each mark passed. With 256 pages
  // and STATS = 10, the first batch of 128 reaches 50 percent and gives five lines, 10 to 50; the
  // second gives 60 to 100. A step of 30 ends at 90.
  auto advance = [&](std::int64_t n) {
    done += n;
    const int percent = static_cast<int>(done * 100 / total);
    // Tested before the progress lines, so the call that reaches the limit prints none of its own.
    // The exception leaves before finish(), the history row and the moving of the bases.
    if (ctx.failBackupAtPercent && percent >= *ctx.failBackupAtPercent) {
      throw SqlError(3203, 16, 1,
                     "Read on \"" + dataFile->physical +
                         "\" failed: 23(Data error (cyclic redundancy check).)");
    }
    while (percent >= nextPercent && nextPercent <= 100) {
      if (onPercent) onPercent(nextPercent);
      nextPercent += step;
    }
  };
  if (type == 'L') {
    std::vector<std::uint8_t> rec(kLogRecordBytes);
    forEachLogRecord(logPath, [&](const LogRecord& r) {
      // The range is half-open: a record at the first LSN belongs to this backup, and one at the
      // last LSN to the next. This keeps consecutive logs free of both gaps and overlaps.
      if (r.lsn < row.firstLsn || r.lsn >= row.lastLsn) return;
      // Rebuilds the log file's own record layout in a reused buffer: LSN at byte 0, time at byte
      // 8, page from byte 16.
      putU64(rec.data(), r.lsn);
      putU64(rec.data() + 8, static_cast<std::uint64_t>(r.timeMs));
      std::copy(r.page.begin(), r.page.end(), rec.begin() + 16);
      writer.addRecord(rec.data(), rec.size());
      ++out.logPages;
      advance(1);
    });
  } else {
    // 128 pages of 8 KiB make a 1 MiB read, and also set how finely progress moves.
    constexpr std::int64_t kBatch = 128;
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(kBatch) * kPageBytes);
    for (std::int64_t first = 0; first < pageCount; first += kBatch) {
      const std::int64_t n = std::min(kBatch, pageCount - first);
      pages.readPages(first, n, buf.data());
      for (std::int64_t k = 0; k < n; ++k) {
        const std::uint8_t* page = buf.data() + k * static_cast<std::int64_t>(kPageBytes);
        // A page at or below the base is already in the full backup. With base 201, a page stamped
        // 200 is skipped and one stamped 202 is taken; 201 itself went to the checkpoint, not to a
        // page.
        if (type == 'I' && pageLsn(page) <= *db->differentialBaseLsn) continue;
        writer.addRecord(page, kPageBytes);
        ++out.dataPages;
      }
      // The whole batch counts, skipped pages included, so a differential that writes little still
      // reaches 100 percent.
      advance(n);
    }
    // A fixed figure for the messages; no log records are written to a full or differential .bak.
    out.logPages = 2;
  }
  // With no page or record counted, progress jumps to 100 percent, so an empty log backup still
  // prints its STATS lines and still meets the failure knob.
  if (done == 0) advance(total);
  // The bases, the log file and the history change only after the .bak is finished. A failure
  // while writing therefore leaves the log records in place for another attempt.
  const std::string sha = writer.finish();
  out.bytes = writer.bytesWritten();
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  row.finishLocal = localIso(ctx.clock(), in.timeZoneMinutes);
  if (ctx.journal) ctx.journal(Json{{"bak_written", b.device}, {"sha256", sha}, {"type", std::string(1, type)}});

  // The database's bases move as SQL Server moves them.
  if (type == 'D' && !row.copyOnly) {
    db->differentialBaseLsn = row.checkpointLsn;
    // Only the full that begins the chain empties the log. Later fulls leave it alone, so log
    // backups carry on across them without a gap.
    if (db->recoveryModel != "SIMPLE" && !db->logChainStartLsn) {
      db->logChainStartLsn = row.checkpointLsn;
      truncateLog(logPath);
    }
  }
  // The end LSN and the truncation go together: emptying the log without moving the LSN would make
  // the next backup claim a range whose records are gone. A copy-only log does neither, so the
  // next regular log covers the same records again.
  if (type == 'L' && !row.copyOnly) {
    db->lastLogBackupLsn = row.lastLsn;
    truncateLog(logPath);
  }
  // The knob hides just the row; the bases above have moved all the same.
  if (!ctx.noHistoryRow) in.history.push_back(row);
  out.row = row;
  return out;
}

std::string throughput(std::uint64_t bytes, double seconds) {
  char buf[64];
  // The floor avoids dividing by zero when the time is 0, as it is for a copied .bak. 2097152
  // bytes in half a second print as "0.500 seconds (4.000 MB/sec)".
  const double s = std::max(seconds, 0.001);
  std::snprintf(buf, sizeof buf, "%.3f seconds (%.3f MB/sec)", s, static_cast<double>(bytes) / 1048576.0 / s);
  return buf;
}

}  // namespace

SqlSession::SqlSession(SqlSimContext context, std::string instance, std::string login)
    : context_(std::move(context)), instance_(std::move(instance)), login_(std::move(login)) {
  // The default instance goes by the computer name alone; a named one is appended after a
  // backslash.
  serverName_ = equalsIgnoreCase(instance_, "MSSQLSERVER") ? context_.computerName
                                                           : context_.computerName + "\\" + instance_;
}

bool SqlSession::runBatch(const std::string& text, SqlOutputSink& sink) {
  std::vector<SqlStatement> statements;
  try {
    // The whole text is parsed before anything runs, so a syntax error in the last statement keeps
    // the first from running too. An error while running differs: the statements before it keep
    // their effect.
    statements = parseSqlBatch(text);
  } catch (const SqlError& e) {
    sink.error(e);
    return false;
  }
  for (const SqlStatement& s : statements) {
    try {
      run(s, sink);
    } catch (const SqlError& e) {
      sink.error(e);
      return false;
    }
  }
  return true;
}

// Tests the statement for each known shape in turn; a branch that matches returns. Failures that
// should end the batch leave as SqlError, which is the one type runBatch catches.
void SqlSession::run(const SqlStatement& statement, SqlOutputSink& sink) {
  SqlInstanceStore store(context_.hostRoot, instance_);
  if (const auto* s = std::get_if<SetNocountStmt>(&statement)) {
    // Kept in the session, so it also holds for later batches, until the next SET NOCOUNT.
    nocount_ = s->on;
    return;
  }
  if (std::holds_alternative<SelectOneStmt>(statement)) {
    sink.resultSet(ResultSet{{""}, {11}, {{std::string("1")}}}, nocount_);
    return;
  }
  if (std::holds_alternative<ListDatabasesStmt>(statement)) {
    const SimInstance in = store.read();
    std::vector<const SimDatabase*> dbs;
    for (const SimDatabase& d : in.databases) {
      // Ids 1 to 4 are SQL Server's system databases, which are left out along with databases that
      // are not online.
      if (d.id > 4 && d.state == "ONLINE") dbs.push_back(&d);
    }
    // The pointers refer into the catalog copy above, which must outlive them. Comparing lowered
    // names puts "beta" before "Gamma", where a plain byte comparison would not.
    std::sort(dbs.begin(), dbs.end(),
              [](const SimDatabase* a, const SimDatabase* b) { return lowerCase(a->name) < lowerCase(b->name); });
    ResultSet rs{{""}, {512}, {}};
    // Hex keeps spaces and non-ASCII letters in a name from upsetting the output's columns: "ab"
    // is sent as "61006200".
    for (const SimDatabase* d : dbs) rs.rows.push_back({utf16HexOf(d->name)});
    sink.resultSet(rs, nocount_);
    return;
  }
  if (const auto* s = std::get_if<DatabaseColumnStmt>(&statement)) {
    const SimInstance in = store.read();
    const bool state = s->column == DatabaseColumnStmt::Column::state;
    ResultSet rs{{state ? "state_desc" : "recovery_model_desc"}, {60}, {}};
    // An exact name match, as the default collation compares.
    if (const SimDatabase* d = in.findDatabase(s->database)) {
      rs.rows.push_back({state ? d->state : d->recoveryModel});
    }
    sink.resultSet(rs, nocount_);
    return;
  }
  if (const auto* s = std::get_if<BackupHistoryStmt>(&statement)) {
    const SimInstance in = store.read();
    ResultSet rs{{"type", "first_lsn", "last_lsn", "checkpoint_lsn", "database_backup_lsn", "differential_base_lsn",
                  "is_copy_only", "", "time_zone", "first_recovery_fork_guid", "last_recovery_fork_guid",
                  "fork_point_lsn"},
                 {4, 25, 25, 25, 25, 25, 12, 23, 9, 36, 36, 25},
                 {}};
    auto orNull = [](const std::string& guid) { return guid.empty() ? std::nullopt : std::optional<std::string>(guid); };
    for (const BackupHistoryRow& h : in.history) {
      // Both sides are normalised before comparing. A device that was backed up to more than once
      // gives a row for each backup, in history order.
      if (comparablePath(h.device) != comparablePath(s->device)) continue;
      // The cells must keep the order of the twelve column names and widths above; nothing checks
      // that they match.
      rs.rows.push_back({std::string(1, h.type), std::to_string(h.firstLsn), std::to_string(h.lastLsn),
                         std::to_string(h.checkpointLsn), std::to_string(h.databaseBackupLsn),
                         h.differentialBaseLsn ? std::optional<std::string>(std::to_string(*h.differentialBaseLsn))
                                               : std::nullopt,
                         std::string(h.copyOnly ? "1" : "0"), h.finishLocal, std::to_string(h.timeZone),
                         orNull(h.firstForkGuid), orNull(h.lastForkGuid),
                         h.forkPointLsn ? std::optional<std::string>(std::to_string(*h.forkPointLsn)) : std::nullopt});
    }
    sink.resultSet(rs, nocount_);
    return;
  }
  if (const auto* b = std::get_if<BackupStmt>(&statement)) {
    const std::string verb = b->log ? "BACKUP LOG" : "BACKUP DATABASE";
    try {
      // The callback runs while update() is still in progress, so percent lines reach the sink
      // during the backup, and the delay knob lengthens the backup itself.
      const BackupDone done = store.update([&](SimInstance& in) {
        return executeBackup(context_, in, *b, "sqlcmd", [&](int percent) {
          if (context_.statsDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(context_.statsDelayMs));
          sink.message(std::to_string(percent) + " percent processed.");
        });
      });
      const SimInstance in = store.read();
      const SimDatabase* db = in.findDatabase(b->database);
      // A log backup copies no data pages, so it prints only the line for the log file.
      if (!b->log) {
        sink.message("Processed " + std::to_string(done.dataPages) + " pages for database '" + db->name +
                     "', file '" + db->dataFile()->logical + "' on file 1.");
      }
      sink.message("Processed " + std::to_string(done.logPages) + " pages for database '" + db->name + "', file '" +
                   db->logFile()->logical + "' on file 1.");
      const std::string what = b->log ? "BACKUP LOG" : (b->options.differential ? "BACKUP DATABASE WITH DIFFERENTIAL"
                                                                               : "BACKUP DATABASE");
      // The sum covers both lines above: a full of 128 pages reports 128, then 2, then 130 in
      // total.
      sink.message(what + " successfully processed " + std::to_string(done.dataPages + done.logPages) +
                   " pages in " + throughput(done.bytes, done.seconds) + ".");
    } catch (const SqlError& e) {
      // Two errors come out, in SQL Server's order: the cause goes to the sink here, and the 3013
      // thrown next is passed on by runBatch, which then stops the batch.
      sink.error(e);
      throw SqlError(3013, 16, 1, verb + " is terminating abnormally.");
    } catch (const std::exception& e) {
      // File system and page file failures are not SqlErrors. Wrapping them as 3201 with the
      // system's text lets them end the batch the same way.
      sink.error(SqlError(3201, 16, 1, "Cannot open backup device '" + b->device + "'. " + e.what()));
      throw SqlError(3013, 16, 1, verb + " is terminating abnormally.");
    }
    return;
  }
  if (const auto* f = std::get_if<FileListStmt>(&statement)) {
    runFileListOnly(context_, instance_, *f, nocount_, sink);
    return;
  }
  if (const auto* r = std::get_if<RestoreStmt>(&statement)) {
    runRestore(context_, instance_, login_, *r, sink);
    return;
  }
}

void addDatabase(const SqlSimContext& ctx, const std::string& instance, const NewDatabase& nd) {
  SqlInstanceStore store(ctx.hostRoot, instance);
  store.update([&](SimInstance& in) {
    // A control operation reports to its caller through std::runtime_error; SqlError is for
    // failures of statements.
    if (in.findDatabase(nd.name)) throw std::runtime_error("database " + nd.name + " exists");
    SimDatabase db;
    // The counter only moves forward here, so a database made again under an old name gets a new
    // id, and with it new data, log and undo files.
    db.id = in.nextDatabaseId++;
    db.name = nd.name;
    db.recoveryModel = nd.recoveryModel;
    db.familyGuid = newSqlGuid();
    db.pageCount = nd.pages;
    const std::string stem = fileStem(db);
    // The data file must come first and the log second, as the code below picks them by index.
    db.files.push_back(SqlDbFile{nd.name, joinFolder(nd.folder, stem + ".mdf"), 'D'});
    db.files.push_back(SqlDbFile{nd.name + "_log", joinFolder(nd.folder, stem + "_log.ldf"), 'L'});
    const fs::path dataPath = mapHostPath(ctx.hostRoot, db.files[0].physical);
    fs::create_directories(dataPath.parent_path());
    PageFile pages(dataPath, true);
    // A file left at this path may already hold pages, so it is emptied before the new ones are
    // written.
    pages.truncatePages(0);
    for (std::int64_t p = 0; p < nd.pages; ++p) {
      // Each initial page gets its own LSN, but neither a log nor an undo record, so snapshotAt
      // cannot go back beyond this state.
      const PageBytes page = makePage(static_cast<std::uint32_t>(p), ++db.lsn, nd.seed);
      pages.writePage(p, page.data());
    }
    truncateLog(mapHostPath(ctx.hostRoot, db.files[1].physical));
    // The database joins the catalog last, so a failure while its files are being made adds no
    // entry.
    in.databases.push_back(std::move(db));
  });
}

void dropDatabase(const SqlSimContext& ctx, const std::string& instance, const std::string& name) {
  SqlInstanceStore store(ctx.hostRoot, instance);
  store.update([&](SimInstance& in) {
    SimDatabase* db = in.findDatabase(name);
    if (!db) throw std::runtime_error("no database " + name);
    std::error_code ec;
    // The error code is ignored on purpose: a file that is already gone must not stop the drop.
    for (const SqlDbFile& f : db->files) fs::remove(mapHostPath(ctx.hostRoot, f.physical), ec);
    fs::remove(undoPath(ctx.hostRoot, in.name, db->id), ec);
    // db points into the vector that erase_if rearranges, so the id is copied out first.
    const int id = db->id;
    std::erase_if(in.databases, [id](const SimDatabase& d) { return d.id == id; });
  });
}

std::pair<std::uint64_t, std::uint64_t> writePages(const SqlSimContext& ctx, const std::string& instance,
                                                   const PageWrite& w) {
  SqlInstanceStore store(ctx.hostRoot, instance);
  return store.update([&](SimInstance& in) {
    SimDatabase* db = in.findDatabase(w.database);
    if (!db) throw std::runtime_error("no database " + w.database);
    // One time serves all pages of the call. A snapshot by time therefore sees the whole write or
    // none of it, whereas one by LSN can cut it in the middle.
    const SimTime at = w.at.value_or(ctx.clock());
    const std::int64_t timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    PageFile pages(mapHostPath(ctx.hostRoot, db->dataFile()->physical), false);
    const fs::path logPath = mapHostPath(ctx.hostRoot, db->logFile()->physical);
    // Until the chain has started, and throughout under SIMPLE, writes change the data and undo
    // files but leave no log record.
    const bool logged = db->recoveryModel != "SIMPLE" && db->logChainStartLsn.has_value();
    const std::uint64_t firstLsn = db->lsn + 1;
    const fs::path undo = undoPath(ctx.hostRoot, in.name, db->id);
    fs::create_directories(undo.parent_path());
    for (std::int64_t k = 0; k < w.count; ++k) {
      const std::int64_t pageNo = w.first + k;
      const std::uint64_t lsn = ++db->lsn;
      // The page's earlier bytes; a page past the end is marked by a zero
      // magic, so undoing it shortens the file again.
      PageBytes before(kPageBytes, 0);
      if (pageNo < pages.pageCount()) {
        pages.readPages(pageNo, 1, before.data());
      } else {
        // Bytes 0 to 3 get the page number in little-endian, where pageNumber() looks for it; the
        // zeros left in bytes 4 to 7 are the mark.
        for (int b = 0; b < 4; ++b) before[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(pageNo >> (8 * b));
      }
      // Stored under the new write's LSN, not that of the saved bytes, because snapshotAt picks
      // what to undo by the write that replaced them. It goes to disk before the page is
      // overwritten, while the old bytes still exist there too.
      appendLogRecord(undo, LogRecord{lsn, timeMs, std::move(before)});
      PageBytes page = makePage(static_cast<std::uint32_t>(pageNo), lsn, w.seed);
      pages.writePage(pageNo, page.data());
      if (logged) appendLogRecord(logPath, LogRecord{lsn, timeMs, std::move(page)});
    }
    // Rewriting pages inside the file must not lower the count: with 128 pages, writing 16 from
    // page 120 gives 136, and writing 4 from page 0 leaves 128.
    db->pageCount = std::max(db->pageCount, w.first + w.count);
    // With a count of 0 no LSN is used, and the first value returned is one above the last.
    return std::make_pair(firstLsn, db->lsn);
  });
}

// Named by id instead of by name, so databases that bear the same name one after the other do not
// share an undo file.
fs::path undoPath(const fs::path& hostRoot, const std::string& instance, int databaseId) {
  return SqlInstanceStore::instanceFolder(hostRoot, instance) / "undo" / (std::to_string(databaseId) + ".undo");
}

void snapshotAt(const SqlSimContext& ctx, const std::string& instance, const std::string& database,
                std::optional<std::uint64_t> atLsn, std::optional<SimTime> atTime, const fs::path& out) {
  const SimInstance in = SqlInstanceStore(ctx.hostRoot, instance).read();
  const SimDatabase* db = in.findDatabase(database);
  if (!db) throw std::runtime_error("no database " + database);
  // Starts from the current file and works backwards on the copy; the database's own files are
  // only read.
  fs::copy_file(mapHostPath(ctx.hostRoot, db->dataFile()->physical), out, fs::copy_options::overwrite_existing);
  const std::int64_t atMs =
      atTime ? std::chrono::duration_cast<std::chrono::milliseconds>(atTime->time_since_epoch()).count() : 0;
  std::vector<LogRecord> later;
  forEachLogRecord(undoPath(ctx.hostRoot, instance, db->id), [&](const LogRecord& r) {
    // When both limits are given, the LSN decides. The comparison is strict, so a write exactly at
    // the limit stays in the snapshot.
    if (atLsn ? r.lsn > *atLsn : r.timeMs > atMs) later.push_back(r);
  });
  PageFile pages(out, false);
  // Newest first, so that the oldest saved bytes land last. If a page was written at 202 and again
  // at 205 and the snapshot is for 201, undoing 205 restores the bytes of 202, and undoing 202
  // then restores those from before it. The other order would leave the bytes of 202.
  for (auto it = later.rbegin(); it != later.rend(); ++it) {
    const std::uint8_t* p = it->page.data();
    const bool existed = p[4] | p[5] | p[6] | p[7];
    if (existed) {
      pages.writePage(static_cast<std::int64_t>(pageNumber(p)), p);
    } else {
      // Taking the smaller count keeps the call from lengthening a file that is already shorter.
      // Undoing appended pages 130 and 131 cuts it to 131 pages, then to 130.
      pages.truncatePages(std::min<std::int64_t>(pages.pageCount(), static_cast<std::int64_t>(pageNumber(p))));
    }
  }
  pages.sync();
}

BackupHistoryRow foreignBackup(const SqlSimContext& ctx, const std::string& instance, const std::string& database,
                               char type, const std::string& device, bool copyOnly) {
  SqlInstanceStore store(ctx.hostRoot, instance);
  BackupStmt b;
  // Types other than 'L' and 'I' are taken as a full backup.
  b.log = type == 'L';
  b.database = database;
  b.device = device;
  b.options.differential = type == 'I';
  b.options.copyOnly = copyOnly;
  b.options.format = !b.log;
  // Goes through the same checks and moves the same bases as a BACKUP statement, so a foreign log
  // that is not copy-only takes its records out of the next log backup. The empty callback drops
  // progress lines, and a SqlError reaches the caller directly, without the closing 3013.
  return store.update([&](SimInstance& in) { return executeBackup(ctx, in, b, "foreign", {}).row; });
}

}  // namespace srvsim
