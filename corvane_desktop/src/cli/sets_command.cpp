// `sets`: list, e-mail policy, upload cap, delete, take-over; `create` is in
// sets_create_command.cpp, the listing in sets_list_command.cpp.
#include <iostream>
#include <set>

#include "cli/cli_lookup.h"
#include "cli/cli_options.h"
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "common/errors.h"
#include "common/visible_text.h"
#include "models/json_reading.h"
#include "services/app_state/app_state_seams.h"
#include "services/housekeeping/point_writer_checks.h"
#include "services/jobs/job_backends.h"
#include "services/sync/set_deletion.h"
#include "services/sync/set_take_over.h"

namespace corvane {

namespace {

void printSetsUsage(std::ostream& out) {
  out << "Usage:\n"
      << "  corvane sets list\n"
      << "  corvane sets create file <name> --source <p>[,<p>...] --dest local --local-path <p>\n"
      << "  corvane sets delete <set-name>\n"
      << "  corvane sets email <set-name> <on|off|only-on-failure>\n"
      << "  corvane sets bandwidth <set-name> <kbps|off>\n"
      << "  corvane sets take-over <set-name> --confirm\n";
}

// Another device's set is changed where it lives: a change here would be
// overwritten by the next synchronisation, and never reach its owner.
bool refuseAnotherDevicesSet(CliContext& ctx, const BackupSet& set) {
  if (!set.ownedByAnotherDevice()) return false;
  errorOut(ctx, "\"" + set.name() + "\" is owned by another device — change it there.");
  return true;
}

std::string policyText(bool notify, bool onlyOnFailure) {
  if (!notify) return "off";
  return onlyOnFailure ? "only on warnings/failures" : "every run";
}

int setsEmail(CliContext& ctx, const CliArgs& args) {
  std::ostream& out = ctx.out();
  if (args.size() < 3) {
    out << "Usage: corvane sets email <set-name> <on|off|only-on-failure>\n"
        << "  on                — email after every backup run\n"
        << "  off               — never email for this set (report still saved)\n"
        << "  only-on-failure   — email only for warnings or failures\n";
    return 1;
  }
  const auto matches = findSetsByNameOrId(ctx, args[1]);
  if (matches.empty()) throw StateError("not-found");
  if (refuseUnlessOneSet(ctx, matches, args[1])) return 1;
  const BackupSet& set = matches.front();
  if (refuseAnotherDevicesSet(ctx, set)) return 1;
  const std::string mode = lowerCase(args[2]);
  bool notify = false;
  bool onlyOnFailure = false;
  if (mode == "on") {
    notify = true;
  } else if (mode == "off") {
  } else if (mode == "only-on-failure" || mode == "failure" || mode == "fail") {
    notify = true;
    onlyOnFailure = true;
  } else {
    out << "Unknown mode: " << oneLineText(args[2]) << " (expected on|off|only-on-failure)\n";
    return 1;
  }
  ctx.db().saveBackupSet(set.copyWith({.emailNotification = notify, .emailOnlyOnFailure = onlyOnFailure}));
  out << "✓ \"" << oneLineText(set.name()) << "\" email policy: " << policyText(notify, onlyOnFailure) << '\n';
  return 0;
}

int setsBandwidth(CliContext& ctx, const CliArgs& args) {
  if (args.size() < 3) {
    errorOut(ctx, "Usage: corvane sets bandwidth <set-name> <kbps|off>");
    return 1;
  }
  const auto matches = findSetsByNameOrId(ctx, args[1]);
  if (refuseUnlessOneSet(ctx, matches, args[1])) return 1;
  const BackupSet& set = matches.front();
  if (refuseAnotherDevicesSet(ctx, set)) return 1;
  const std::string value = lowerCase(args[2]);
  if (value == "off" || value == "0" || value == "unlimited") {
    ctx.db().saveBackupSet(set.copyWith({.remoteDirty = true, .clearBandwidthLimitKbps = true}));
    ctx.out() << "✓ \"" << oneLineText(set.name())
              << "\" upload bandwidth: per-set cap removed (global setting still applies if non-zero)\n";
    return 0;
  }
  const auto kbps = parseInteger(value);
  if (!kbps || *kbps <= 0) {
    errorOut(ctx, value + " must be a positive integer or \"off\"");
    return 1;
  }
  ctx.db().saveBackupSet(set.copyWith({.remoteDirty = true, .bandwidthLimitKbps = *kbps}));
  ctx.out() << "✓ \"" << oneLineText(set.name()) << "\" upload bandwidth: " << *kbps << " kbps (~"
            << fixed(static_cast<double>(*kbps) / 1000.0, 2) << " Mbps)\n";
  return 0;
}

int setsDelete(CliContext& ctx, const CliArgs& args) {
  if (args.size() < 2) {
    errorOut(ctx, "Usage: corvane sets delete <set-name>");
    return 1;
  }
  const auto matches = findSetsByNameOrId(ctx, args[1]);
  // A set whose row cannot be read (a damaged id or list) is named by the
  // listing and goes by its name too.
  if (matches.empty() && ctx.db().deleteUnreadableBackupSets(args[1]) > 0) {
    ctx.out() << "✓ Deleted \"" << oneLineText(args[1]) << "\"\n";
    return 0;
  }
  if (refuseUnlessOneSet(ctx, matches, args[1])) return 1;
  const BackupSet& set = matches.front();
  if (set.ownedByAnotherDevice()) {
    errorOut(ctx, anotherDevicesSetDeletionRefusal(set));
    return 1;
  }
  // The window's road: the account is told first, so no other machine keeps
  // the set and no reinstall pulls it back; without the account the
  // deletion waits for the next synchronisation, and the user is told so.
  const AppSettings& settings = ctx.settings();
  const bool withAccount = settings.isLoggedIn() && settings.accountUserId && !settings.accountUserId->empty() &&
                           settings.supabaseUrl && !settings.supabaseUrl->empty();
  const SetDeletionResult deleted = deleteOwnBackupSet(ctx.db(), withAccount ? &ctx.api() : nullptr, set, false);
  if (deleted.outcome == SetDeletionOutcome::takenOverElsewhere) {
    errorOut(ctx, deleted.refusal);
    return 1;
  }
  if (deleted.outcome == SetDeletionOutcome::toldAccount) {
    ctx.out() << "✓ Deleted \"" << oneLineText(set.name()) << "\"\n";
  } else {
    ctx.out() << "✓ Deleted \"" << oneLineText(set.name()) << "\" on this machine. The account could not be told ("
              << oneLineText(deleted.accountError) << "); the window tells it at its next synchronisation.\n";
  }
  return 0;
}

// The name of the device that runs `set` now, as the account lists it; its
// id when the list cannot be read.
std::string ownerNameOf(CliContext& ctx, const BackupSet& set) {
  const std::string id = set.owningDeviceId().value_or("");
  try {
    for (const RegisteredDevice& d : ctx.api().listDevices()) {
      if (!id.empty() && sameDeviceId(d.id, id)) return "The device \"" + d.displayName() + "\"";
    }
  } catch (const std::exception& e) {
    std::cerr << "sets take-over: the account's devices were not listed: " << e.what() << '\n';
  }
  return id.empty() ? std::string("The device that runs it now") : "The device " + id;
}

// This device's name as the account lists it (the one its registration
// sent), for the record the machine that ran the set reads; the machine's
// own name when the list cannot be read.
std::string thisDeviceName(CliContext& ctx) {
  const std::optional<std::string>& id = ctx.settings().deviceId;
  try {
    for (const RegisteredDevice& d : ctx.api().listDevices()) {
      if (id && sameDeviceId(d.id, *id)) return d.displayName();
    }
  } catch (const std::exception& e) {
    std::cerr << "sets take-over: the account's devices were not listed: " << e.what() << '\n';
  }
  return machineDeviceName();
}

// Whether a destination of `set`, this machine's, holds a point another
// writer stored into it (point_writers.h).
bool storesOtherWritersPoints(CliContext& ctx, const BackupSet& set) {
  const std::optional<PointsWritten> journal = PointJournal(ctx.db()).read(set.id());
  if (!journal) return false;
  const std::set<std::string> ours = ctx.db().installations();
  const std::string user = set.storeUserIdOr(ctx.settings().storagePrefixId());
  for (const DestinationConfig& destination : set.destinations()) {
    try {
      const std::shared_ptr<BackupBackend> backend = buildDestinationBackend(destination);
      const auto foreign = foreignPointsOn(*backend, user, set.id(), journal, ours);
      if (foreign && !foreign->empty()) return true;
    } catch (const std::exception& e) {
      std::cerr << "sets take-over: a destination of the set was not looked at: " << e.what() << '\n';
    }
  }
  return false;
}

// `sets take-over <name> --confirm`: this machine runs another device's set
// from now on (set_take_over.h). Without --confirm it says what that does.
int setsTakeOver(CliContext& ctx, const CliArgs& args) {
  static const std::string usage = "corvane sets take-over <set-name> --confirm";
  const ParsedOptions options = parseCommandOptions(args, 1, {{"--confirm", false}}, usage);
  if (options.positional.empty()) {
    errorOut(ctx, "Usage: " + usage);
    return 1;
  }
  const std::string& name = options.positional.front();
  const TakeOverBackendBuilder open = [](const DestinationConfig& d) { return buildDestinationBackend(d); };
  // A take-over cut short here earlier is settled first: the set may be
  // this machine's already, as the account holds it.
  std::set<std::string> finished;
  if (ctx.hasApi() && options.has("--confirm")) {
    for (const SettledTakeOver& s : settleCutShortTakeOvers(ctx.db(), ctx.api(), open)) {
      if (s.outcome == SettledTakeOver::Outcome::finished) finished.insert(s.setId);
    }
  }
  const auto matches = findSetsByNameOrId(ctx, name);
  if (refuseUnlessOneSet(ctx, matches, name)) return 1;
  const BackupSet& set = matches.front();
  if (finished.count(set.id())) {
    ctx.out() << "✓ \"" << set.name() << "\" is this machine's now; it runs here on its schedule.\n";
    return 0;
  }
  const AppSettings& settings = ctx.settings();
  // This machine's own set is taken over only from another writer that
  // stores into it (a copy of this installation): the take-over's record
  // says which of the two keeps it.
  const bool fromAnotherWriter = !set.ownedByAnotherDevice() && storesOtherWritersPoints(ctx, set);
  if (!set.ownedByAnotherDevice() && !fromAnotherWriter) {
    errorOut(ctx, "\"" + set.name() + "\" is this machine's set already.");
    return 1;
  }
  if (!options.has("--confirm")) {
    ctx.out() << setTakeOverEffects(set.name(), fromAnotherWriter ? std::string("The other copy of this installation")
                                                                  : ownerNameOf(ctx, set))
              << '\n'
              << "Run again with --confirm to take \"" << set.name() << "\" over.\n";
    return 1;
  }
  const SetTakeOverContext context{.accountUserId = settings.isLoggedIn() ? settings.accountUserId : std::nullopt,
                                   .deviceId = settings.deviceId,
                                   .storagePrefixId = settings.storagePrefixId(),
                                   .deviceName = thisDeviceName(ctx),
                                   .fromAnotherWriter = fromAnotherWriter};
  std::optional<SetTakeOverResult> taken;
  try {
    taken = takeOverBackupSet(
        ctx.db(), ctx.api(), set, context,
        [open](const BackupSet& s, const std::string& user) { return lookForLiveRuns(s, user, open); }, open);
  } catch (const StateError& e) {
    errorOut(ctx, e.what());
    return 1;
  } catch (const ApiException& e) {
    errorOut(ctx, "The account could not be read to take \"" + set.name() + "\" over (" + e.error() +
                      "); nothing was taken over.");
    return 1;
  } catch (const TransportError& e) {
    errorOut(ctx, "The account could not be read to take \"" + set.name() + "\" over (" + std::string(e.what()) +
                      "); nothing was taken over.");
    return 1;
  }
  const SetTakeOverResult& result = *taken;
  if (ctx.json()) {
    output(ctx, Json{{"taken_over", set.id()}, {"name", set.name()},
                     {"previous_owner", result.previousOwner ? Json(*result.previousOwner) : Json()},
                     {"destinations_not_checked", result.unseen}});
    return 0;
  }
  ctx.out() << "✓ \"" << set.name() << "\" is this machine's now; it runs here on its schedule.\n";
  for (const std::string& unseen : result.unseen) {
    ctx.out() << "  Note: no run going on there could be ruled out: " << unseen << '\n';
  }
  return 0;
}

}  // namespace

int setsCommand(CliContext& ctx, const CliArgs& args) {
  const std::string verb = args.empty() ? "" : args[0];
  if (verb == "list") return setsListCli(ctx);
  if (verb == "email") return setsEmail(ctx, args);
  if (verb == "create") return setsCreateCli(ctx, CliArgs(args.begin() + 1, args.end()));
  if (verb == "bandwidth") return setsBandwidth(ctx, args);
  if (verb == "delete") return setsDelete(ctx, args);
  if (verb == "take-over") return setsTakeOver(ctx, args);
  printSetsUsage(ctx.out());
  return 1;
}

}  // namespace corvane
