/*
 * Deletes a set of this machine at the account first and in the local database second, and keeps a
 * settings row for each deletion the account has still to hear of. deleteOwnBackupSet reads the
 * account's row to choose between giving the set up to another installation, deleting it in both
 * places, and falling back to a recorded deletion. pendingSetDeletions lists those records, and
 * forgetSetDeletedHere drops one once it is settled.
 */
#include "services/sync/set_deletion.h"

#include <iostream>

#include "common/errors.h"
#include "services/sync/account_set_row.h"

namespace corvane {

namespace {
constexpr const char* kDeletedPrefix = "set_deleted_here:";
// The first key after every "set_deleted_here:<id>".
constexpr const char* kDeletedEnd = "set_deleted_here;";
}  // namespace

std::string anotherDevicesSetDeletionRefusal(const BackupSet& set) {
  return "\"" + set.name() + "\" is owned by another device — delete it there.";
}

std::string takenOverDeletionRefusal(const std::string& setName, const SetOwnerRecord& owner,
                                     const std::string& where) {
  return "\"" + setName + "\" was not deleted: it was taken over by " + owner.ownerText() +
         (owner.takenOverAt.empty() ? std::string() : " on " + owner.whenText()) + " (" + where +
         " says so), which runs it now, so its row at the account and its restore points are that device's. This "
         "machine no longer runs it.";
}

void recordSetDeletedHere(LocalDb& db, const std::string& setId) {
  // With no account known the value is an empty string, not a missing row, so pendingSetDeletions
  // still finds the deletion.
  db.saveSetting(kDeletedPrefix + setId, db.getSetting("account_user_id").value_or(""));
}

std::vector<PendingSetDeletion> pendingSetDeletions(LocalDb& db) {
  std::vector<PendingSetDeletion> out;
  const std::string prefix = kDeletedPrefix;
  // ';' directly follows ':' in ASCII, so the half-open range holds exactly the keys that begin
  // with the prefix. A LIKE pattern would treat the underscores as wildcards.
  for (const Json& row : db.db().query("SELECT key, value FROM settings WHERE key >= ? AND key < ?",
                                       {prefix, std::string(kDeletedEnd)})) {
    if (!row["key"].is_string() || !row["value"].is_string()) continue;
    // Cutting the prefix off leaves the set id: "set_deleted_here:s1" gives "s1".
    out.push_back({row["key"].get<std::string>().substr(prefix.size()), row["value"].get<std::string>()});
  }
  return out;
}

void forgetSetDeletedHere(LocalDb& db, const std::string& setId) {
  db.db().execute("DELETE FROM settings WHERE key = ?", {kDeletedPrefix + setId});
}

namespace {

// The set another installation took over, as the account's `row` says:
// nothing deleted, and the set becomes another device's here.
SetDeletionResult givenUpAsTakenOver(LocalDb& db, const BackupSet& set, const AccountSetRow& row) {
  SetOwnerRecord owner = row.takeOver().value_or(SetOwnerRecord{});
  // A take-over record that names no installation is filled from the row's own owner columns.
  if (owner.installation.empty()) {
    owner.installation = row.installation().value_or("");
    owner.deviceId = readOptionalText(row.row, "owning_device_id");
  }
  // The row's update time stands in only for the local note; owner.takenOverAt stays empty, so the
  // refusal then leaves out the date.
  const std::string at = owner.takenOverAt.empty() ? row.updatedAt().value_or("") : owner.takenOverAt;
  db.giveUpSetTakenOver(set.id(), at, owner.deviceId);
  std::cerr << "SetDeletion: " << set.id() << " was not deleted: the account says installation " << owner.installation
            << " runs it now" << std::endl;
  SetDeletionResult result;
  result.outcome = SetDeletionOutcome::takenOverElsewhere;
  result.refusal = takenOverDeletionRefusal(set.name(), owner, "the account");
  return result;
}

}  // namespace

SetDeletionResult deleteOwnBackupSet(LocalDb& db, BackupApiClient* api, const BackupSet& set,
                                     bool keepWhenAccountUnreachable) {
  if (set.ownedByAnotherDevice()) throw StateError(anotherDevicesSetDeletionRefusal(set));
  SetDeletionResult result;
  if (api) {
    try {
      const std::optional<AccountSetRow> row = readAccountSetRow(*api, set.id());
      // A missing row and one already marked deleted count alike: no owner is checked, and the
      // deletion is sent without a condition.
      const bool held = row && !row->deleted();
      if (held && namesAnotherInstallation(row->row, db.installations())) {
        return givenUpAsTakenOver(db, set, *row);
      }
      api->deleteRemoteBackupSet(set.id(), held ? row->updatedAt() : std::nullopt);
      // Runs only after the account accepted the deletion. A record left by an earlier attempt
      // goes in the same transaction, as there is nothing left to tell.
      db.db().transaction([&] {
        db.deleteBackupSet(set.id());
        forgetSetDeletedHere(db, set.id());
      });
      return result;
    } catch (const DatabaseError&) {
      // A failure of the local database must not pass for an unreachable account, or the code
      // below would go on to record and delete.
      throw;
    } catch (const std::exception& e) {
      // Reached when either the read of the row or the deletion fails; the local set is still
      // untouched here.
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
