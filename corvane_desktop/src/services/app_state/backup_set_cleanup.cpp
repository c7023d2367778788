/*
 * Removes what a backup set leaves behind when it is deleted: its objects at the destinations, its
 * run logs on this machine and its report history at the account. cleanUpBackupSet runs the steps
 * the options ask for, and they share one report that gathers counts and error texts, so a failed
 * deletion does not stop the later ones. takenOverWipeRefusal is a separate question for the
 * caller: it looks for an owner record of another installation and returns the text of a refusal,
 * or nothing when it found none. Both reach a destination through the same opening helper.
 */
#include "services/app_state/backup_set_cleanup.h"

#include <iostream>

#include "api/backup_api_client.h"
#include "runtime/run_log_format.h"
#include "services/jobs/job_backends.h"
#include "services/storage/destination_factory.h"
#include "services/housekeeping/set_owner_record.h"
#include "services/sync/account_set_row.h"
#include "services/sync/set_deletion.h"
#include "services/sync/take_over_records.h"

namespace corvane {

namespace {

namespace fs = std::filesystem;

// Adds a plain "s" unless n is 1, so it suits regular nouns: "1 log", "0 logs", "3 logs".
std::string plural(std::int64_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// One key segment that names exactly one folder of the store.
bool isPlainSegment(const std::string& s) {
  // An empty, "." or ".." segment would make the prefix name a folder other than the set's own.
  if (s.empty() || s == "." || s == "..") return false;
  // Read as unsigned, bytes from 0x80 up, as in UTF-8 names, do not turn negative and fall under
  // the 0x20 test.
  for (const unsigned char c : s) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string ownerText(const BackupSet& set) { return set.owningDeviceId().value_or("unknown"); }

std::shared_ptr<BackupBackend> openForCleanup(const BackupSet& set, const DestinationConfig& destination,
                                              const BackupSetCleanupContext& context) {
  // The destination as a backup of the set opens it, limiter included.
  std::shared_ptr<RateLimiter> limiter = resolveUploadLimiter(set, context.applicationMbps);
  // A builder supplied by the context takes precedence over the standard one; both get the same
  // limiter.
  return context.buildBackend ? context.buildBackend(destination, limiter)
                              : buildDestinationBackend(destination, limiter);
}

// Works through the destinations one by one; a refusal or an exception at one is recorded and the
// next is still tried.
void wipeStoredData(const BackupSet& set, const BackupSetCleanupContext& context, BackupSetCleanupReport& report) {
  // The set's points lie where it stored them, whoever is signed in now.
  const std::string& user = set.storeUserIdOr(context.storagePrefixId);
  // Both values become part of a prefix under which everything listed is deleted, so a doubtful
  // one stops the wipe before any destination is opened.
  if (!isPlainSegment(set.id()) || !isPlainSegment(user)) {
    report.errors.push_back("wipe backup data: \"users/" + user + "/sets/" + set.id() +
                            "/\" is not one set's folder; nothing deleted");
    return;
  }
  // The closing slash keeps neighbours apart: without it the prefix of set "s1" would also match
  // the keys of set "s10".
  const std::string prefix = "users/" + user + "/sets/" + set.id() + "/";
  for (const DestinationConfig& destination : set.destinations()) {
    const std::string destinationId = destinationStoredId(destination.destination());
    try {
      std::shared_ptr<BackupBackend> backend = openForCleanup(set, destination, context);
      // Never the points of an installation that took the set over.
      const OwnerVerdict owner = judgeOwnerRecord(*backend, user, set.id(), context.installations);
      if (owner.takenOver) {
        report.errors.push_back("wipe " + destinationId + ": refused, " + destinationText(destination) +
                                " holds the set for " + owner.takenOver->ownerText() + ", which took it over");
        continue;
      }
      // Not knowing the owner counts as a refusal, because a deletion made on a wrong guess could
      // not be undone.
      if (owner.unknown) {
        report.errors.push_back("wipe " + destinationId + ": refused, " + destinationText(destination) +
                                " did not tell which installation runs the set (" + owner.unknown->detail + ")");
        continue;
      }
      const KeyListing listing = backend->listChecked(prefix);
      for (const std::string& key : listing.keys) {
        // Checked again here so that a key the listing returns from outside the set's folder is
        // not deleted.
        if (key.compare(0, prefix.size(), prefix) != 0) continue;
        if (context.keepAlive) context.keepAlive();
        // Caught per key; otherwise one exception would reach the outer handler and leave the
        // remaining keys undeleted.
        try {
          if (backend->remove(key)) {
            ++report.objectsDeleted;
          } else {
            report.errors.push_back("delete " + key + ": the destination refused the deletion");
          }
        } catch (const std::exception& e) {
          report.errors.push_back("delete " + key + ": " + e.what());
        }
      }
      // The keys that were listed have been deleted by now; the error tells that others may
      // remain.
      if (!listing.complete) {
        report.errors.push_back("list " + destinationId + " for cleanup: " +
                                (listing.detail.empty() ? std::string("the listing was incomplete") : listing.detail));
      }
    } catch (const std::exception& e) {
      report.errors.push_back("list " + destinationId + " for cleanup: " + e.what());
    }
  }
}

void deleteRunLogs(const BackupSet& set, const BackupSetCleanupContext& context, BackupSetCleanupReport& report) {
  std::error_code ec;
  // No configured folder, or one that does not exist, means there are no logs to delete and is not
  // an error.
  if (context.runLogsDir.empty() || !fs::is_directory(context.runLogsDir, ec)) return;
  try {
    for (fs::directory_iterator it(context.runLogsDir), end; it != end; ++it) {
      const fs::directory_entry& entry = *it;
      std::error_code typeEc;
      if (!entry.is_regular_file(typeEc) || !isRunLogOfSet(entry.path().filename().string(), set.id())) continue;
      std::error_code removeEc;
      // A false result without an error code means the file was already gone, so it is neither
      // counted nor reported.
      if (fs::remove(entry.path(), removeEc)) {
        ++report.logsDeleted;
      } else if (removeEc) {
        report.errors.push_back("delete log " + entry.path().string() + ": " + removeEc.message());
      }
    }
  } catch (const std::exception& e) {
    // Reached when opening or advancing the directory iterator throws; logs deleted before that
    // stay counted.
    report.errors.push_back(std::string("enumerate logs dir: ") + e.what());
  }
}

void deleteReports(const BackupSet& set, const BackupSetCleanupContext& context, BackupSetCleanupReport& report) {
  if (!context.api) {
    // reportsDeleted stays unset here, which keeps "not attempted" distinct from a deletion that
    // found zero reports.
    report.errors.push_back("delete reports: not signed in");
    return;
  }
  try {
    report.reportsDeleted = context.api->deleteReportsForSet(set.id());
  } catch (const std::exception& e) {
    report.errors.push_back(std::string("delete reports: ") + e.what());
  }
}

}  // namespace

// Names just the counts above zero. Three objects, one log and two errors give "Deleted set + 3
// backup files + 1 log", then a dash and "2 steps failed". Each error counts as a step, so every
// key that could not be deleted adds one.
std::string BackupSetCleanupReport::summary() const {
  std::string text = "Deleted set";
  if (objectsDeleted > 0) text += " + " + plural(objectsDeleted, "backup file");
  if (logsDeleted > 0) text += " + " + plural(logsDeleted, "log");
  if (reportsDeleted && *reportsDeleted > 0) text += " + " + plural(*reportsDeleted, "report");
  if (!errors.empty()) text += " \u2014 " + plural(static_cast<std::int64_t>(errors.size()), "step") + " failed";
  return text;
}

bool isRunLogOfSet(const std::string& fileName, const std::string& setId) {
  const std::string stem = sanitiseSetId(setId) + "-";
  const std::string suffix = ".log";
  // Requires at least one character between stem and suffix, and keeps the size subtractions below
  // from wrapping. For the stem "a-", the name "a-.log" has 6 characters, equal to 2 + 4, and is
  // rejected.
  if (fileName.size() <= stem.size() + suffix.size()) return false;
  if (fileName.compare(0, stem.size(), stem) != 0) return false;
  if (fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  // Digits alone may follow the stem. With the stem "a-", "a-1700.log" matches while
  // "a-b-1700.log", a log of set "a-b", does not.
  for (std::size_t i = stem.size(); i < fileName.size() - suffix.size(); ++i) {
    if (fileName[i] < '0' || fileName[i] > '9') return false;
  }
  return true;
}

// Returns the text to show when the deletion must not go ahead, or nullopt when no take-over was
// found. It can also write to the database, so it is more than a query.
std::optional<std::string> takenOverWipeRefusal(LocalDb& db, const BackupSet& set,
                                                const BackupSetCleanupContext& context) {
  const std::string& user = set.storeUserIdOr(context.storagePrefixId);
  if (!isPlainSegment(set.id()) || !isPlainSegment(user)) return std::nullopt;  // the wipe refuses it itself
  std::optional<SetOwnerRecord> record;
  std::string where;
  for (const DestinationConfig& destination : set.destinations()) {
    try {
      std::shared_ptr<BackupBackend> backend = openForCleanup(set, destination, context);
      const OwnerVerdict owner = judgeOwnerRecord(*backend, user, set.id(), context.installations);
      // The first destination with a take-over record settles the search. An unknown owner is
      // passed over here, since the wipe refuses such a destination itself.
      if (owner.takenOver) {
        record = owner.takenOver;
        where = destinationText(destination);
        break;
      }
    } catch (const std::exception& e) {
      std::cerr << "BackupSetCleanup: the owner record of set " << set.id() << " on "
                << destinationText(destination) << " was not read before its deletion: " << e.what() << std::endl;
    }
  }
  if (!record) return std::nullopt;
  // The account is asked only once a record was found; when not signed in, a default look takes
  // its place and the record is weighed against that.
  const AccountOwnerLook account =
      context.api ? lookAtAccountOwner(*context.api, set.id(), context.installations) : AccountOwnerLook{};
  const OwnerDecision decision = decideSetOwner(account, record);
  // Returns before the set is given up locally, because record and account disagree about who runs
  // it.
  if (decision.verdict == OwnerDecision::Verdict::disputed) {
    return "\"" + set.name() + "\" was not deleted: its owner record on " + where + " says " +
           decision.owner->ownerText() + " took it over, but the account still says this machine runs it, so that " +
           "take-over was cut short. Nothing was deleted; delete it once that machine has finished or undone it.";
  }
  // Relies on decideSetOwner naming an owner for any other verdict when it was given a record.
  const SetOwnerRecord& owner = *decision.owner;
  db.giveUpSetTakenOver(set.id(), owner.takenOverAt, owner.deviceId);
  return takenOverDeletionRefusal(set.name(), owner,
                                  decision.fromAccount ? std::string("the account") : "its owner record on " + where);
}

BackupSetCleanupReport cleanUpBackupSet(const BackupSet& set, const BackupSetCleanupOptions& options,
                                        const BackupSetCleanupContext& context) {
  BackupSetCleanupReport report;
  if (options.wipeBackupData) {
    // Stored data and report history of a set owned by another device are left alone, and the skip
    // is recorded as an error so that the summary shows it.
    if (set.ownedByAnotherDevice()) {
      report.errors.push_back("wipe backup data: skipped, the stored data belongs to device " + ownerText(set));
    } else {
      wipeStoredData(set, context, report);
    }
  }
  // Needs no ownership check: the logs lie in a folder on this machine, whichever device owns the
  // set.
  if (options.deleteRunLogs) deleteRunLogs(set, context, report);
  if (options.deleteReportHistory) {
    if (set.ownedByAnotherDevice()) {
      report.errors.push_back("delete reports: skipped, the report history belongs to device " + ownerText(set));
    } else {
      deleteReports(set, context, report);
    }
  }
  return report;
}

}  // namespace corvane
