#include "services/restore/unreadable_destinations.h"

namespace corvane {

std::string unreadableDestinationsMessage(const ManifestListResult& listed) {
  std::string message;
  for (const UnreadableDestination& d : listed.unreadableDestinations) {
    if (!message.empty()) message += "; ";
    message += "Could not read destination " + d.label;
    if (!d.setName.empty()) {
      message += " (" + std::to_string(d.destinationIndex + 1) + " of set \"" + d.setName + "\")";
    }
    message += ": " + d.detail;
  }
  return message;
}

}  // namespace corvane
