#pragma once
// What a device registration ("register-device") tells the account about
// this machine. The body holds "name", "platform", "os_version",
// "agent_version" and, when known, "installation_id": the installation's
// own id (platform/installation_id.h), by which the account gives one
// installation one device, so two machines of one name (or of no name)
// never become one device, and a machine renamed or signing in again keeps
// its own. Value type; any thread.

#include <optional>
#include <string>

#include "models/json_reading.h"

namespace corvane {

struct DeviceRegistration {
  std::string name;
  std::string osVersion;
  std::string agentVersion;
  std::string platform = "windows";
  std::optional<std::string> installationId;

  // The request body, keys in the order above ("installation_id" last, and
  // only when known and not empty).
  Json body() const {
    Json b = {{"name", name}, {"platform", platform}, {"os_version", osVersion}, {"agent_version", agentVersion}};
    if (installationId && !installationId->empty()) b["installation_id"] = *installationId;
    return b;
  }
};

}  // namespace corvane
