#pragma once
// ToastNotificationSink: the Windows toast. Runs powershell.exe (its
// System32 path) -NoProfile,
// -Command and toastScript (title and body enter it through psQuote only),
// waits for it and ignores every outcome: a toast that cannot be shown is
// never worth a failure. Any thread; blocking for one PowerShell run.
#include "services/notifications/notification_sink.h"
#include "winhost/process_runner.h"

namespace corvane {

class ToastNotificationSink : public NotificationSink {
 public:
  explicit ToastNotificationSink(ProcessRunner& processes) : processes_(processes) {}
  void show(const std::string& title, const std::string& body) override;

 private:
  ProcessRunner& processes_;
};

}  // namespace corvane
