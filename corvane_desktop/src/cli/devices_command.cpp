// `devices`: this device's id and where the account's devices are managed.
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/portal_links.h"
#include "common/visible_text.h"

namespace corvane {

int devicesCommand(CliContext& ctx, const CliArgs&) {
  const AppSettings& settings = ctx.settings();
  if (!settings.isLoggedIn()) {
    errorOut(ctx, "Not logged in. Run the GUI to sign in.");
    return 1;
  }
  const std::string device =
      settings.deviceId && !settings.deviceId->empty() ? oneLineText(*settings.deviceId) : "Not registered";
  ctx.out() << "This device: " << device << "\n\n"
            << "To manage devices, use the Customer Portal at " << kPortalDevicesUrl << '\n';
  return 0;
}

}  // namespace corvane
