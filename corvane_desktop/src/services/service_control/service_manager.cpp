/*
 * Hands each operation to WindowsServiceManager with a newly built set of system tools, and keeps
 * no state of its own. The plain operations run the task tools with the rights of this process,
 * while the requestElevated ones start another copy of the executable and wait for its result.
 */
#include "services/service_control/service_manager.h"

#include "services/service_control/windows_service_manager.h"

namespace corvane {

ServiceStatus ServiceManager::status() { return WindowsServiceManager::probe(WindowsServiceManager::systemTools()); }
ServiceResult ServiceManager::install() { return WindowsServiceManager::install(WindowsServiceManager::systemTools()); }
ServiceResult ServiceManager::uninstall() {
  return WindowsServiceManager::uninstall(WindowsServiceManager::systemTools());
}
ServiceResult ServiceManager::start() { return WindowsServiceManager::start(WindowsServiceManager::systemTools()); }
ServiceResult ServiceManager::stop() { return WindowsServiceManager::stop(WindowsServiceManager::systemTools()); }

// The verb becomes the first argument of the elevated copy, so this text and the executable's
// command line have to agree; the same goes for the three below.
ServiceResult ServiceManager::requestElevatedInstall() {
  return WindowsServiceManager::requestElevated(WindowsServiceManager::systemTools(), "install-service");
}
ServiceResult ServiceManager::requestElevatedUninstall() {
  return WindowsServiceManager::requestElevated(WindowsServiceManager::systemTools(), "uninstall-service");
}
ServiceResult ServiceManager::requestElevatedStart() {
  return WindowsServiceManager::requestElevated(WindowsServiceManager::systemTools(), "start-service");
}
ServiceResult ServiceManager::requestElevatedStop() {
  return WindowsServiceManager::requestElevated(WindowsServiceManager::systemTools(), "stop-service");
}

}  // namespace corvane
