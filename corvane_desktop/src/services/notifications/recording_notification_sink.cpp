/*
 * Keeps the notifications a program shows so that they can be read back later. One sink holds them
 * in a vector guarded by its mutex; the other appends each as a JSON line to a file, which the
 * static read() parses back into the same records. sinkFromEnvironment() builds the file sink from
 * an environment variable.
 */
#include "services/notifications/recording_notification_sink.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace corvane {

void RecordingNotificationSink::show(const std::string& title, const std::string& body) {
  std::lock_guard<std::mutex> lock(mu_);
  shown_.push_back({title, body});
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on calling
// show().
std::vector<RecordedNotification> RecordingNotificationSink::shown() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shown_;
}

void RecordingNotificationSink::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  shown_.clear();
}

void FileNotificationSink::show(const std::string& title, const std::string& body) {
  const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // dump() escapes a newline inside the title or body, so one notification stays one line; the
  // replace handler substitutes invalid UTF-8, where the default would throw.
  const std::string line =
      nlohmann::json{{"title", title}, {"body", body}, {"at", at}}.dump(-1, ' ', false,
                                                                       nlohmann::json::error_handler_t::replace) +
      "\n";
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open the notifications file " + path_);
  ::flock(fd, LOCK_EX);
  const ssize_t n = ::write(fd, line.data(), line.size());
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) throw std::runtime_error("cannot write the notifications file " + path_);
}

std::vector<RecordedNotification> FileNotificationSink::read(const std::string& path) {
  std::vector<RecordedNotification> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // With exceptions off, a malformed line gives a discarded value, which is no object and is
    // skipped.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    out.push_back({j.value("title", ""), j.value("body", "")});
  }
  return out;
}

std::shared_ptr<NotificationSink> sinkFromEnvironment() {
  const char* path = std::getenv("CORVANE_NOTIFICATIONS_FILE");
  if (!path || !*path) return nullptr;
  return std::make_shared<FileNotificationSink>(path);
}

}  // namespace corvane
