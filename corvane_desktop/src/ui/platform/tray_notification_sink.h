#pragma once
// TrayNotificationSink: the window's notifications on this platform. While
// the tray icon exists a notification is its balloon message; otherwise it
// goes to the log sink, as without a window. show() may be called from any
// thread (the state hands notifications to a worker): the message is posted
// to the GUI thread, so it returns at once; the host must outlive `context`.
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <memory>

#include "services/notifications/notification_sink.h"
#include "ui/platform/tray_host.h"

namespace corvane::ui {

class TrayNotificationSink : public NotificationSink {
 public:
  // `context` lives on the GUI thread; once it is gone notifications go to the log.
  TrayNotificationSink(TrayHost& host, QObject* context, std::shared_ptr<NotificationSink> fallback = nullptr);
  void show(const std::string& title, const std::string& body) override;

 private:
  TrayHost& host_;
  QPointer<QObject> context_;
  std::shared_ptr<NotificationSink> fallback_;
};

}  // namespace corvane::ui
