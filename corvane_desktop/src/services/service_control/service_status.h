#pragma once
// The state of the background task "CorvaneService" as a probe sees it, and
// the outcome of a change to it. Immutable values; any thread.

#include <optional>
#include <string>

#include "models/json_reading.h"

namespace corvane {

struct ServiceStatus {
  bool installed = false;
  // "running", "stopped", "not_installed", "error"; callers hold "unknown"
  // before their first probe; "unsupported" is known to the label only.
  std::string state = "unknown";
  std::optional<std::string> message;

  // "Running", "Stopped", "Not installed", "Not supported", "Error", else "Unknown".
  std::string displayLabel() const;
};

struct ServiceResult {
  bool success = false;
  bool warning = false;
  std::string message;

  static ServiceResult ok(std::string message) { return {true, false, std::move(message)}; }
  static ServiceResult warn(std::string message) { return {true, true, std::move(message)}; }
  static ServiceResult error(std::string message) { return {false, false, std::move(message)}; }

  // {"success", "warning", "message"}
  Json toJson() const;
  // The JSON object above, encoded.
  std::string toString() const;
};

}  // namespace corvane
