#include "services/sync/set_take_over.h"

#include <algorithm>
#include <chrono>
#include <iostream>

#include "common/errors.h"
#include "common/time_format.h"
#include "services/housekeeping/lock_records.h"
#include "services/sync/backup_set_server_row.h"

namespace corvane {

namespace {

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

std::optional<std::string> textAt(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The account's row of the set, read afresh; refuses when it holds none or
// only its deletion.
Json accountRow(BackupApiClient& api, const BackupSet& set) {
  const Json reply = api.listRemoteBackupSets(std::nullopt);
  auto sets = reply.find("sets");
  if (sets != reply.end() && sets->is_array()) {
    for (const Json& row : *sets) {
      if (!row.is_object() || textAt(row, "id") != set.id()) continue;
      auto deleted = row.find("deleted_at");
      if (deleted != row.end() && !deleted->is_null()) {
        throw StateError(quoted(set.name()) + " was deleted at the account by the device that ran it; nothing was "
                         "taken over.");
      }
      return row;
    }
  }
  throw StateError("The account holds no set " + quoted(set.name()) + " any more; nothing was taken over.");
}

}  // namespace

LiveRunLook lookForLiveRuns(const BackupSet& set, const std::string& storeUserId,
                            const std::function<std::shared_ptr<BackupBackend>(const DestinationConfig&)>& build) {
  LiveRunLook look;
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  for (const DestinationConfig& destination : set.destinations()) {
    std::string label = destinationLabel(destination.destination());
    if (destination.localPath() && !destination.localPath()->empty()) label += " (" + *destination.localPath() + ")";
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
         ownerName + " stops running it when it next synchronises with the account (until then both may run "
         "it). Take a set over only when the machine that ran it is gone or will not run it again, for example "
         "after its operating system was reinstalled.";
}

SetTakeOverResult takeOverBackupSet(LocalDb& db, BackupApiClient& api, const BackupSet& set,
                                    const SetTakeOverContext& context, const LiveRunProbe& probe) {
  if (!set.ownedByAnotherDevice()) throw StateError(quoted(set.name()) + " is this machine's set already.");
  if (!context.accountUserId || context.accountUserId->empty() || !context.deviceId || context.deviceId->empty()) {
    throw StateError("Sign in first: taking " + quoted(set.name()) +
                     " over is recorded at the account, which tells the machine that ran it.");
  }
  const std::optional<std::string> here = db.installation();
  if (!here) {
    throw StateError("This installation has no id of its own (the machine folder cannot hold one), so " +
                     quoted(set.name()) + " cannot be taken over.");
  }

  const Json row = accountRow(api, set);
  const std::optional<std::string> previousOwner = textAt(row, "owning_device_id");
  std::string storeUser = set.storeUserIdOr(context.storagePrefixId);
  if (const std::optional<std::string> recorded = textAt(row, "store_user_id"); recorded && isStoreUserSegment(*recorded))
    storeUser = *recorded;

  LiveRunLook look;
  if (probe) look = probe(set, storeUser);
  if (!look.live.empty()) {
    throw StateError(quoted(set.name()) + " is running now: " + joined(look.live, "; ") +
                     ". Take it over once that run has ended; a machine that is gone leaves its lock for at most 30 "
                     "minutes. Nothing was taken over.");
  }

  Json sent = row;
  for (const char* key : {"updated_at", "deleted_at"}) sent.erase(key);
  sent["owning_device_id"] = *context.deviceId;
  sent["owning_installation_id"] = *here;
  sent["taken_over_at"] = utcIsoString(std::chrono::system_clock::now());
  sent["store_user_id"] = storeUser;
  const Json stored = api.upsertRemoteBackupSet(sent);

  // Stored here as the account now holds it, this machine's from now on.
  Json asStored = sent;
  if (auto updated = stored.find("updated_at"); updated != stored.end() && updated->is_string())
    asStored["updated_at"] = *updated;
  const std::optional<BackupSet> local = db.getBackupSet(set.id());
  const BackupSet mine = backupSetFromServerRow(asStored, false, local)
                             .copyWith({.owningDeviceId = *context.deviceId,
                                        .madeHere = true,
                                        .remoteDirty = false,
                                        .storeUserId = storeUser});
  db.db().transaction([&] {
    db.saveBackupSet(mine);
    db.claimSetStoreUser(mine.id(), storeUser);
    // Not dirty: the account holds what was just sent.
    db.db().execute("UPDATE backup_sets SET remote_dirty = 0 WHERE id = ?", {mine.id()});
    db.forgetSetTakenOver(mine.id());
  });
  std::cerr << "[BackupSetSync] " << quoted(set.name()) << " (" << set.id() << ") taken over from "
            << (previousOwner ? "device " + *previousOwner : std::string("its earlier device"))
            << " by this installation; this machine runs it now" << std::endl;
  return {*db.getBackupSet(set.id()), previousOwner, look.unseen};
}

}  // namespace corvane
