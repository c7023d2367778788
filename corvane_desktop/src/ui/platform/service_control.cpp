/*
 * Passes each request to WindowsServiceManager with this object's tools and hands its result back
 * unchanged. Stop and uninstall also run the runnerEnded_ callback, on the same thread and before
 * they return.
 */
#include "ui/platform/service_control.h"

#include <QtCore/QDebug>

namespace corvane::ui {

SystemServiceControl::SystemServiceControl(std::function<void()> runnerEnded, WindowsServiceManager::Tools tools)
    : runnerEnded_(std::move(runnerEnded)), tools_(std::move(tools)) {}

// The same operations as ServiceManager's, over this object's tools.
ServiceStatus SystemServiceControl::status() { return WindowsServiceManager::probe(tools_); }
ServiceResult SystemServiceControl::requestElevatedInstall() {
  return WindowsServiceManager::requestElevated(tools_, "install-service");
}
ServiceResult SystemServiceControl::requestElevatedStart() {
  return WindowsServiceManager::requestElevated(tools_, "start-service");
}

ServiceResult SystemServiceControl::requestElevatedUninstall() {
  ServiceResult result = WindowsServiceManager::requestElevated(tools_, "uninstall-service");
  // Runs whatever the result says, a declined prompt included, so the callback cannot take being
  // called as proof that the runner ended.
  afterRunnerEnded();
  return result;
}

ServiceResult SystemServiceControl::requestElevatedStop() {
  ServiceResult result = WindowsServiceManager::requestElevated(tools_, "stop-service");
  afterRunnerEnded();
  return result;
}

void SystemServiceControl::afterRunnerEnded() {
  if (!runnerEnded_) return;
  // An exception from the callback would cost the caller the result it waits for, so it ends as a
  // log line.
  try {
    runnerEnded_();
  } catch (const std::exception& e) {
    qWarning().noquote() << "ServiceControl: marking the ended runner's jobs failed:" << e.what();
  }
}

}  // namespace corvane::ui
