#pragma once
// NotificationSink: the one seam between the agent and the desktop's
// notification system. On Windows a sink would show a toast under the
// application's notifier id; on this platform the default sink writes the
// notification as one log line. Tests put a recording or failing sink behind
// NotificationsService.

#include <iosfwd>
#include <memory>
#include <string>

namespace corvane {

class NotificationSink {
 public:
  virtual ~NotificationSink() = default;
  // Shows one notification: the title as its first line, the body as its
  // second. May raise; the service catches everything.
  virtual void show(const std::string& title, const std::string& body) = 0;
};

// Writes "Notification: <title> — <body>" and a line feed to a stream
// (stderr by default) and swallows every failure of the stream. The stream
// must outlive the sink.
class LogNotificationSink : public NotificationSink {
 public:
  LogNotificationSink();
  explicit LogNotificationSink(std::ostream& out) : out_(&out) {}
  void show(const std::string& title, const std::string& body) override;

 private:
  std::ostream* out_;
};

}  // namespace corvane
