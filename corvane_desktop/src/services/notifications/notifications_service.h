#pragma once
// NotificationsService: shows the user a desktop notification with a title
// and a body. show() never raises and returns when the attempt has ended;
// every failure is logged to stderr ("NotificationsService: ...") and dropped,
// because a notification is never worth failing the work that asked for it
// (a key rotation that halts or completes, for instance).
//
// instance() is the process-wide service over the platform's sink. Any thread
// may call show() and setSink(); the sink itself is called outside the
// service's lock, so a slow sink delays only its own caller. A call costs
// whatever the sink costs (one log line with the default sink).

#include <memory>
#include <mutex>
#include <string>

#include "services/notifications/notification_sink.h"

namespace corvane {

class NotificationsService {
 public:
  // A service over the given sink; over a LogNotificationSink when null.
  explicit NotificationsService(std::shared_ptr<NotificationSink> sink = nullptr);

  static NotificationsService& instance();

  void show(const std::string& title, const std::string& body) noexcept;

  // Replaces the sink (tests, or the platform layer at start-up); null
  // restores the default sink.
  void setSink(std::shared_ptr<NotificationSink> sink);

 private:
  std::mutex mu_;
  std::shared_ptr<NotificationSink> sink_;
};

}  // namespace corvane
