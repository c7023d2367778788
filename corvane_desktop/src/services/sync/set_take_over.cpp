#include "services/sync/set_take_over.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "common/errors.h"
#include "common/time_format.h"
#include "services/housekeeping/lock_records.h"
#include "services/housekeeping/set_owner_record.h"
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

std::string labelOf(const DestinationConfig& destination) {
  std::string label = destinationLabel(destination.destination());
  if (destination.localPath() && !destination.localPath()->empty()) label += " (" + *destination.localPath() + ")";
  return label;
}

// One destination whose owner record this take-over wrote, with what was
// there before (nothing: no record), so that it can be put back.
struct WrittenRecord {
  std::shared_ptr<BackupBackend> backend;
  std::string label;
  std::optional<Bytes> before;
};

// The owner records of the set, written on each destination it stores on:
// what was written, to be put back when a later step refuses. A folder
// where the set has no folder on this machine (another machine's disk, a
// drive not connected) is passed over and named in `notTold`; any other
// destination that cannot be read or written refuses, and what was written
// is put back first.
class OwnerRecords {
 public:
  OwnerRecords(const BackupSet& set, std::string storeUser) : set_(set), storeUser_(std::move(storeUser)) {}

  void writeAll(const SetOwnerRecord& record, const TakeOverBackendBuilder& build, std::vector<std::string>& notTold) {
    const std::string key = ownerRecordKey(storeUser_, set_.id());
    const std::string body = ownerRecordBody(record);
    for (const DestinationConfig& destination : set_.destinations()) {
      const std::string label = labelOf(destination);
      if (destination.localPath() && !destination.localPath()->empty()) {
        std::error_code ec;
        const std::filesystem::path setFolder =
            std::filesystem::path(*destination.localPath()) / "users" / storeUser_ / "sets" / set_.id();
        if (!std::filesystem::is_directory(setFolder, ec)) {
          std::cerr << "SetTakeOver: no folder of set " << set_.id() << " on " << label
                    << " on this machine; its owner record is not written there" << std::endl;
          notTold.push_back(label);
          continue;
        }
      }
      try {
        std::shared_ptr<BackupBackend> backend = build ? build(destination) : nullptr;
        if (!backend) throw StateError("no backend for the destination");
        // A folder that went missing meanwhile is never made anew here.
        backend->refuseNewStoreFolders();
        const OwnerLook look = readOwnerRecord(*backend, storeUser_, set_.id());
        if (look.status == OwnerLook::Status::unreadable && !look.bytes) throw StateError(look.detail);
        if (!backend->put(key, toBytes(body))) throw StateError("the destination refused " + key);
        written_.push_back({backend, label, look.bytes});
      } catch (const std::exception& e) {
        std::cerr << "SetTakeOver: the owner record of set " << set_.id() << " was not written on " << label << ": "
                  << e.what() << std::endl;
        const std::string undone = putBack();
        throw StateError("\"" + set_.name() + "\" was not taken over: the record of its new owner could not be "
                         "written on " + label + " (" + e.what() + "), and the machine that ran it reads it there." +
                         undone);
      }
    }
  }

  // Every record written put back as it was. Empty when all went back, else
  // a sentence naming the destinations where the new record stays.
  std::string putBack() {
    std::vector<std::string> stuck;
    const std::string key = ownerRecordKey(storeUser_, set_.id());
    for (const WrittenRecord& w : written_) {
      try {
        const bool ok = w.before ? w.backend->put(key, ByteSpan(w.before->data(), w.before->size()))
                                 : w.backend->remove(key);
        if (!ok) throw StateError("the destination refused it");
      } catch (const std::exception& e) {
        std::cerr << "SetTakeOver: the owner record of set " << set_.id() << " on " << w.label
                  << " was not put back: " << e.what() << std::endl;
        stuck.push_back(w.label + " (" + e.what() + ")");
      }
    }
    written_.clear();
    if (stuck.empty()) return "";
    return " The record naming this machine stays on " + joined(stuck, ", ") +
           ", so the machine that ran the set stops running it there; take it over again, or on that machine.";
  }

 private:
  const BackupSet& set_;
  std::string storeUser_;
  std::vector<WrittenRecord> written_;
};

}  // namespace

LiveRunLook lookForLiveRuns(const BackupSet& set, const std::string& storeUserId,
                            const std::function<std::shared_ptr<BackupBackend>(const DestinationConfig&)>& build) {
  LiveRunLook look;
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  for (const DestinationConfig& destination : set.destinations()) {
    const std::string label = labelOf(destination);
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

  const std::string takenAt = utcIsoString(std::chrono::system_clock::now());
  SetTakeOverResult result{set, previousOwner, look.unseen, {}};
  // The proof where the set stores, which the machine that ran it reads
  // before each run whether or not it ever asks the account.
  OwnerRecords records(set, storeUser);
  records.writeAll({.installation = *here,
                    .deviceId = context.deviceId,
                    .deviceName = context.deviceName,
                    .takenOverAt = takenAt},
                   build, result.notTold);

  // A run that started before the records were there reads them before its
  // manifest and steps back; one that is still going after `runsSettle` is
  // waited for by the user, not here.
  if (probe) {
    const auto deadline = std::chrono::steady_clock::now() + context.runsSettle;
    for (;;) {
      const LiveRunLook again = probe(set, storeUser);
      if (again.live.empty()) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        const std::string undone = records.putBack();
        throw StateError(quoted(set.name()) + " started running while it was being taken over: " +
                         joined(again.live, "; ") + ". Take it over once that run has ended. Nothing was taken over." +
                         undone);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }

  Json sent = row;
  for (const char* key : {"updated_at", "deleted_at"}) sent.erase(key);
  sent["owning_device_id"] = *context.deviceId;
  sent["owning_installation_id"] = *here;
  sent["taken_over_at"] = takenAt;
  sent["store_user_id"] = storeUser;
  Json stored;
  try {
    stored = api.upsertRemoteBackupSet(sent);
  } catch (const std::exception& e) {
    std::cerr << "SetTakeOver: the account did not record the take-over of set " << set.id() << ": " << e.what()
              << std::endl;
    const std::string undone = records.putBack();
    if (!undone.empty()) throw StateError("The account could not record the take-over (" + std::string(e.what()) +
                                          "); nothing was taken over." + undone);
    throw;
  }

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
  result.set = *db.getBackupSet(set.id());
  return result;
}

}  // namespace corvane
