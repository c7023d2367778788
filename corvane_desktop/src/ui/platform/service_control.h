#pragma once
// ServiceControl: the window's door to the background task: its status and
// the four changes that need administrator rights (install, uninstall,
// start, stop), each answering a ServiceResult (a declined prompt included).
// Every call blocks (child processes): call it through the bridge's call(),
// never on the GUI thread. The system one runs an elevated copy of the
// executable through ServiceManager's requests and answers the result that
// copy wrote; after a stop or an uninstall, whose runner ended without
// warning, it runs `runnerEnded` (the window marks the rows that runner
// left "running" as failed).
#include <functional>

#include "services/service_control/service_status.h"
#include "services/service_control/windows_service_manager.h"

namespace corvane::ui {

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual ServiceStatus status() = 0;
  virtual ServiceResult requestElevatedInstall() = 0;
  virtual ServiceResult requestElevatedUninstall() = 0;
  virtual ServiceResult requestElevatedStart() = 0;
  virtual ServiceResult requestElevatedStop() = 0;
};

class SystemServiceControl : public ServiceControl {
 public:
  // `runnerEnded` runs on the calling worker; its failure is logged.
  // `tools`: the system's (tests name another executable to relaunch).
  explicit SystemServiceControl(std::function<void()> runnerEnded = {},
                                WindowsServiceManager::Tools tools = WindowsServiceManager::systemTools());
  ServiceStatus status() override;
  ServiceResult requestElevatedInstall() override;
  ServiceResult requestElevatedUninstall() override;
  ServiceResult requestElevatedStart() override;
  ServiceResult requestElevatedStop() override;

 private:
  void afterRunnerEnded();
  std::function<void()> runnerEnded_;
  WindowsServiceManager::Tools tools_;
};

}  // namespace corvane::ui
