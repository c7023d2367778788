#include "services/sync/set_deletion.h"

#include <iostream>

#include "common/errors.h"

namespace corvane {

namespace {
constexpr const char* kDeletedPrefix = "set_deleted_here:";
// The first key after every "set_deleted_here:<id>".
constexpr const char* kDeletedEnd = "set_deleted_here;";
}  // namespace

std::string anotherDevicesSetDeletionRefusal(const BackupSet& set) {
  return "\"" + set.name() + "\" is owned by another device — delete it there.";
}

void recordSetDeletedHere(LocalDb& db, const std::string& setId) {
  db.saveSetting(kDeletedPrefix + setId, db.getSetting("account_user_id").value_or(""));
}

std::vector<PendingSetDeletion> pendingSetDeletions(LocalDb& db) {
  std::vector<PendingSetDeletion> out;
  const std::string prefix = kDeletedPrefix;
  for (const Json& row : db.db().query("SELECT key, value FROM settings WHERE key >= ? AND key < ?",
                                       {prefix, std::string(kDeletedEnd)})) {
    if (!row["key"].is_string() || !row["value"].is_string()) continue;
    out.push_back({row["key"].get<std::string>().substr(prefix.size()), row["value"].get<std::string>()});
  }
  return out;
}

void forgetSetDeletedHere(LocalDb& db, const std::string& setId) {
  db.db().execute("DELETE FROM settings WHERE key = ?", {kDeletedPrefix + setId});
}

SetDeletionResult deleteOwnBackupSet(LocalDb& db, BackupApiClient* api, const BackupSet& set,
                                     bool keepWhenAccountUnreachable) {
  if (set.ownedByAnotherDevice()) throw StateError(anotherDevicesSetDeletionRefusal(set));
  SetDeletionResult result;
  if (api) {
    try {
      api->deleteRemoteBackupSet(set.id());
      db.db().transaction([&] {
        db.deleteBackupSet(set.id());
        forgetSetDeletedHere(db, set.id());
      });
      return result;
    } catch (const DatabaseError&) {
      throw;
    } catch (const std::exception& e) {
      result.accountError = e.what();
      std::cerr << "SetDeletion: the account was not told of the deletion of " << set.id() << ": " << e.what()
                << std::endl;
    }
    if (keepWhenAccountUnreachable) {
      result.outcome = SetDeletionOutcome::keptLocalRow;
      return result;
    }
  } else {
    result.accountError = "not signed in";
  }
  // The record and the deletion in one transaction: no synchronisation
  // meanwhile pulls the set back as another device's.
  db.db().transaction([&] {
    recordSetDeletedHere(db, set.id());
    db.deleteBackupSet(set.id());
  });
  result.outcome = SetDeletionOutcome::recordedForSync;
  return result;
}

}  // namespace corvane
