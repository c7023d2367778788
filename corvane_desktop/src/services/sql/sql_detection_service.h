#pragma once
// SqlDetectionService: the SQL Server instances installed on this machine,
// read from the Windows service list ("sc.exe query state= all type=
// service"), for the Server Backup tab and the SQL Server wizard.
//
// Never raises: a tool that cannot be started or exits non-zero gives an
// empty list (with a diagnostic line "SqlDetection: ..." on standard
// output). Keeps no state; every call lists the services anew. Blocking; any
// thread.

#include <functional>
#include <string>
#include <vector>

#include "services/sql/sql_instance_info.h"
#include "winhost/process_runner.h"

namespace corvane {

class SqlDetectionService {
 public:
  // `hostName` gives the local computer's name (the connection target of
  // the default instance).
  SqlDetectionService(ProcessRunner& processes, std::function<std::string()> hostName);

  std::vector<SqlInstanceInfo> listInstances();
  bool isInstalled() { return !listInstances().empty(); }
  SqlServerStatus detect() { return isInstalled() ? SqlServerStatus::available : SqlServerStatus::notDetected; }

 private:
  ProcessRunner& processes_;
  std::function<std::string()> hostName_;
};

// The local computer's name as Windows reports it: COMPUTERNAME when set,
// else the host name.
std::string localComputerName();

}  // namespace corvane
