#include "services/host_actions/toast_sink.h"

#include "services/host/toast_script.h"
#include "winhost/windows_tools.h"

namespace corvane {

void ToastNotificationSink::show(const std::string& title, const std::string& body) {
  try {
    ProcessRequest request;
    request.program = windows_tools::kPowerShell;
    request.args = {"-NoProfile", "-Command", toastScript(title, body)};
    (void)processes_.run(request);
  } catch (const std::exception&) {
    // Ignored, as every other outcome of the toast.
  }
}

}  // namespace corvane
