// The task tools of this process: the shared child-process seam (bare names
// resolved over the absolute entries of the search path, no shell), the
// running executable's own path, the host file system, a real wait and the
// check that only administrators can change the executable.
#include <filesystem>
#include <thread>

#include "common/errors.h"
#include "services/service_control/install_safety.h"
#include "services/service_control/windows_service_manager.h"
#include "winhost/host_fs.h"
#include "winhost/process_runner.h"

namespace corvane {

WindowsServiceManager::Tools WindowsServiceManager::systemTools() {
  Tools tools;
  tools.run = [](const std::string& program, const std::vector<std::string>& args) {
    RealProcessRunner runner;
    ProcessRequest request;
    request.program = program;
    request.args = args;
    request.encoding = OutputEncoding::kSystemCodePage;
    ProcessResult result = runner.run(request);
    if (!result.started()) throw StateError("cannot run " + program + ": " + *result.startError);
    return ToolRun{result.exitCode, std::move(result.out), std::move(result.err)};
  };
  tools.executablePath = [] { return std::filesystem::read_symlink("/proc/self/exe").string(); };
  tools.fileExists = [](const std::string& path) { return HostFs().exists(path); };
  tools.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  tools.installRefusal = installRefusal;
  return tools;
}

}  // namespace corvane
