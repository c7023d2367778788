#pragma once
// The outcome of one connectivity test of the built-in cloud destination.
// The window stores the last one in the settings table as JSON text; the
// command line prints it. Immutable value; any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "models/iso_time.h"
#include "models/json_reading.h"

namespace corvane {

struct ConnectivityResult {
  bool success = false;
  std::int64_t latencyMs = 0;
  IsoTime testedAt{};
  // Short name of the failing step and what went wrong; absent on success.
  std::optional<std::string> error{};
  std::optional<std::string> errorDetail{};

  // {"success", "latency_ms", "tested_at" (UTC text), then "error" and
  // "error_detail" only when present}.
  Json toJson() const;
  // Missing or null "success" is false, "latency_ms" 0 (a fraction is cut);
  // "tested_at" is read as local time, the epoch when missing or unparsable.
  // A value of the wrong type raises InvalidArgumentError naming the key.
  static ConnectivityResult fromJson(const Json& map);
};

}  // namespace corvane
