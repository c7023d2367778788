#pragma once
// ServiceManager: the one door through which the window, the command line and
// the self-test control the background task "CorvaneService" (the scheduled
// task that starts this executable with "--service" at system start). Each
// operation is carried out by WindowsServiceManager with the system's task
// tools as child processes; on this machine the same tools are played by the
// task-registry stand-ins found on the search path.
//
// Static operations; blocking (child processes, and 2 seconds after a
// start); any thread, not coordinated with each other. Only start() raises,
// when the task tool itself cannot be run.

#include "services/service_control/service_status.h"

namespace corvane {

class ServiceManager {
 public:
  static ServiceStatus status();
  static ServiceResult install();
  static ServiceResult uninstall();
  static ServiceResult start();
  static ServiceResult stop();
  // The four changes run by an elevated copy of this executable (the
  // system's prompt for administrator rights), each answering the copy's
  // own result; see WindowsServiceManager::requestElevated.
  static ServiceResult requestElevatedInstall();
  static ServiceResult requestElevatedUninstall();
  static ServiceResult requestElevatedStart();
  static ServiceResult requestElevatedStop();
};

}  // namespace corvane
