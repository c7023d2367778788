#include "services/notifications/notification_sink.h"

#include <cstdio>
#include <iostream>

#include "common/visible_text.h"

namespace corvane {

namespace {
// stdio, so that reporting cannot raise; when the broken stream is stderr
// itself this fails quietly too.
void reportFailure() noexcept { std::fputs("NotificationsService: writing the notification line failed\n", stderr); }
}  // namespace

LogNotificationSink::LogNotificationSink() : out_(&std::cerr) {}

void LogNotificationSink::show(const std::string& title, const std::string& body) {
  try {
    // One write, so lines from several threads do not interleave mid-line.
    // One line, whatever set name or message the title and body hold.
    const std::string line = "Notification: " + oneLineText(title) + " \u2014 " + oneLineText(body) + "\n";
    out_->write(line.data(), static_cast<std::streamsize>(line.size()));
    out_->flush();
    if (!*out_) {
      // A broken stream must not stay broken for the next notification.
      out_->clear();
      reportFailure();
    }
  } catch (...) {
    // The stream may be set to raise; a notification is never worth a failure.
    out_->clear();
    reportFailure();
  }
}

}  // namespace corvane
