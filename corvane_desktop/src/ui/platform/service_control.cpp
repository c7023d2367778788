#include "ui/platform/service_control.h"

#include "services/service_control/service_manager.h"

namespace corvane::ui {

ServiceStatus SystemServiceControl::status() { return ServiceManager::status(); }
ServiceResult SystemServiceControl::requestElevatedInstall() { return ServiceManager::install(); }
ServiceResult SystemServiceControl::requestElevatedUninstall() { return ServiceManager::uninstall(); }
ServiceResult SystemServiceControl::requestElevatedStart() {
  try {
    return ServiceManager::start();
  } catch (const std::exception& e) {
    return ServiceResult::error(e.what());
  }
}
ServiceResult SystemServiceControl::requestElevatedStop() { return ServiceManager::stop(); }

}  // namespace corvane::ui
