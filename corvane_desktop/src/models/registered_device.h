#pragma once
// One device of the user's account as the backend lists it. Read-only, in
// memory only (never stored in the local database). Any thread.

#include <optional>
#include <string>

#include "models/iso_time.h"
#include "models/json_reading.h"

namespace corvane {

struct RegisteredDevice {
  std::string id{};
  std::string name = "(unnamed)";
  std::optional<std::string> alias{};
  std::string platform = "unknown";
  std::string osVersion{};
  std::string agentVersion{};
  std::optional<IsoTime> lastSeenAt{};
  std::optional<IsoTime> lastBackupAt{};
  std::string status = "active";
  IsoTime createdAt{};

  // Text keys must hold text or be absent/null (another type raises
  // InvalidArgumentError naming the key). A time key that is absent, null,
  // empty or unparsable gives no time; "created_at" then gives now in UTC.
  static RegisteredDevice fromJson(const Json& map);

  // The alias trimmed when it is not blank, else the name.
  std::string displayName() const;
  // The agent version without a leading "v" or "V".
  std::string displayAgentVersion() const;
  bool isRevoked() const { return status == "revoked"; }
};

}  // namespace corvane
