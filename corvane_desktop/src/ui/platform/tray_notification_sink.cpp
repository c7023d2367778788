/*
 * Posts each notification to the thread of context_, where the choice between balloon and fallback
 * is made when the posted call runs, not when show() is called. With the context gone, the
 * fallback runs directly on the caller's thread.
 */
#include "ui/platform/tray_notification_sink.h"

#include <QtCore/QMetaObject>

namespace corvane::ui {

TrayNotificationSink::TrayNotificationSink(TrayHost& host, QObject* context, std::shared_ptr<NotificationSink> fallback)
    : host_(host), context_(context), fallback_(fallback ? std::move(fallback) : std::make_shared<LogNotificationSink>()) {}

void TrayNotificationSink::show(const std::string& title, const std::string& body) {
  QPointer<QObject> context = context_;
  if (!context) {
    fallback_->show(title, body);
    return;
  }
  TrayHost* host = &host_;
  // The posted call holds its own share, so the fallback outlives the sink if need be.
  auto fallback = fallback_;
  QMetaObject::invokeMethod(
      context.data(),
      [host, fallback, title, body] {
        if (host->exists()) host->showMessage(QString::fromStdString(title), QString::fromStdString(body));
        else fallback->show(title, body);
      },
      Qt::QueuedConnection);
}

}  // namespace corvane::ui
