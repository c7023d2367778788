#include "services/notifications/notification_sink.h"

#include <iostream>

namespace corvane {

LogNotificationSink::LogNotificationSink() : out_(&std::cerr) {}

void LogNotificationSink::show(const std::string& title, const std::string& body) {
  try {
    // One write, so lines from several threads do not interleave mid-line.
    const std::string line = "Notification: " + title + " \u2014 " + body + "\n";
    out_->write(line.data(), static_cast<std::streamsize>(line.size()));
    out_->flush();
    // A broken stream must not stay broken for the next notification, and
    // there is nowhere left to report its failure.
    if (!*out_) out_->clear();
  } catch (...) {
    // The stream may be set to raise; a notification is never worth a failure.
  }
}

}  // namespace corvane
