/*
 * Gives a state its display label and a result its JSON form, whose three keys are the ones
 * readServiceResultFile looks for, so they must change together.
 */
#include "services/service_control/service_status.h"

namespace corvane {

std::string ServiceStatus::displayLabel() const {
  if (state == "running") return "Running";
  if (state == "stopped") return "Stopped";
  if (state == "not_installed") return "Not installed";
  if (state == "unsupported") return "Not supported";
  if (state == "error") return "Error";
  return "Unknown";
}

Json ServiceResult::toJson() const { return Json{{"success", success}, {"warning", warning}, {"message", message}}; }

std::string ServiceResult::toString() const { return toJson().dump(); }

}  // namespace corvane
