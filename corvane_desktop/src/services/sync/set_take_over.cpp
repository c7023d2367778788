#include "services/sync/set_take_over.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <thread>

#include "common/errors.h"
#include "common/time_format.h"
#include "common/visible_text.h"
#include "services/housekeeping/lock_records.h"
#include "services/housekeeping/set_owner_record.h"
#include "services/sync/account_set_row.h"
#include "services/sync/backup_set_server_row.h"
#include "services/sync/take_over_journal.h"

namespace corvane {

namespace {

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

std::string joinedParts(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

// The account's row of the set, read afresh; refuses when it holds none or
// only its deletion.
AccountSetRow accountRow(BackupApiClient& api, const BackupSet& set) {
  std::optional<AccountSetRow> row = readAccountSetRow(api, set.id());
  if (!row) throw StateError("The account holds no set " + quoted(set.name()) + " any more; nothing was taken over.");
  if (row->deleted()) {
    throw StateError(quoted(set.name()) + " was deleted at the account by the device that ran it; nothing was "
                     "taken over.");
  }
  return *row;
}

// What the records are put back to when the account's row is `row` (none:
// the account holds no row of the set).
RecordsTarget targetOf(const std::optional<AccountSetRow>& row) {
  if (!row || row->deleted()) return {};
  return {row->installation(), row->takeOver()};
}

// Whether the account's row records the take-over of `installation` made at `takenAt`.
bool recordsTakeOver(const AccountSetRow& row, const std::string& installation, const std::string& takenAt) {
  return !row.deleted() && row.installation() == installation && rowText(row.row, "taken_over_at") == takenAt;
}

// Whether a failed write of the row surely did not reach the account's
// records: the request itself was refused (4xx). No answer, a gateway's page
// or a server error may have come after the row was written.
bool surelyNotRecorded(const std::exception& e) {
  const auto* refusal = dynamic_cast<const ApiException*>(&e);
  return refusal && refusal->statusCode() >= 400 && refusal->statusCode() < 500 && refusal->statusCode() != 408;
}

bool changedMeanwhile(const std::exception& e) {
  const auto* refusal = dynamic_cast<const ApiException*>(&e);
  return refusal && refusal->statusCode() == 412;
}

// The set stored here as the account holds it after the take-over, this
// machine's from now on, and the note of the take-over under way removed,
// in one transaction.
void storeAsThisMachines(LocalDb& db, const BackupSet& set, const Json& asStored, const std::string& deviceId,
                         const std::string& storeUser) {
  const std::optional<BackupSet> local = db.getBackupSet(set.id());
  const BackupSet mine = backupSetFromServerRow(asStored, false, local)
                             .copyWith({.owningDeviceId = deviceId,
                                        .madeHere = true,
                                        .remoteDirty = false,
                                        .storeUserId = storeUser});
  db.db().transaction([&] {
    db.saveBackupSet(mine);
    db.claimSetStoreUser(mine.id(), storeUser);
    // Not dirty: the account holds what was sent.
    db.db().execute("UPDATE backup_sets SET remote_dirty = 0 WHERE id = ?", {mine.id()});
    db.forgetSetTakenOver(mine.id());
    forgetTakeOverPending(db, mine.id());
  });
}

// One take-over cut short, settled by the account's row of its set (`row`,
// none when the account holds none).
SettledTakeOver settleOne(LocalDb& db, const PendingTakeOver& pending, const std::optional<AccountSetRow>& row,
                          const std::string& here, const TakeOverBackendBuilder& build) {
  SettledTakeOver settled{.setId = pending.setId, .setName = pending.setId};
  std::optional<BackupSet> set = db.getBackupSet(pending.setId);
  if (!set && row && !row->deleted()) set = backupSetFromServerRow(row->row, true, std::nullopt);
  if (set) settled.setName = set->name();
  if (set && row && recordsTakeOver(*row, here, pending.takenOverAt)) {
    storeAsThisMachines(db, *set, row->row, rowText(row->row, "owning_device_id").value_or(""), pending.storeUser);
    std::cerr << "[BackupSetSync] " << quoted(settled.setName) << " (" << pending.setId
              << ") taken over by this installation at " << pending.takenOverAt
              << ", as the account holds it; this machine runs it now" << std::endl;
    settled.outcome = SettledTakeOver::Outcome::finished;
    return settled;
  }
  std::string stays;
  if (set) {
    TakeOverRecords records(*set, pending.storeUser,
                            SetOwnerRecord{.installation = here, .takenOverAt = pending.takenOverAt}, build);
    stays = records.putBack(targetOf(row));
  }
  if (!stays.empty()) {
    settled.detail = "its owner record could not be put back everywhere." + stays;
    return settled;
  }
  forgetTakeOverPending(db, pending.setId);
  std::cerr << "[BackupSetSync] the take-over of " << quoted(settled.setName) << " (" << pending.setId
            << ") begun here at " << pending.takenOverAt
            << " is not recorded at the account; its owner records are put back" << std::endl;
  settled.outcome = SettledTakeOver::Outcome::undone;
  return settled;
}

}  // namespace

LiveRunLook lookForLiveRuns(const BackupSet& set, const std::string& storeUserId, const TakeOverBackendBuilder& build) {
  LiveRunLook look;
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  for (const DestinationConfig& destination : set.destinations()) {
    const std::string label = destinationText(destination);
    try {
      const std::shared_ptr<BackupBackend> backend = build(destination);
      if (!backend) throw StateError("no backend for the destination");
      const LockSurvey survey =
          surveyLocks(*backend, locksPrefix(storeUserId, set.id()), nowMs, std::chrono::minutes(30));
      if (!survey.complete) {
        look.unseen.push_back(label + ": " + (survey.detail.empty() ? "its locks could not be read" : survey.detail));
        continue;
      }
      for (const LockRecord& lock : survey.fresh) {
        const auto minutes = std::max<std::int64_t>(0, (nowMs - lock.timeMs) / 60000);
        look.live.push_back(std::string(lock.kind == StoreLockKind::gc ? "a clean-up or key rotation" : "a backup") +
                            " by " + lock.holderText() + " on " + label + ", its lock written " +
                            (minutes == 0 ? std::string("less than a minute") : std::to_string(minutes) + " min") +
                            " ago");
      }
    } catch (const std::exception& e) {
      std::cerr << "SetTakeOver: the locks of set " << set.id() << " on " << label << " were not read: " << e.what()
                << std::endl;
      look.unseen.push_back(label + ": " + e.what());
    }
  }
  return look;
}

std::string setTakeOverEffects(const std::string& setName, const std::string& ownerName) {
  return "This machine runs " + quoted(setName) + " from now on: its schedule, folders and destinations, backing up "
         "into the same restore points, which stay where they are. " +
         ownerName + " stops running it at its next backup or synchronisation with the account. Take a set over only when the machine that ran it is gone or will not run it again, for example "
         "after its operating system was reinstalled.";
}

std::string unsettledTakeOverText() {
  return "This machine's take-over of it is not settled yet: the account did not say whether it recorded it. The "
         "set runs nowhere until it is; this machine settles it at its next synchronisation with the account.";
}

SetTakeOverResult takeOverBackupSet(LocalDb& db, BackupApiClient& api, const BackupSet& set,
                                    const SetTakeOverContext& context, const LiveRunProbe& probe,
                                    const TakeOverBackendBuilder& build) {
  if (!set.ownedByAnotherDevice() && !context.fromAnotherWriter)
    throw StateError(quoted(set.name()) + " is this machine's set already.");
  if (!context.accountUserId || context.accountUserId->empty() || !context.deviceId || context.deviceId->empty()) {
    throw StateError("Sign in first: taking " + quoted(set.name()) +
                     " over is recorded at the account, which tells the machine that ran it.");
  }
  const std::optional<std::string> here = db.installation();
  if (!here) {
    throw StateError("This installation has no id of its own (the machine folder cannot hold one), so " +
                     quoted(set.name()) + " cannot be taken over.");
  }

  // An earlier take-over of the set cut short here is settled first: it
  // may have been recorded after all.
  if (std::optional<PendingTakeOver> earlier = pendingTakeOverOf(db, set.id())) {
    std::optional<AccountSetRow> row;
    try {
      row = readAccountSetRow(api, set.id());
    } catch (const std::exception& e) {
      throw StateError(quoted(set.name()) + " was not taken over: an earlier take-over of it here is not settled " +
                       "yet, and the account cannot tell (" + std::string(e.what()) + "). Try again once it can be " +
                       "reached.");
    }
    const SettledTakeOver settled = settleOne(db, *earlier, row, *here, build);
    if (settled.outcome == SettledTakeOver::Outcome::finished) {
      return {*db.getBackupSet(set.id()), std::nullopt, {}};
    }
    if (settled.outcome == SettledTakeOver::Outcome::unsettled) {
      throw StateError(quoted(set.name()) + " was not taken over: an earlier take-over of it here is not settled " +
                       "yet: " + settled.detail);
    }
  }

  const AccountSetRow row = accountRow(api, set);
  const std::optional<std::string> previousOwner = rowText(row.row, "owning_device_id");
  std::string storeUser = set.storeUserIdOr(context.storagePrefixId);
  if (const std::optional<std::string> recorded = rowText(row.row, "store_user_id"); recorded && isStoreUserSegment(*recorded))
    storeUser = *recorded;

  LiveRunLook look;
  if (probe) look = probe(set, storeUser);
  if (!look.live.empty()) {
    throw StateError(quoted(set.name()) + " is running now: " + joinedParts(look.live, "; ") +
                     ". Take it over once that run has ended; a machine that is gone leaves its lock for at most 30 "
                     "minutes. Nothing was taken over.");
  }

  const std::string takenAt = utcIsoString(std::chrono::system_clock::now());
  SetTakeOverResult result{set, previousOwner, look.unseen};
  // Noted before the first record: a take-over cut short from here on is
  // found and settled, never left half.
  recordTakeOverPending(db, {set.id(), takenAt, storeUser});
  TakeOverRecords records(set, storeUser,
                          {.installation = *here,
                           .deviceId = context.deviceId,
                           .deviceName = context.deviceName,
                           .takenOverAt = takenAt},
                          build);
  // Every record of this take-over put back toward `target`; the note goes
  // once none of them stays. Answers what the caller adds to its refusal.
  const auto undo = [&](const RecordsTarget& target) {
    const std::string stays = records.putBack(target);
    if (stays.empty()) forgetTakeOverPending(db, set.id());
    return stays;
  };
  const RecordsTarget asRead = targetOf(row);

  // The proof where the set stores, which the machine that ran it reads
  // before each run whether or not it asks the account.
  if (const std::optional<std::string> refused = records.writeAll()) {
    const std::string stays = undo(asRead);
    throw StateError(quoted(set.name()) + " was not taken over: the record of its new owner could not be written on " +
                     *refused + ", and the machine that ran the set must find it there. Make that destination "
                     "reachable from this machine, then take the set over again." + stays);
  }

  // A run that started before the records were there reads them before its
  // manifest and steps back; one that is still going after `runsSettle` is
  // waited for by the user, not here.
  if (probe) {
    const auto deadline = std::chrono::steady_clock::now() + context.runsSettle;
    for (;;) {
      const LiveRunLook again = probe(set, storeUser);
      if (again.live.empty()) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        const std::string stays = undo(asRead);
        throw StateError(quoted(set.name()) + " started running while it was being taken over: " +
                         joinedParts(again.live, "; ") + ". Take it over once that run has ended. Nothing was taken over." +
                         stays);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  Json sent = row.row;
  for (const char* key : {"updated_at", "deleted_at"}) sent.erase(key);
  sent["owning_device_id"] = *context.deviceId;
  sent["owning_installation_id"] = *here;
  sent["taken_over_at"] = takenAt;
  sent["store_user_id"] = storeUser;
  Json asStored = sent;
  try {
    // Only over the row as read: of two take-overs at once, one is recorded.
    const Json stored = api.upsertRemoteBackupSet(sent, row.updatedAt());
    if (auto updated = stored.find("updated_at"); updated != stored.end() && updated->is_string())
      asStored["updated_at"] = *updated;
  } catch (const std::exception& e) {
    std::cerr << "SetTakeOver: the account's answer to the take-over of set " << set.id()
              << " was a failure: " << oneLineText(e.what()) << std::endl;
    // Whether the account holds it after all: the row read back decides.
    std::optional<AccountSetRow> now;
    std::string readError;
    try {
      now = readAccountSetRow(api, set.id());
    } catch (const std::exception& r) {
      readError = r.what();
      std::cerr << "SetTakeOver: the account's row of set " << set.id() << " was not read back: " << oneLineText(r.what())
                << std::endl;
    }
    const bool sure = surelyNotRecorded(e);
    if (readError.empty() && now && recordsTakeOver(*now, *here, takenAt)) {
      // Written, its answer lost: the take-over stands.
      asStored = now->row;
    } else if (!readError.empty() && (!sure || changedMeanwhile(e))) {
      // Not known whether it was written, or not known what is there now:
      // the records stay, and the note with them, until the account tells.
      throw StateError("It is not known whether " + quoted(set.name()) + " was taken over: the account's answer was "
                       "a failure (" + std::string(e.what()) + ") and the set could not be read back (" + readError +
                       "). " + unsettledTakeOverText());
    } else {
      const std::string stays = undo(readError.empty() ? targetOf(now) : asRead);
      if (changedMeanwhile(e)) {
        throw StateError(quoted(set.name()) + " changed at the account while it was being taken over, most likely "
                         "taken over by another machine at the same time; nothing was taken over here. Look at the "
                         "set again before taking it over." + stays);
      }
      throw StateError("The account did not record the take-over of " + quoted(set.name()) + " (" +
                       std::string(e.what()) + "); nothing was taken over." + stays);
    }
  }

  storeAsThisMachines(db, set, asStored, *context.deviceId, storeUser);
  std::cerr << "[BackupSetSync] " << quoted(set.name()) << " (" << set.id() << ") taken over from "
            << (previousOwner ? "device " + *previousOwner : std::string("its earlier device"))
            << " by this installation; this machine runs it now" << std::endl;
  result.set = *db.getBackupSet(set.id());
  return result;
}

std::vector<SettledTakeOver> settleCutShortTakeOvers(LocalDb& db, BackupApiClient& api,
                                                     const TakeOverBackendBuilder& build) {
  std::vector<SettledTakeOver> out;
  const std::vector<PendingTakeOver> pending = pendingTakeOvers(db);
  if (pending.empty()) return out;
  const std::optional<std::string> here = db.installation();
  std::map<std::string, AccountSetRow> rows;
  std::string unreached;
  if (!here) {
    unreached = "this installation has no id of its own";
  } else {
    try {
      const Json reply = api.listRemoteBackupSets(std::nullopt);
      if (auto sets = reply.find("sets"); sets != reply.end() && sets->is_array()) {
        for (const Json& row : *sets) {
          if (const std::optional<std::string> id = row.is_object() ? rowText(row, "id") : std::nullopt)
            rows[*id] = AccountSetRow{row};
        }
      }
    } catch (const std::exception& e) {
      unreached = std::string("the account could not be reached: ") + e.what();
    }
  }
  for (const PendingTakeOver& p : pending) {
    if (!unreached.empty()) {
      std::cerr << "[BackupSetSync] the take-over of set " << oneLineText(p.setId) << " begun here stays unsettled: "
                << oneLineText(unreached) << std::endl;
      out.push_back({.setId = p.setId, .setName = p.setId, .detail = unreached});
      continue;
    }
    auto row = rows.find(p.setId);
    out.push_back(settleOne(db, p, row == rows.end() ? std::nullopt : std::optional<AccountSetRow>(row->second), *here,
                            build));
  }
  return out;
}

}  // namespace corvane
