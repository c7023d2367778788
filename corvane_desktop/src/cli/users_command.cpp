// `users`: team management. The account backend offers no team functions to
// this agent, so every verb checks its arguments and then says plainly that
// nothing was changed and where the change can be made; exit 1 because the
// command could not do what was asked.
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/portal_links.h"
#include "common/visible_text.h"

namespace corvane {

namespace {

int notHere(CliContext& ctx, const std::string& what) {
  ctx.out() << what << ": team members are managed in the desktop app or the portal at " << kPortalTeamUrl
            << ", not from the command line.\n";
  return 1;
}

}  // namespace

int usersCommand(CliContext& ctx, const CliArgs& args) {
  std::ostream& out = ctx.out();
  if (args.empty()) {
    out << "Usage: corvane users <list|invite|remove|role>\n";
    return 1;
  }
  const std::string& verb = args[0];
  if (verb == "list") {
    const auto& email = ctx.settings().userEmail;
    if (email && !email->empty()) out << "Signed in as: " << oneLineText(*email) << '\n';
    return notHere(ctx, "Team members cannot be listed here");
  }
  if (verb == "invite") {
    if (args.size() < 3) {
      out << "Usage: corvane users invite <email> <role>\n" << "Roles: admin, operator, viewer\n";
      return 1;
    }
    const std::string& role = args[2];
    if (role != "admin" && role != "operator" && role != "viewer") {
      out << "Invalid role: " << oneLineText(role) << ". Must be admin, operator, or viewer.\n";
      return 1;
    }
    return notHere(ctx, "No invitation was sent to " + oneLineText(args[1]));
  }
  if (verb == "remove") {
    if (args.size() < 2) {
      out << "Usage: corvane users remove <email>\n";
      return 1;
    }
    return notHere(ctx, oneLineText(args[1]) + " was not removed");
  }
  if (verb == "role") {
    if (args.size() < 3) {
      out << "Usage: corvane users role <email> <new-role>\n";
      return 1;
    }
    return notHere(ctx, "The role of " + oneLineText(args[1]) + " was not changed");
  }
  out << "Unknown users subcommand: " << oneLineText(verb) << '\n';
  return 1;
}

}  // namespace corvane
