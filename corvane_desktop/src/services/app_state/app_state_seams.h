#pragma once
// The outside effects of the application state, each behind one narrow
// interface so tests put a recording or failing fake in its place: power
// actions, autostart, the background task's status, the REST reader of the
// account backend's tables and the per-process facts (pid, machine name, OS
// version). The real Windows implementations live
// with the desktop shell; on this platform the defaults record or refuse.
//
// Every port is called on the event loop except where its comment says a
// worker; none is called after the state is destroyed.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/service_control/service_status.h"

namespace corvane {

enum class PowerAction { none, logoff, restart, shutdown, standby, hibernate };

// "none", "logoff", "restart", "shutdown", "standby" or "hibernate".
std::string powerActionName(PowerAction action);

class PowerActionsService {
 public:
  virtual ~PowerActionsService() = default;
  // Carries the action out; may raise.
  virtual void execute(PowerAction action) = 0;
};

class AutostartService {
 public:
  virtual ~AutostartService() = default;
  // Raises when the start-at-sign-in entry cannot be switched.
  virtual void setEnabled(bool enabled) = 0;
};

// Reads the background task's state (ServiceManager::status on the real host).
class ServiceStatusProbe {
 public:
  virtual ~ServiceStatusProbe() = default;
  // May raise.
  virtual ServiceStatus status() = 0;
};

// One GET of a table of the account backend; runs on a worker.
struct RestReply {
  int status = 0;
  std::string body;
};
using RestReader =
    std::function<RestReply(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers)>;

// The facts of this process and machine.
struct HostFacts {
  long pid = 0;                // 0: this process's
  std::string deviceName;      // empty: machineDeviceName()
  std::string osVersionText;   // the platform's OS version text, without "windows"; empty: machineOsVersionText()
};

// The machine name as the state reports it: COMPUTERNAME, else HOSTNAME,
// else the system's host name (a desktop session exports neither
// variable), else "Unknown Device".
std::string machineDeviceName();
// The system this build runs on, as the account names platforms:
// "windows", "mac" or "linux".
std::string machinePlatform();

// The system's name and version as a person reads it, from the text of
// os-release and the kernel's name and release: "<PRETTY_NAME> (<kernel>
// <release>)", or NAME and VERSION when there is no PRETTY_NAME, or only the
// kernel's when the file says neither. Quotes around values are removed.
std::string osVersionTextOf(const std::string& osRelease, const std::string& kernel, const std::string& release);
// osVersionTextOf over this machine's /etc/os-release (else
// /usr/lib/os-release) and uname.
std::string machineOsVersionText();

}  // namespace corvane
