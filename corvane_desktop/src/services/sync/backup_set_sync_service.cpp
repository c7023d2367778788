#include "services/sync/backup_set_sync_service.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <unordered_set>

#include "common/visible_text.h"
#include "services/storage/destination_factory.h"
#include "services/sync/account_set_row.h"
#include "services/sync/backup_set_server_row.h"
#include "services/sync/set_deletion.h"

namespace corvane {

namespace {

bool rowHasText(const Json& row, const char* key) { return rowText(row, key).has_value(); }

}  // namespace

bool pulledRowIsMirror(const std::optional<BackupSet>& local) {
  // Only the sets this installation made are its own, whatever owner id a
  // row carries: two machines the account once gave one device id, or a
  // machine whose device id changed, never take each other's sets.
  return !local || local->ownedByAnotherDevice();
}

std::string BackupSetSyncResult::toString() const {
  if (error) return "BackupSetSyncResult(error=\"" + *error + "\")";
  return "BackupSetSyncResult(pulled=" + std::to_string(pulled) + ", pushed=" + std::to_string(pushed) +
         ", tombstones=" + std::to_string(tombstones) + ", conflicts=" + std::to_string(conflicts) + ")";
}

bool BackupSetSyncResult::changedLocalSets() const {
  const bool settled = std::any_of(takeOversSettled.begin(), takeOversSettled.end(), [](const SettledTakeOver& t) {
    return t.outcome == SettledTakeOver::Outcome::finished;
  });
  return pulled > 0 || pushed > 0 || tombstones > 0 || reowned > 0 || takenOver > 0 || settled;
}

BackupSetSyncService::BackupSetSyncService(BackupApiClient& api, LocalDb& db, std::function<IsoTime()> now,
                                           TakeOverBackendBuilder build)
    : api_(api),
      db_(db),
      now_(now ? std::move(now) : std::function<IsoTime()>(&IsoTime::localNow)),
      build_(build ? std::move(build) : TakeOverBackendBuilder([](const DestinationConfig& d) {
        return std::shared_ptr<BackupBackend>(backendForDestination(d));
      })) {}

std::optional<IsoTime> BackupSetSyncService::readCursor(const std::string& accountUserId) {
  auto text = db_.getSetting(kBackupSetsSyncCursorKey);
  if (!text || text->empty()) return std::nullopt;
  // One record decides whose cursor this is: the account stored beside it.
  // A cursor of another account, or of an unnamed one (kept before the
  // account was stored with it), would skip every set the signed-in
  // account changed before that moment.
  const auto account = db_.getSetting(kBackupSetsSyncCursorAccountKey);
  if (!account || *account != accountUserId) {
    std::cerr << "[BackupSetSync] the stored cursor is not this account's: pulling every set" << std::endl;
    return std::nullopt;
  }
  return IsoTime::parse(*text);
}

BackupSetSyncResult BackupSetSyncService::sync(const std::optional<std::string>& accountUserId,
                                               const std::optional<std::string>& deviceId) {
  BackupSetSyncResult result;
  if (!accountUserId || accountUserId->empty()) {
    result.error = "not signed in (no accountUserId)";
    return result;
  }
  std::optional<IsoTime> cursor = readCursor(*accountUserId);
  deviceId_ = deviceId;
  clashes_.clear();
  // Sets waiting for the account's row to say whose they are: every row is
  // pulled, so theirs comes whatever changed since the cursor.
  awaiting_ = db_.setsAwaitingTheAccount();
  if (!awaiting_.empty()) cursor.reset();
  if (deviceId && !deviceId->empty()) {
    // Before the pull and the push: a set made here while the id was not
    // known, or under an earlier id, is sent with this device as its owner,
    // and a pulled row of it meets a dirty set and does not replace it.
    if (const int reowned = db_.reownSetsMadeHere(*deviceId); reowned > 0) {
      std::cerr << "[BackupSetSync] " << reowned << " set(s) made here recorded as this device's (" << *deviceId
                << ")" << std::endl;
      result.reowned = reowned;
    }
  }

  // A take-over cut short here is finished or undone before the pull
  // meets its row.
  result.takeOversSettled = settleCutShortTakeOvers(db_, api_, build_);

  // Sets deleted here while the account could not be told: told now,
  // before the pull, which never brings one of them back meanwhile.
  const std::set<std::string> deletedHere = sendDeletionsMadeHere(*accountUserId, result);

  Json reply;
  try {
    reply = api_.listRemoteBackupSets(cursor);
  } catch (const std::exception& e) {
    std::cerr << "[BackupSetSync] pull failed: " << oneLineText(e.what()) << std::endl;
    result.error = std::string("pull failed: ") + e.what();
    return result;
  }

  // The sets as they stood before the pull: the ones marked dirty here are
  // pushed below. A set marked later waits for the next synchronisation.
  std::vector<BackupSet> localSets = db_.getBackupSets();

  std::vector<std::string> sendAgain;  // own rows pulled without their owner
  auto sets = reply.find("sets");
  if (sets != reply.end() && sets->is_array()) {
    for (const auto& row : *sets) {
      if (row.is_object() && row.contains("id") && row["id"].is_string() && deletedHere.count(row["id"].get<std::string>()))
        continue;
      if (std::optional<std::string> id = writePulledRow(row, result)) sendAgain.push_back(*id);
    }
    // A set still waiting that the account's whole table does not hold: no
    // row names this machine, so it stays another device's for good.
    for (const std::string& id : db_.setsAwaitingTheAccount()) {
      if (db_.decideSetAwaitingTheAccount(id, false))
        std::cerr << "[BackupSetSync] " << oneLineText(id) << ", held without an owner since an older build, is "
                  << "not at the account: another device's" << std::endl;
    }
  }

  auto serverTime = reply.find("server_time");
  if (serverTime != reply.end() && serverTime->is_string()) {
    db_.db().transaction([&] {
      db_.saveSetting(kBackupSetsSyncCursorKey, serverTime->get<std::string>());
      db_.saveSetting(kBackupSetsSyncCursorAccountKey, *accountUserId);
    });
  }

  for (const auto& set : localSets) {
    if (set.remoteDirty() && !set.ownedByAnotherDevice()) pushSet(set, deviceId, result);
  }
  // Never dirty at the pull (a dirty own set is not written over), so not
  // in the list above.
  for (const auto& id : sendAgain) {
    if (std::optional<BackupSet> set = db_.getBackupSet(id)) pushSet(*set, deviceId, result);
  }
  return result;
}

std::set<std::string> BackupSetSyncService::sendDeletionsMadeHere(const std::string& accountUserId,
                                                                 BackupSetSyncResult& result) {
  std::set<std::string> deletedHere;
  std::vector<PendingSetDeletion> toSend;
  for (const PendingSetDeletion& pending : pendingSetDeletions(db_)) {
    deletedHere.insert(pending.setId);
    // A deletion made under another account waits for that account.
    if (pending.accountUserId.empty() || pending.accountUserId == accountUserId) toSend.push_back(pending);
  }
  if (toSend.empty()) return deletedHere;
  // Each deletion over the row as the account holds it now: one that
  // another installation took over meanwhile is that installation's.
  std::map<std::string, AccountSetRow> rows;
  try {
    const Json reply = api_.listRemoteBackupSets(std::nullopt);
    if (auto sets = reply.find("sets"); sets != reply.end() && sets->is_array()) {
      for (const Json& row : *sets) {
        if (row.is_object() && row.contains("id") && row["id"].is_string()) rows[row["id"].get<std::string>()] = {row};
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "[BackupSetSync] the deletions made here were not sent (the account's sets were not read): "
              << oneLineText(e.what()) << std::endl;
    return deletedHere;
  }
  for (const PendingSetDeletion& pending : toSend) {
    auto found = rows.find(pending.setId);
    const std::optional<AccountSetRow> row =
        found == rows.end() ? std::nullopt : std::optional<AccountSetRow>(found->second);
    try {
      if (row && !row->deleted() && takenOverElsewhere(row->row)) {
        const std::optional<std::string> name = readOptionalText(row->row, "name");
        const std::optional<std::string> by = readOptionalText(row->row, "owning_device_id");
        forgetSetDeletedHere(db_, pending.setId);
        // No longer a deletion waiting: the pull below writes the row as
        // that installation's set, as it writes every other device's.
        deletedHere.erase(pending.setId);
        result.deletionsDropped.push_back({pending.setId, name.value_or(pending.setId), by});
        std::cerr << "[BackupSetSync] the deletion of \"" << oneLineText(name.value_or(pending.setId)) << "\" ("
                  << oneLineText(pending.setId) << ") made here is not sent: another installation"
                  << (by ? " (device " + *by + ")" : std::string()) << " took the set over meanwhile and runs it"
                  << std::endl;
        continue;
      }
      if (!row || row->deleted()) {
        forgetSetDeletedHere(db_, pending.setId);
        continue;
      }
      api_.deleteRemoteBackupSet(pending.setId, row->updatedAt());
      forgetSetDeletedHere(db_, pending.setId);
      ++result.deletionsSent;
    } catch (const std::exception& e) {
      // A row changed meanwhile (412) is read again at the next synchronisation.
      std::cerr << "[BackupSetSync] the deletion of " << pending.setId << " was not sent: " << e.what() << std::endl;
    }
  }
  return deletedHere;
}

bool BackupSetSyncService::takenOverElsewhere(const Json& row) {
  return namesAnotherInstallation(row, db_.installations());
}

bool BackupSetSyncService::namesThisInstallation(const Json& row) {
  const std::optional<std::string> runsOn = rowText(row, "owning_installation_id");
  return runsOn && db_.isThisInstallation(*runsOn);
}

void BackupSetSyncService::decideAwaitingSet(const Json& row, const std::string& id) {
  // An older build held this set as this machine's though it came from the
  // account without an owner: it is this machine's only when the account's
  // row names this installation, or names none and this device as owner.
  bool madeHere = namesThisInstallation(row);
  const std::optional<std::string> owner = rowText(row, "owning_device_id");
  if (!madeHere && !rowHasText(row, "owning_installation_id") && owner && deviceId_ && !deviceId_->empty())
    madeHere = sameDeviceId(*owner, *deviceId_);
  if (db_.decideSetAwaitingTheAccount(id, madeHere)) {
    std::cerr << "[BackupSetSync] " << oneLineText(id) << ", held without an owner since an older build, is "
              << (madeHere ? "this machine's" : "another device's") << " as the account's row says" << std::endl;
  }
}

std::string BackupSetSyncService::takenOverAt(const Json& row) {
  for (const char* key : {"taken_over_at", "updated_at"}) {
    auto it = row.find(key);
    if (it != row.end() && it->is_string() && IsoTime::parse(it->get<std::string>())) return it->get<std::string>();
  }
  return now_().toIsoString();
}

std::optional<std::string> BackupSetSyncService::writePulledRow(const Json& row, BackupSetSyncResult& result) {
  if (!row.is_object()) return std::nullopt;
  auto idIt = row.find("id");
  if (idIt == row.end() || !idIt->is_string()) return std::nullopt;
  const std::string id = idIt->get<std::string>();
  auto deleted = row.find("deleted_at");
  const bool isDeleted = deleted != row.end() && !deleted->is_null();
  auto owner = readOptionalText(row, "owning_device_id");

  bool sendAgain = false;
  // The local row is read and replaced in one transaction, so a backup's
  // result or a user's change written meanwhile is neither lost nor
  // overwritten.
  db_.db().transaction([&] {
    if (awaiting_.contains(id) && !isDeleted) decideAwaitingSet(row, id);
    std::optional<BackupSet> local = db_.getBackupSet(id);
    // A row that names this installation as the one that runs the set is
    // this machine's, whatever is held here (a take-over cut short after
    // the account recorded it, a machine folder put back from an older
    // copy).
    const bool adopted = !isDeleted && namesThisInstallation(row) && (!local || local->ownedByAnotherDevice());
    const bool mirror = !adopted && pulledRowIsMirror(local);
    if (!isDeleted && !mirror && local && takenOverElsewhere(row) && !rowHasText(row, "taken_over_at")) {
      // Another installation's set under the id of one made here (ids the
      // clock gave in the same millisecond on two machines): kept apart.
      // Neither replaces the other here or at the account.
      clashes_.insert(id);
      db_.saveSetting(kSetIdClashPrefix + id, rowText(row, "owning_installation_id").value_or(""));
      std::cerr << "[BackupSetSync] the account holds another installation's set under the id of \""
                << oneLineText(local->name()) << "\" (" << oneLineText(id)
                << ") made here; the two are kept apart: neither replaces the other" << std::endl;
      return;
    }
    if (!isDeleted && !mirror && takenOverElsewhere(row)) {
      // The user took this set over on another installation: that one runs
      // it now, and this machine stops, whatever it changed meanwhile.
      std::optional<BackupSet> pulled;
      try {
        pulled = backupSetFromServerRow(row, true, local);
      } catch (const std::exception& e) {
        std::cerr << "[BackupSetSync] skipping unreadable row " << id << ": " << e.what() << std::endl;
        return;
      }
      const std::string at = takenOverAt(row);
      db_.saveBackupSet(*pulled);
      db_.noteSetTakenOver(id, at, owner);
      std::cerr << "[BackupSetSync] \"" << pulled->name() << "\" (" << id << ") was taken over by another installation"
                << (owner ? " (device " + *owner + ")" : std::string()) << " at " << at
                << "; this machine no longer runs it"
                << (local->remoteDirty() ? " (its changes here that were not sent yet are dropped)" : "") << std::endl;
      ++result.pulled;
      ++result.takenOver;
      return;
    }
    if (isDeleted) {
      // Only mirrors follow their owner's deletion; an own set is deleted
      // here first and at the backend by the set management.
      if (local && local->ownedByAnotherDevice()) {
        db_.deleteBackupSet(id);
        ++result.tombstones;
      }
      return;
    }
    if (local && local->remoteDirty() && !mirror) {
      ++result.conflicts;
      return;
    }
    std::optional<BackupSet> pulled;
    try {
      pulled = backupSetFromServerRow(row, mirror, local);
    } catch (const std::exception& e) {
      std::cerr << "[BackupSetSync] skipping unreadable row " << oneLineText(id) << ": " << oneLineText(e.what())
                << std::endl;
      return;
    }
    // The owner this machine holds for its own set (a mirror's owner was
    // another device's, never this machine's to send).
    const std::optional<std::string> known = local && !adopted ? local->owningDeviceId() : std::nullopt;
    if (!mirror && (!owner || owner->empty() || (known && !known->empty() && !sameDeviceId(*owner, *known)))) {
      // An own set the account holds without its owner (sent before this
      // device's id was known) or under another one (an earlier id of this
      // machine, or a machine that once shared its id): it keeps the owner
      // it has here and is sent again with it in this run.
      if (known && !known->empty()) {
        pulled = pulled->copyWith({.owningDeviceId = known, .remoteDirty = true});
        sendAgain = true;
      }
    }
    if (adopted) {
      pulled = pulled->copyWith({.madeHere = true});
      db_.forgetSetTakenOver(id);
      std::cerr << "[BackupSetSync] \"" << oneLineText(pulled->name()) << "\" (" << oneLineText(id)
                << "): the account names this installation as the one that runs it; this machine's set" << std::endl;
    }
    db_.saveBackupSet(*pulled);
    ++result.pulled;
  });
  return sendAgain ? std::optional<std::string>(id) : std::nullopt;
}

void BackupSetSyncService::pushSet(const BackupSet& set, const std::optional<std::string>& deviceId,
                                   BackupSetSyncResult& result) {
  try {
    // The set as it stands now: a pull of this run may have made it another
    // device's mirror (never pushed over its owner's row), a user may have
    // deleted or changed it since the list was read (the newest form is sent).
    std::optional<BackupSet> fresh = db_.getBackupSet(set.id());
    if (!fresh || fresh->ownedByAnotherDevice() || !fresh->remoteDirty()) return;
    // The account holds another installation's set under this id: a push
    // would put this machine's over it.
    if (clashes_.contains(set.id()) || db_.getSetting(kSetIdClashPrefix + set.id())) return;
    std::optional<std::string> owner = fresh->owningDeviceId();
    if (!owner && deviceId) owner = deviceId;
    BackupSetChanges withOwner;
    withOwner.owningDeviceId = owner;
    const std::optional<std::string> here = db_.installation();
    Json sent = backupSetToServerRow(fresh->copyWith(withOwner), here);
    Json stored = api_.upsertRemoteBackupSet(sent);

    std::optional<IsoTime> changed;
    auto updated = stored.find("updated_at");
    if (updated == stored.end() || updated->is_null()) changed = now_();
    else if (updated->is_string()) changed = IsoTime::parse(updated->get<std::string>());

    db_.db().transaction([&] {
      std::optional<BackupSet> current = db_.getBackupSet(set.id());
      if (!current) return;  // deleted while the push ran: not brought back
      BackupSetChanges changes;
      if (!current->owningDeviceId() && owner) changes.owningDeviceId = owner;
      BackupSet owned = current->copyWith(changes);
      // Only what was sent counts as synchronised; a newer change keeps its
      // mark. A row sent without an owner (this device's id not known yet)
      // stays marked too: it is sent again with its owner once the id is
      // known, so no other device keeps it ownerless.
      if (owner && backupSetToServerRow(owned, here) == sent) {
        changes.remoteDirty = false;
        if (changed) changes.lastSyncedAt = changed;
      }
      db_.saveBackupSet(current->copyWith(changes));
    });
    ++result.pushed;
  } catch (const std::exception& e) {
    std::cerr << "[BackupSetSync] push failed for " << oneLineText(set.id()) << ": " << oneLineText(e.what())
              << std::endl;
  }
}

}  // namespace corvane
