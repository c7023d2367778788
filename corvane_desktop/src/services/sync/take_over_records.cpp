/*
 * Writes one owner record to each destination of a set and can later turn those records back. Both
 * directions open a destination and read its record first, then decide from what was found.
 * Writing keeps the earlier bytes by destination index, and putting back uses them, so both should
 * run on the same object where possible. An object that wrote nothing can still put back, but then
 * knows no earlier record to restore.
 */
#include "services/sync/take_over_records.h"

#include <filesystem>
#include <iostream>

#include "common/errors.h"

namespace corvane {

namespace {

std::string joinedLabels(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

}  // namespace

std::string destinationText(const DestinationConfig& destination) {
  std::string label = destinationLabel(destination.destination());
  if (destination.localPath() && !destination.localPath()->empty()) label += " (" + *destination.localPath() + ")";
  return label;
}

// The set is held by reference: it must outlive this object, and its destinations must keep their
// order, since before_ is keyed by their index.
TakeOverRecords::TakeOverRecords(const BackupSet& set, std::string storeUser, SetOwnerRecord ours,
                                 TakeOverBackendBuilder build)
    : set_(set), storeUser_(std::move(storeUser)), ours_(std::move(ours)), build_(std::move(build)) {}

// The time is compared too, so a record this installation wrote in a different take-over does not
// count.
bool TakeOverRecords::isOurs(const SetOwnerRecord& record) const {
  return record.installation == ours_.installation && record.takenOverAt == ours_.takenOverAt;
}

// Two kinds of failure: nullptr with `why` filled when the set's folder is absent, which putBack
// passes over, and a StateError when no backend can be had, which it reports as stuck.
// Destinations without a local path skip the folder check.
std::shared_ptr<BackupBackend> TakeOverRecords::open(const DestinationConfig& destination, std::string& why) const {
  if (destination.localPath() && !destination.localPath()->empty()) {
    // The set's folder, not the destination's: a drive letter or mount
    // point that exists here may be another disk than the one the set
    // stores on.
    std::error_code ec;
    const std::filesystem::path setFolder =
        std::filesystem::path(*destination.localPath()) / "users" / storeUser_ / "sets" / set_.id();
    // With the error code passed, a path that cannot be examined gives false instead of throwing,
    // and so counts as absent.
    if (!std::filesystem::is_directory(setFolder, ec)) {
      why = "it holds no folder of this set on this machine (a disk or share not connected here, another machine's "
            "own disk, or one the set never stored on)";
      return nullptr;
    }
  }
  // Calling an empty std::function would throw std::bad_function_call; the test turns a missing
  // builder into the StateError below.
  std::shared_ptr<BackupBackend> backend = build_ ? build_(destination) : nullptr;
  if (!backend) throw StateError("no backend for the destination");
  // A folder that went missing meanwhile is never made anew here.
  backend->refuseNewStoreFolders();
  return backend;
}

std::pair<std::shared_ptr<BackupBackend>, OwnerLook> TakeOverRecords::lookAt(const DestinationConfig& destination,
                                                                              std::string& why) const {
  std::shared_ptr<BackupBackend> backend = open(destination, why);
  if (!backend) return {nullptr, OwnerLook{}};
  return {backend, readOwnerRecord(*backend, storeUser_, set_.id())};
}

std::optional<std::string> TakeOverRecords::writeAll() {
  const std::string key = ownerRecordKey(storeUser_, set_.id());
  const std::string body = ownerRecordBody(ours_);
  const auto& destinations = set_.destinations();
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    const std::string label = destinationText(destinations[i]);
    try {
      std::string why;
      const auto [backend, look] = lookAt(destinations[i], why);
      if (!backend) throw StateError(why);
      // An unreadable record whose bytes were fetched may be overwritten, since the bytes are
      // enough to restore it. Without them the earlier object would be lost for good.
      if (look.status == OwnerLook::Status::unreadable && !look.bytes) throw StateError(look.detail);
      // Noted before the write: a write that fails half-way is put back too.
      before_[i] = look.bytes;
      if (!backend->put(key, toBytes(body))) throw StateError("the destination refused " + key);
    } catch (const std::exception& e) {
      std::cerr << "SetTakeOver: the owner record of set " << set_.id() << " was not written on " << label << ": "
                << e.what() << std::endl;
      return label + " (" + e.what() + ")";
    }
  }
  return std::nullopt;
}

// Goes through every destination, not just those in before_, so it also works after a restart. A
// failure on one is collected and the rest are still tried.
std::string TakeOverRecords::putBack(const RecordsTarget& target) {
  std::vector<std::string> stuck;
  const std::string key = ownerRecordKey(storeUser_, set_.id());
  const auto& destinations = set_.destinations();
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    const std::string label = destinationText(destinations[i]);
    try {
      std::string why;
      const auto [backend, look] = lookAt(destinations[i], why);
      if (!backend) continue;  // nothing of the set there, so none of ours
      // A record that cannot be read might be ours, so it is reported as stuck, not passed over.
      if (look.status == OwnerLook::Status::unreadable) throw StateError(look.detail);
      // Once put back, a record is no longer ours, so a repeated call leaves it alone.
      if (look.status != OwnerLook::Status::record || !isOurs(*look.record)) continue;
      bool ok = false;
      const auto before = before_.find(i);
      const std::optional<SetOwnerRecord> earlier =
          before != before_.end() && before->second ? parseOwnerRecord(*before->second) : std::nullopt;
      // Say the account names B. If the earlier record here named A, or there was none, B's record
      // is written; if it already named B, its own bytes are restored below.
      if (target.takeOver && !(earlier && earlier->installation == target.takeOver->installation)) {
        // Another take-over is what the account holds: its record, not what
        // this one found there before (read before that one wrote).
        ok = backend->put(key, toBytes(ownerRecordBody(*target.takeOver)));
      } else if (before != before_.end() && before->second) {
        // The raw bytes go back, not a re-written record, so even an object that does not parse
        // returns exactly as it was.
        ok = backend->put(key, ByteSpan(before->second->data(), before->second->size()));
      } else {
        ok = backend->remove(key);
      }
      if (!ok) throw StateError("the destination refused it");
    } catch (const std::exception& e) {
      std::cerr << "SetTakeOver: the owner record of set " << set_.id() << " on " << label
                << " was not put back: " << e.what() << std::endl;
      stuck.push_back(label + " (" + e.what() + ")");
    }
  }
  before_.clear();
  if (stuck.empty()) return "";
  // The leading space lets the caller append this straight after a finished sentence.
  return " The record naming this machine stays on " + joinedLabels(stuck, ", ") +
         " until it can be put back; this machine tries again at its next synchronisation with the account.";
}

}  // namespace corvane
