/*
 * Turns the two problem lists of a restore-point listing into text, keeping their order.
 */
#include "services/restore/unreadable_destinations.h"

namespace corvane {

std::string unreadableDestinationsMessage(const ManifestListResult& listed) {
  std::string message;
  for (const UnreadableDestination& d : listed.unreadableDestinations) {
    if (!message.empty()) message += "; ";
    message += "Could not read destination " + d.label;
    if (!d.setName.empty()) {
      // Indexes count from zero, people from one: index 0 reads "1 of set".
      message += " (" + std::to_string(d.destinationIndex + 1) + " of set \"" + d.setName + "\")";
    }
    message += ": " + d.detail;
  }
  return message;
}

std::string shortDestinationsMessage(const ManifestListResult& listed) {
  std::string message;
  for (const UnreadableDestination& d : listed.shortDestinations) {
    // Skipped before the separator is added, so no double space appears; the first-letter step
    // below also needs a character.
    if (d.detail.empty()) continue;
    if (!message.empty()) message += ' ';
    std::string sentence = d.detail;
    if (sentence[0] >= 'a' && sentence[0] <= 'z') sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
    message += sentence + ".";
  }
  return message;
}

}  // namespace corvane
