/*
 * Passes each notification to the current sink and turns whatever the sink throws into a line on
 * stderr. The mutex guards only the sink pointer, and orDefault keeps that pointer from being
 * null.
 */
#include "services/notifications/notifications_service.h"

#include <cstdio>
#include <exception>

namespace corvane {

namespace {

std::shared_ptr<NotificationSink> orDefault(std::shared_ptr<NotificationSink> sink) {
  return sink ? std::move(sink) : std::make_shared<LogNotificationSink>();
}

// Written with stdio so that the report itself cannot raise.
void logFailure(const char* what) noexcept {
  std::fprintf(stderr, "NotificationsService: showing a notification failed: %s\n", what);
}

}  // namespace

NotificationsService::NotificationsService(std::shared_ptr<NotificationSink> sink)
    : sink_(orDefault(std::move(sink))) {}

NotificationsService& NotificationsService::instance() {
  static NotificationsService service;
  return service;
}

void NotificationsService::show(const std::string& title, const std::string& body) noexcept {
  try {
    std::shared_ptr<NotificationSink> sink;
    {
      std::lock_guard lock(mu_);
      // The copy keeps the sink alive through the call even if setSink() replaces it meanwhile.
      sink = sink_;
    }
    sink->show(title, body);
  } catch (const std::exception& e) {
    logFailure(e.what());
  } catch (...) {
    logFailure("unknown error");
  }
}

void NotificationsService::setSink(std::shared_ptr<NotificationSink> sink) {
  auto next = orDefault(std::move(sink));
  std::lock_guard lock(mu_);
  // The old sink moves into next, which is declared before the lock and so is released after the
  // mutex is unlocked.
  sink_.swap(next);
}

}  // namespace corvane
