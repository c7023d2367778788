/*
 * Carries out RESTORE FILELISTONLY, RESTORE DATABASE and RESTORE LOG on the simulated server. A
 * restore runs inside SqlInstanceStore::update: the backup's header and then its content are
 * checked, the statement is matched with the backup's type, and the page records go into the
 * database's data file. The catalog fields restoredLsn, restoredFullCheckpoint and
 * restoredForkGuid carry the position from one statement to the next, so a sequence begins with a
 * full WITH NORECOVERY, goes on with differentials or logs, and ends with a recovering restore
 * that sets the database ONLINE. A failure goes to the sink as its specific SqlError, then 3013 is
 * thrown.
 */
#include "sql/sql_restore.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "sql/bak_format.h"
#include "sql/host_paths.h"
#include "sql/page_store.h"

namespace srvsim {

namespace fs = std::filesystem;

namespace {

// One matching prefix is enough. An instance with an empty reach list can open nothing, since
// any_of over no elements is false.
bool inReach(const SimInstance& in, const std::string& path) {
  return std::any_of(in.reach.begin(), in.reach.end(), [&](const std::string& p) { return pathWithin(path, p); });
}

// Reach is tested before existence, so a path outside it gives error 5 whether or not a file is
// there. Whatever readBakHeader throws as a std::exception becomes 3241, which lets callers handle
// SqlError alone.
Json openBackupHeader(const SqlSimContext& ctx, const SimInstance& in, const std::string& device) {
  if (!inReach(in, device)) {
    throw SqlError(3201, 16, 2, "Cannot open backup device '" + device + "'. Operating system error 5(Access is denied.).");
  }
  const auto path = mapHostPath(ctx.hostRoot, device);
  if (!fs::exists(path)) {
    throw SqlError(3201, 16, 2,
                   "Cannot open backup device '" + device +
                       "'. Operating system error 2(The system cannot find the file specified.).");
  }
  try {
    return readBakHeader(path);
  } catch (const std::exception&) {
    throw SqlError(3241, 16, 0,
                   "The media family on device '" + device +
                       "' is incorrectly formed. SQL Server cannot process this media family.");
  }
}

// Reads eight little-endian bytes, starting from the highest: 01 02 followed by six zeros gives
// 0x0201, which is 513. The caller must have eight bytes at p.
std::uint64_t getU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// "YYYY-MM-DDThh:mm:ss" (any language) or "YYYY-MM-DD hh:mm:ss" (read by the
// login's DATEFORMAT: british takes it as year-day-month), in the instance's
// time zone; epoch milliseconds UTC.
std::optional<std::int64_t> parseStopAt(const std::string& text, const std::string& language, int tzMinutes) {
  int y = 0, a = 0, b = 0, hh = 0, mm = 0, ss = 0;
  char sep = 0;
  // All seven fields must be read, but text after the seconds, such as a fraction, is ignored.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &a, &b, &sep, &hh, &mm, &ss) != 7) return std::nullopt;
  int month = a, day = b;
  // Only the form with a space depends on the language: the fields 05-03 then mean month 3, day 5
  // for british, and month 5, day 3 otherwise. The range check comes after the swap so that it
  // tests the final month and day.
  if (sep == ' ' && language == "british") std::swap(month, day);
  if (sep != 'T' && sep != ' ') return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC, whatever the zone of the host process. The instance's offset
  // is then taken off: at +120 minutes, 12:00 local becomes 10:00 UTC, 7200000 ms less.
  const std::int64_t local = static_cast<std::int64_t>(timegm(&tm)) * 1000;
  return local - static_cast<std::int64_t>(tzMinutes) * 60000;
}

// pages counts page writes, so a page that occurs in several log records is counted each time. An
// empty note means there is no extra message.
struct RestoreDone {
  std::int64_t pages = 0;
  std::string note;
};

// Applies one backup to the catalog entry and its data file. It must run within the store's
// update: a throw keeps the catalog from being written back, but pages already written to disk are
// not rolled back, which is why the checks stand ahead of the writes in each branch.
RestoreDone executeRestore(const SqlSimContext& ctx, SimInstance& in, const std::string& login, const RestoreStmt& s) {
  const Json header = openBackupHeader(ctx, in, s.device);
  const fs::path bak = mapHostPath(ctx.hostRoot, s.device);
  const std::string type = header.value("type", "D");
  SimDatabase* db = in.findDatabase(s.database);
  const bool recover = !s.options.norecovery;
  RestoreDone done;

  // The whole file is read and checked before anything changes; the records
  // are then read again as they are applied, so memory stays flat however
  // large the backup.
  try {
    const BakContents c = readBak(bak);
    if (ctx.journal) ctx.journal(Json{{"bak_read", s.device}, {"sha256", c.sha256}});
  } catch (const BakDamagedError&) {
    throw SqlError(3189, 16, 1, "Damage to the backup set was detected.");
  } catch (const BakFormatError&) {
    throw SqlError(3241, 16, 0, "The media family on device '" + s.device + "' is incorrectly formed.");
  }
  struct Record {
    const std::uint8_t* data_;
    const std::uint8_t* data() const { return data_; }
  };
  // Each call reads the backup again from the start, so a LOG restore with STOPAT makes one pass
  // to find the earliest time and another to apply. The pointer in a Record is meant for use
  // during the callback only.
  auto forEachRecord = [&](const std::function<void(const Record&)>& each) {
    readBak(bak, [&](const std::uint8_t* r, std::size_t) { each(Record{r}); });
  };
  if (type == "L" && s.log == false) throw SqlError(3135, 16, 2, "The backup set in file '" + s.device + "' was created by BACKUP LOG and cannot be used for this restore operation.");
  if (type != "L" && s.log) throw SqlError(3135, 16, 2, "The backup set in file '" + s.device + "' was created by BACKUP DATABASE and cannot be used for this restore operation.");

  if (type == "D") {
    // REPLACE is demanded only over an ONLINE database. One left RESTORING can be started again
    // from a full without it.
    if (db && db->state == "ONLINE" && !s.options.replace) {
      throw SqlError(3159, 16, 1,
                     "The tail of the log for the database \"" + db->name +
                         "\" has not been backed up. Use BACKUP LOG WITH NORECOVERY to backup the log if it contains "
                         "work you do not want to lose. Use the WITH REPLACE or WITH STOPAT clause of the RESTORE "
                         "statement to just overwrite the contents of the log.");
    }
    std::vector<SqlDbFile> files;
    for (const Json& f : header.value("files", Json::array())) {
      SqlDbFile file{f.value("logical", ""), f.value("physical", ""), f.value("type", "D")[0]};
      // The loop does not stop at a match, so if a logical name is moved twice the last target
      // wins.
      for (const auto& [logical, physical] : s.options.moves) {
        if (equalsIgnoreCase(logical, file.logical)) file.physical = physical;
      }
      files.push_back(file);
    }
    for (const auto& [movedLogical, physical] : s.options.moves) {
      // C++17 does not let a lambda capture a structured binding, so the name is bound to an
      // ordinary reference first.
      const std::string& logical = movedLogical;
      const bool known = std::any_of(files.begin(), files.end(),
                                     [&](const SqlDbFile& f) { return equalsIgnoreCase(f.logical, logical); });
      if (!known) {
        throw SqlError(3234, 16, 2,
                       "Logical file '" + logical + "' is not part of database '" + s.database +
                           "'. Use RESTORE FILELISTONLY to list the logical file names.");
      }
    }
    for (const SqlDbFile& f : files) {
      for (const SimDatabase& other : in.databases) {
        // The database being replaced may reuse its own files. When db is null nothing is skipped,
        // and the new files are compared with those of every database.
        if (&other == db) continue;
        for (const SqlDbFile& of : other.files) {
          if (comparablePath(of.physical) == comparablePath(f.physical)) {
            throw SqlError(1834, 16, 1,
                           "The file '" + f.physical + "' cannot be overwritten.  It is being used by database '" +
                               other.name + "'.");
          }
        }
      }
      if (!inReach(in, f.physical)) {
        throw SqlError(5133, 16, 1,
                       "Directory lookup for the file \"" + f.physical +
                           "\" failed with the operating system error 5(Access is denied.).");
      }
    }
    if (!db) {
      SimDatabase fresh;
      fresh.id = in.nextDatabaseId++;
      fresh.name = s.database;
      in.databases.push_back(fresh);
      // The pointer is taken after push_back, which may move the vector's elements. Adding another
      // database later in this function would leave db dangling.
      db = &in.databases.back();
    }
    // The file list has to be set first, because dataFile() and logFile() below look up the
    // restored paths in it.
    db->files = files;
    db->familyGuid = header.value("family_guid", "");
    db->recoveryModel = header.value("recovery_model", "FULL");
    const fs::path dataPath = mapHostPath(ctx.hostRoot, db->dataFile()->physical);
    fs::create_directories(dataPath.parent_path());
    PageFile pages(dataPath, true);
    pages.truncatePages(0);
    // The pages' earlier history no longer leads to what the file holds.
    fs::remove(undoPath(ctx.hostRoot, in.name, db->id));
    forEachRecord([&](const Record& r) {
      // In full and differential backups a record is the page itself, and the page's own number
      // decides where it is written. Log records carry 16 bytes ahead of the page.
      pages.writePage(static_cast<std::int64_t>(pageNumber(r.data())), r.data());
      ++done.pages;
    });
    db->pageCount = header.value("page_count", std::int64_t{0});
    truncateLog(mapHostPath(ctx.hostRoot, db->logFile()->physical));
    // The database's counter does not go backwards: with lsn at 1500 and a backup ending at 1200
    // it stays 1500, while restoredLsn becomes 1200. The next log is matched against restoredLsn.
    db->lsn = std::max(db->lsn, header.value("last_lsn", std::uint64_t{0}));
    db->restoredLsn = header.value("last_lsn", std::uint64_t{0});
    db->restoredFullCheckpoint = header.value("checkpoint_lsn", std::uint64_t{0});
    db->restoredForkGuid = header.value("last_recovery_fork_guid", db->familyGuid);
    // Set even when recovery was asked for; the recovery block at the end then turns it to ONLINE.
    db->state = "RESTORING";
  } else {
    // restoredLsn is set by a full and cleared by recovery, so having a value means a restore
    // sequence is open. restoredFullCheckpoint is set and cleared along with it, which the
    // dereference below relies on.
    if (!db || db->state != "RESTORING" || !db->restoredLsn) {
      throw SqlError(3117, 16, 1,
                     "The log or differential backup cannot be restored because no files are ready to rollforward.");
    }
    PageFile pages(mapHostPath(ctx.hostRoot, db->dataFile()->physical), false);
    if (type == "I") {
      const Json base = header.value("differential_base_lsn", Json());
      // The differential must be based on the very full that was restored, and the data must not
      // be past its start. With checkpoint 1000 and data at 1100, base 1000 with first_lsn 1200 is
      // accepted; base 900 is refused, and so is the first one once logs have taken the data to
      // 1300.
      if (base.is_null() || base.get<std::uint64_t>() != *db->restoredFullCheckpoint ||
          *db->restoredLsn > header.value("first_lsn", std::uint64_t{0})) {
        throw SqlError(3136, 16, 1,
                       "This differential backup cannot be restored because the database has not been restored to "
                       "the correct earlier state.");
      }
      forEachRecord([&](const Record& r) {
        pages.writePage(static_cast<std::int64_t>(pageNumber(r.data())), r.data());
        ++done.pages;
      });
      db->restoredLsn = header.value("last_lsn", std::uint64_t{0});
      db->restoredForkGuid = header.value("last_recovery_fork_guid", db->restoredForkGuid);
    } else {
      const std::uint64_t first = header.value("first_lsn", std::uint64_t{0});
      const std::uint64_t last = header.value("last_lsn", std::uint64_t{0});
      const std::uint64_t reached = *db->restoredLsn;
      // The log must cover the point reached. With data at 1200, a log from 1250 to 1400 leaves a
      // gap and one from 1100 to 1150 ends too early, but one from 1100 to 1400 is accepted and
      // its records below 1200 are skipped.
      if (first > reached) {
        throw SqlError(4305, 16, 1,
                       "The log in this backup set begins at LSN " + std::to_string(first) +
                           ", which is too recent to apply to the database. An earlier log backup that includes LSN " +
                           std::to_string(reached) + " can be restored.");
      }
      if (last < reached) {
        throw SqlError(4326, 16, 1,
                       "The log in this backup set terminates at LSN " + std::to_string(last) +
                           ", which is too early to apply to the database. A more recent log backup that includes LSN " +
                           std::to_string(reached) + " can be restored.");
      }
      // The log must lie on the recovery path the restored data is on. A log
      // on one fork needs data on that fork. A log spanning a fork point
      // holds its first fork up to that point and its last fork after it,
      // so it may follow data on the first fork that has not passed the
      // point, or data on the last fork (a full or differential taken after
      // the restore that began it), which starts at the point or later.
      const std::string firstFork = header.value("first_recovery_fork_guid", std::string());
      const std::string lastFork = header.value("last_recovery_fork_guid", firstFork);
      const Json forkPoint = header.value("fork_point_lsn", Json());
      const std::string& dataFork = db->restoredForkGuid;
      bool onPath = true;
      // Forks are compared only when both sides name one; otherwise the LSN checks above decide
      // alone.
      if (!firstFork.empty() && !dataFork.empty()) {
        if (firstFork == lastFork || !forkPoint.is_number()) {
          onPath = dataFork == firstFork;
        } else {
          const std::uint64_t point = forkPoint.get<std::uint64_t>();
          // With the fork point at 1500, data on the first fork passes at 1400 and fails at 1600;
          // data on the last fork passes at 1600 and fails at 1400.
          onPath = (dataFork == firstFork && reached <= point) || (dataFork == lastFork && reached >= point);
        }
      }
      if (!onPath) {
        throw SqlError(4330, 16, 1,
                       "This backup set cannot be applied because it is on a recovery path that is inconsistent with "
                       "the database. The recovery path is the sequence of data and log backups that have brought the "
                       "database to a particular recovery point. Find a compatible backup to restore, or restore the "
                       "rest of the database to match a recovery point within this backup set, which will restore the "
                       "database to a different point in time.");
      }
      std::optional<std::int64_t> stop;
      if (s.options.stopAt) {
        // The login's language decides how the date is read; a login that is not in the catalog is
        // treated as us_english.
        const SqlLogin* l = in.findLogin(login);
        stop = parseStopAt(*s.options.stopAt, l ? l->language : "us_english", in.timeZoneMinutes);
        if (!stop) throw SqlError(241, 16, 1, "Conversion failed when converting date and/or time from character string.");
        std::optional<std::int64_t> earliest;
        forEachRecord([&](const Record& r) {
          // A log record starts with its LSN, then its time in epoch milliseconds. Records the
          // data already holds are passed over, so this is the time of the first one that would be
          // applied.
          if (!earliest && getU64(r.data()) >= reached) earliest = static_cast<std::int64_t>(getU64(r.data() + 8));
        });
        if (earliest && *stop < *earliest && reached <= first) {
          throw SqlError(4338, 16, 1,
                         "The STOPAT clause specifies a point too early to allow this backup set to be restored. Choose "
                         "a different stop point or use RESTORE DATABASE WITH RECOVERY to recover at the current point.");
        }
      }
      bool stoppedInside = false;
      std::uint64_t newReached = last;
      // reached is the first LSN still to be applied. With data at 1200, records 1200, 1201 and
      // 1202 stamped 10:00, 10:05 and 10:10, and a stop at 10:05, the first two are written and
      // newReached becomes 1202. The time test is strict, so a record stamped exactly at the stop
      // point is included.
      forEachRecord([&](const Record& r) {
        const std::uint64_t lsn = getU64(r.data());
        if (stoppedInside || lsn < reached) return;
        if (stop && static_cast<std::int64_t>(getU64(r.data() + 8)) > *stop) {
          stoppedInside = true;
          newReached = lsn;
          return;
        }
        pages.writePage(static_cast<std::int64_t>(pageNumber(r.data() + 16)), r.data() + 16);
        ++done.pages;
      });
      db->restoredLsn = newReached;
      // The data moves to the log's last fork only once it is past the fork point. With the point
      // at 1500, stopping at 1400 leaves restoredForkGuid as it was, while reaching 1600 changes
      // it.
      if (!lastFork.empty() && !(forkPoint.is_number() && newReached <= forkPoint.get<std::uint64_t>())) {
        db->restoredForkGuid = lastFork;
      }
      // The log spans up to the moment it was taken: a stop point after its
      // last record but not after that moment still lies inside it.
      const std::optional<std::int64_t> logEnd =
          parseStopAt(header.value("start_time", std::string()).substr(0, 19), "us_english",
                      header.value("time_zone", 0) * 15);
      if (stop && !stoppedInside && logEnd && *stop <= *logEnd) stoppedInside = true;
      if (stop && !stoppedInside) {
        // Past this log's end: the database waits for the next one, as documented.
        done.note = "This log file contains records logged before the designated mark. The database is being left in "
                    "the Restoring state so you can apply another log file.";
        // Returns ahead of the recovery block, so the database stays RESTORING even if recovery
        // was requested. As nothing is thrown, the progress made is still saved.
        return done;
      }
    }
  }
  if (recover) {
    // Recovery starts a new fork where the restored data ends.
    db->forkParentGuid = db->restoredForkGuid.empty() ? db->currentFork() : db->restoredForkGuid;
    db->recoveryForkGuid = newSqlGuid();
    db->forkPointLsn = db->restoredLsn;
    db->restoredForkGuid.clear();
    db->state = "ONLINE";
    // The restored full becomes the base for later differentials and the start of the log chain.
    // These copies must come before the resets below, which close the restore sequence.
    db->differentialBaseLsn = db->restoredFullCheckpoint;
    db->logChainStartLsn = db->restoredFullCheckpoint;
    db->lastLogBackupLsn = db->restoredLsn;
    db->lsn = std::max(db->lsn, db->restoredLsn.value_or(0));
    db->restoredLsn.reset();
    db->restoredFullCheckpoint.reset();
  }
  return done;
}

}  // namespace

// Works on a copy of the catalog and changes nothing. The specific error is sent to the sink
// before 3013 is thrown, so the client sees the cause first.
void runFileListOnly(const SqlSimContext& ctx, const std::string& instance, const FileListStmt& s, bool nocount,
                     SqlOutputSink& sink) {
  const SimInstance in = SqlInstanceStore(ctx.hostRoot, instance).read();
  Json header;
  try {
    header = openBackupHeader(ctx, in, s.device);
  } catch (const SqlError& e) {
    sink.error(e);
    throw SqlError(3013, 16, 1, "RESTORE FILELIST is terminating abnormally.");
  }
  ResultSet rs{{"LogicalName", "PhysicalName", "Type", "FileGroupName", "Size"}, {128, 260, 1, 128, 20}, {}};
  for (const Json& f : header.value("files", Json::array())) {
    const std::string type = f.value("type", "D");
    rs.rows.push_back({f.value("logical", ""), f.value("physical", ""), type,
                       type == "D" ? std::optional<std::string>("PRIMARY") : std::nullopt,
                       std::to_string(f.value("size", std::int64_t{0}))});
  }
  sink.resultSet(rs, nocount);
}

void runRestore(const SqlSimContext& ctx, const std::string& instance, const std::string& login, const RestoreStmt& s,
                SqlOutputSink& sink) {
  const std::string verb = s.log ? "RESTORE LOG" : "RESTORE DATABASE";
  try {
    SqlInstanceStore store(ctx.hostRoot, instance);
    // The messages follow only after update has returned, so success is not reported for a catalog
    // change that failed to be written.
    const RestoreDone done = store.update([&](SimInstance& in) { return executeRestore(ctx, in, login, s); });
    sink.message("Processed " + std::to_string(done.pages) + " pages for database '" + s.database + "', file '" +
                 s.database + "' on file 1.");
    if (!done.note.empty()) sink.message(done.note);
    // The time and rate are fixed text; only the page count is measured.
    sink.message(verb + " successfully processed " + std::to_string(done.pages) + " pages in 0.010 seconds (1.000 MB/sec).");
  } catch (const SqlError& e) {
    sink.error(e);
    throw SqlError(3013, 16, 1, verb + " is terminating abnormally.");
  }
}

}  // namespace srvsim
