/*
 * Reads the small JSON object that says which installation runs a backup set, and turns it into a
 * verdict and the text shown to the user. A look separates three outcomes: no record, a readable
 * record, and a read or parse that failed. The judging step compares the record's installation
 * with the caller's own ids, and a separate decision weighs a record from elsewhere against the
 * account's answer. The remaining functions word the refusals and keep no state.
 */
#include "services/housekeeping/set_owner_record.h"

#include <nlohmann/json.hpp>

#include "common/time_format.h"

namespace corvane {

namespace {

// A missing key, a non-string value and an empty string all come back as nullopt, so callers have
// a single "not there" case to handle.
std::optional<std::string> textAt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string ownerRecordKey(const std::string& userId, const std::string& setId) {
  return "users/" + userId + "/sets/" + setId + "/owner.json";
}

// Falls back from name to id to a generic phrase, because both device fields are optional in a
// record.
std::string SetOwnerRecord::ownerText() const {
  if (deviceName) return *deviceName;
  if (deviceId) return "device " + *deviceId;
  return "another installation";
}

// Text that does not parse as a time is returned unchanged, so a malformed stamp still shows up in
// the message.
std::string SetOwnerRecord::whenText() const {
  SystemTime at;
  if (!parseIsoString(takenOverAt, at)) return takenOverAt;
  // Sixteen characters keep the date, hour and minute: "2031-04-05T06:07:08" becomes "2031-04-05
  // 06:07" once the T is replaced.
  std::string text = localIsoString(at).substr(0, 16);
  if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
  return text;
}

std::string ownerRecordBody(const SetOwnerRecord& record) {
  nlohmann::json body = {{"owning_installation_id", record.installation}};
  if (record.deviceId) body["owning_device_id"] = *record.deviceId;
  if (record.deviceName) body["owning_device_name"] = *record.deviceName;
  body["taken_over_at"] = record.takenOverAt;
  return body.dump();
}

// Only the installation id is required. Missing device fields stay empty, and a missing time
// becomes "", which the message builders test before adding " on ...".
std::optional<SetOwnerRecord> parseOwnerRecord(const Bytes& body) {
  // With exceptions switched off, malformed JSON yields a discarded value, which is not an object
  // and so fails the next check.
  const nlohmann::json j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  std::optional<std::string> installation = textAt(j, "owning_installation_id");
  if (!installation) return std::nullopt;
  SetOwnerRecord record;
  record.installation = std::move(*installation);
  record.deviceId = textAt(j, "owning_device_id");
  record.deviceName = textAt(j, "owning_device_name");
  record.takenOverAt = textAt(j, "taken_over_at").value_or("");
  return record;
}

OwnerLook readOwnerRecord(BackupBackend& backend, const std::string& userId, const std::string& setId) {
  const std::string key = ownerRecordKey(userId, setId);
  OwnerLook look;
  ObjectRead read;
  try {
    read = backend.read(key);
  } catch (const std::exception& e) {
    // A throwing backend is folded into the failed status, so both kinds of failure take the same
    // path below and a standard exception never reaches the caller.
    read = ObjectRead::failed(e.what());
  }
  if (read.status == ObjectStatus::absent) return look;
  if (read.status == ObjectStatus::failed) {
    look.status = OwnerLook::Status::unreadable;
    look.detail = "the read of " + key + " failed" + (read.detail.empty() ? std::string() : ": " + read.detail);
    return look;
  }
  // Stored before parsing, so an object that was fetched but is no owner record still carries its
  // bytes; ownerUnknownText relies on that to choose its advice.
  look.bytes = read.bytes;
  look.record = parseOwnerRecord(read.bytes);
  if (!look.record) {
    look.status = OwnerLook::Status::unreadable;
    look.detail = key + " is not an owner record";
    return look;
  }
  look.status = OwnerLook::Status::record;
  return look;
}

OwnerVerdict judgeOwnerRecord(BackupBackend& backend, const std::string& userId, const std::string& setId,
                              const std::optional<std::string>& here) {
  // Without an id the set is empty, so any readable record counts as another installation's.
  return judgeOwnerRecord(backend, userId, setId, here ? std::set<std::string>{*here} : std::set<std::string>{});
}

OwnerVerdict judgeOwnerRecord(BackupBackend& backend, const std::string& userId, const std::string& setId,
                              const std::set<std::string>& ours) {
  OwnerVerdict verdict;
  const OwnerLook look = readOwnerRecord(backend, userId, setId);
  // An unreadable look is passed on as unknown, not treated as absence, so the caller can tell "no
  // record" from "could not tell".
  if (look.status == OwnerLook::Status::unreadable) {
    verdict.unknown = look;
  } else if (look.status == OwnerLook::Status::record && !ours.contains(look.record->installation)) {
    verdict.takenOver = look.record;
  }
  return verdict;
}

// The account's answer outranks the record. If it names B while the record names C, the owner is B
// with fromAccount set; if both name B, the record is used and fromAccount is left alone.
OwnerDecision decideSetOwner(const AccountOwnerLook& account, const std::optional<SetOwnerRecord>& recordElsewhere) {
  OwnerDecision decision;
  switch (account.answer) {
    case AccountOwnerLook::Answer::anotherInstallation:
      decision.verdict = OwnerDecision::Verdict::takenOver;
      if (recordElsewhere && account.takenOver && recordElsewhere->installation == account.takenOver->installation) {
        decision.owner = recordElsewhere;
      } else {
        decision.owner = account.takenOver;
        decision.fromAccount = true;
      }
      break;
    case AccountOwnerLook::Answer::thisInstallation:
      // The two sources contradict each other here, so the result is disputed instead of favouring
      // either one.
      if (recordElsewhere) {
        decision.verdict = OwnerDecision::Verdict::disputed;
        decision.owner = recordElsewhere;
      }
      break;
    case AccountOwnerLook::Answer::unknown:
      // With no answer from the account, a record from elsewhere is enough to decide; without one,
      // the decision keeps its initial values.
      if (recordElsewhere) {
        decision.verdict = OwnerDecision::Verdict::takenOver;
        decision.owner = recordElsewhere;
      }
      break;
  }
  return decision;
}

namespace {

std::string takenOverBy(const std::string& setName, const SetOwnerRecord& record) {
  return "\"" + setName + "\" was taken over by " + record.ownerText() +
         (record.takenOverAt.empty() ? std::string() : " on " + record.whenText());
}

}  // namespace

std::string takenOverRefusal(const std::string& setName, const SetOwnerRecord& record,
                             const std::string& destination) {
  return takenOverBy(setName, record) +
         ", which runs it now: this machine no longer backs it up, and nothing was stored (the set's owner record on " +
         destination + " says so). To run it here again, take it over on this machine.";
}

std::string takenOverRefusalByAccount(const std::string& setName, const SetOwnerRecord& record) {
  return takenOverBy(setName, record) +
         ", which runs it now: this machine no longer backs it up, and nothing was stored (the account says so). To "
         "run it here again, take it over on this machine.";
}

std::string disputedOwnerRefusal(const std::string& setName, const SetOwnerRecord& record,
                                 const std::string& destination) {
  return "Nothing of \"" + setName + "\" was stored: its owner record on " + destination + " says " +
         record.ownerText() + " took it over" +
         (record.takenOverAt.empty() ? std::string() : " on " + record.whenText()) +
         ", but the account still says this machine runs it, so that take-over was cut short. That machine finishes "
         "or undoes it when it next reaches the account; until then the set runs nowhere.";
}

std::string ownerUnknownText(const std::string& destination, const OwnerLook& look) {
  // Bytes present means the read worked but the content did not parse, so retrying alone cannot
  // help; no bytes means the read itself failed, so the advice is about reaching the destination.
  const std::string what = look.status == OwnerLook::Status::unreadable && look.bytes
                               ? " If no other machine runs this set, remove that object, then run the backup again."
                               : " Check that " + destination + " can be reached from this machine, then run the "
                                 "backup again.";
  return destination + " did not tell which installation runs this set (" + look.detail +
         "), so nothing was stored there: another machine may have taken the set over." + what;
}

}  // namespace corvane
