#pragma once
// ServiceControl: the window's door to the background task: its status and
// the four changes that need administrator rights (install, uninstall,
// start, stop), each answering a ServiceResult (a declined prompt included).
// Every call blocks (child processes): call it through the bridge's call(),
// never on the GUI thread. The system one goes through ServiceManager; on
// this platform no elevation prompt exists, so a request is the change.
#include "services/service_control/service_status.h"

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
  ServiceStatus status() override;
  ServiceResult requestElevatedInstall() override;
  ServiceResult requestElevatedUninstall() override;
  ServiceResult requestElevatedStart() override;
  ServiceResult requestElevatedStop() override;
};

}  // namespace corvane::ui
