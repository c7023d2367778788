// `devices`: this device's id and where the account's devices are managed.
#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/portal_links.h"
#include "common/visible_text.h"

namespace corvane {

namespace {

// `devices new-id --confirm`: this copy of the installation (a machine
// cloned with its disk) gets an id of its own. Without --confirm it says
// what that does.
int devicesNewId(CliContext& ctx, const CliArgs& args) {
  static const std::string usage = "corvane devices new-id --confirm";
  const ParsedOptions options = parseCommandOptions(args, 1, {{"--confirm", false}}, usage);
  if (!options.has("--confirm")) {
    ctx.out() << "This gives this machine an installation id of its own, for a copy of another machine (cloned with "
                 "its disk, or its machine folder copied) that still runs. Every backup set this machine holds "
                 "becomes the other copy's: none runs here until you take it over "
                 "(corvane sets take-over <set-name> --confirm), and this machine registers as a device of its own "
                 "when the window starts. Never run it on the machine that should keep its sets.\n"
              << "Run again with --confirm to give this machine an id of its own.\n";
    return 1;
  }
  const AppSettings& settings = ctx.settings();
  std::string id;
  try {
    // The account's device is the other copy's: this one registers anew
    // (with its new id) when the window starts. Its key is kept first, so
    // what was made under it still opens.
    if (settings.deviceKey && !settings.deviceKey->empty()) ctx.db().keepDeviceKey(*settings.deviceKey, settings.deviceId);
    id = ctx.db().giveThisCopyAnIdOfItsOwn();
    ctx.db().db().execute("DELETE FROM settings WHERE key IN ('device_id', 'device_key')");
  } catch (const std::exception& e) {
    errorOut(ctx, std::string("This machine could not be given an id of its own: ") + e.what());
    return 1;
  }
  if (ctx.json()) {
    output(ctx, Json{{"installation_id", id}});
    return 0;
  }
  ctx.out() << "✓ This machine has an installation id of its own now (" << id.substr(0, 8) << ").\n"
            << "  Every backup set it held is another device's here: take over the ones it should run "
               "(corvane sets take-over <set-name> --confirm) once the window has registered it as a device.\n";
  return 0;
}

}  // namespace

int devicesCommand(CliContext& ctx, const CliArgs& args) {
  if (!args.empty() && args[0] == "new-id") return devicesNewId(ctx, args);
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
