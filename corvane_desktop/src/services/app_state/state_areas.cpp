/*
 * Renders a set of state areas as text by walking a fixed table of names, whose row order decides
 * the output order.
 */
#include "services/app_state/state_areas.h"

namespace corvane {

std::string StateAreas::toString() const {
  // An area without a row here is left out, so a value holding only that area would read "none".
  static const std::pair<StateArea, const char*> kNames[] = {
      {StateArea::sets, "sets"},         {StateArea::jobs, "jobs"},
      {StateArea::progress, "progress"}, {StateArea::settings, "settings"},
      {StateArea::devices, "devices"},   {StateArea::restores, "restores"},
      {StateArea::heartbeat, "heartbeat"}, {StateArea::serviceStatus, "serviceStatus"},
      {StateArea::connectivity, "connectivity"}, {StateArea::capabilities, "capabilities"},
      {StateArea::session, "session"}};
  std::string out;
  for (const auto& [area, name] : kNames) {
    if (!has(area)) continue;
    if (!out.empty()) out += "|";
    out += name;
  }
  return out.empty() ? "none" : out;
}

}  // namespace corvane
