#pragma once
// Recording sinks for tests. RecordingNotificationSink keeps every
// notification in memory. FileNotificationSink appends one JSON line
// {"title","body","at"} per notification to a file, in one write under an
// exclusive file lock, so several processes can share the file; tests of
// several processes name it in CORVANE_NOTIFICATIONS_FILE, and
// sinkFromEnvironment() picks it at start when that variable is set.
//
// Both are safe from any thread.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/notifications/notification_sink.h"

namespace corvane {

struct RecordedNotification {
  std::string title;
  std::string body;
};

class RecordingNotificationSink : public NotificationSink {
 public:
  void show(const std::string& title, const std::string& body) override;
  std::vector<RecordedNotification> shown() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<RecordedNotification> shown_;
};

class FileNotificationSink : public NotificationSink {
 public:
  explicit FileNotificationSink(std::string path) : path_(std::move(path)) {}
  // Raises FileSystemError when the line cannot be written.
  void show(const std::string& title, const std::string& body) override;
  // The lines of a file written by this sink; a missing file reads as none.
  static std::vector<RecordedNotification> read(const std::string& path);

 private:
  std::string path_;
};

// The file sink of CORVANE_NOTIFICATIONS_FILE, or null when it is not set.
std::shared_ptr<NotificationSink> sinkFromEnvironment();

}  // namespace corvane
