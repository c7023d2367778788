/*
 * Turns a connectivity result into JSON and back. The time is written as UTC and read back as
 * local time, so the instant is what the two forms share, not the zone.
 */
#include "models/connectivity_result.h"

#include <cmath>

#include "common/errors.h"

namespace corvane {

Json ConnectivityResult::toJson() const {
  Json out = Json::object();
  out["success"] = success;
  out["latency_ms"] = latencyMs;
  out["tested_at"] = testedAt.toUtc().toIsoString();
  if (error) out["error"] = *error;
  if (errorDetail) out["error_detail"] = *errorDetail;
  return out;
}

ConnectivityResult ConnectivityResult::fromJson(const Json& map) {
  if (!map.is_object()) throw InvalidArgumentError("result", "expected a map", jsonTypeName(map));
  ConnectivityResult r;
  auto it = map.find("success");
  if (it != map.end() && !it->is_null()) {
    if (!it->is_boolean()) throw InvalidArgumentError("success", "expected a boolean", jsonTypeName(*it));
    r.success = it->get<bool>();
  }
  if (auto latency = readOptionalNumber(map, "latency_ms")) {
    double cut = std::trunc(*latency);
    // Converting a double outside the int64 range is undefined, so the bound sits just under 2^63,
    // about 9.22e18. A latency of 1e19 leaves the default 0.
    if (std::isfinite(cut) && std::fabs(cut) < 9.2e18) r.latencyMs = static_cast<std::int64_t>(cut);
  }
  r.testedAt = IsoTime::local(SystemTime{});
  auto at = map.find("tested_at");
  if (at != map.end() && at->is_string()) {
    if (auto t = IsoTime::parse(at->get<std::string>())) r.testedAt = t->toLocal();
  }
  r.error = readOptionalText(map, "error");
  r.errorDetail = readOptionalText(map, "error_detail");
  return r;
}

}  // namespace corvane
