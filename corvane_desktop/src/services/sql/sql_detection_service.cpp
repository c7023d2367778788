/*
 * Lists SQL Server instances by running the service query tool and handing its output, with the
 * host name, to the parser; a failed start, a non-zero exit code or a thrown exception each print
 * a line and give an empty list.
 */
#include "services/sql/sql_detection_service.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "services/sql/sc_service_list.h"
#include "winhost/windows_tools.h"

namespace corvane {

std::string localComputerName() {
  if (const char* name = std::getenv("COMPUTERNAME"); name && *name) return name;
  // The size passed is one less than the zero-filled buffer, so the last byte stays NUL even if
  // gethostname cuts a long name short.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0]) return buf;
  return "localhost";
}

SqlDetectionService::SqlDetectionService(ProcessRunner& processes, std::function<std::string()> hostName)
    : processes_(processes), hostName_(hostName ? std::move(hostName) : localComputerName) {}

std::vector<SqlInstanceInfo> SqlDetectionService::listInstances() {
  try {
    ProcessRequest request;
    request.program = windows_tools::kSc;
    // sc wants a blank between an option's equals sign and its value, so the two are separate
    // arguments; "all" brings in stopped services too.
    request.args = {"query", "state=", "all", "type=", "service"};
    const ProcessResult result = processes_.run(request);
    if (!result.started()) {
      std::printf("SqlDetection: sc query threw: %s\n", result.startError->c_str());
      return {};
    }
    if (result.exitCode != 0) {
      std::printf("SqlDetection: sc query exit=%d\n", result.exitCode);
      return {};
    }
    return parseScOutput(result.out, hostName_());
  } catch (const std::exception& e) {
    std::printf("SqlDetection: sc query threw: %s\n", e.what());
    return {};
  }
}

}  // namespace corvane
