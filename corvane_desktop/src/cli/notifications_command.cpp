// `notifications`: the local list of notification addresses (the setting
// notification_emails, joined by ","). `test` sends nothing: the command
// line has no way to send mail, and it says so.
#include <algorithm>

#include "cli/cli_output.h"
#include "cli/commands.h"
#include "common/visible_text.h"
#include "models/email_address.h"

namespace corvane {

namespace {

std::string joined(const std::vector<std::string>& list) {
  std::string s;
  for (const std::string& e : list) s += (s.empty() ? "" : ",") + e;
  return s;
}

}  // namespace

int notificationsCommand(CliContext& ctx, const CliArgs& args) {
  std::ostream& out = ctx.out();
  if (args.empty()) {
    out << "Usage: corvane notifications <list|add|remove|test>\n";
    return 1;
  }
  std::vector<std::string> emails = ctx.settings().notificationEmails;
  const std::string& verb = args[0];
  if (verb == "list") {
    if (ctx.json()) {
      output(ctx, Json{{"notification_emails", emails}, {"count", emails.size()}});
    } else if (emails.empty()) {
      out << "No notification email addresses configured.\n"
          << "Add one: corvane notifications add ops@example.com\n";
    } else {
      out << "Notification Email Addresses:\n";
      for (int i = 0; i < 40; ++i) out << "─";
      out << '\n';
      // A stored address may hold a line feed, so it is escaped to stay on its own row.
      for (const std::string& e : emails) out << "  ✉  " << oneLineText(e) << '\n';
      out << '\n' << emails.size() << " email(s) configured.\n";
    }
    return 0;
  }
  if (verb == "add") {
    if (args.size() < 2) {
      out << "Usage: corvane notifications add <email>\n";
      return 1;
    }
    // Add and remove both pass the argument through oneAddress, so the exact comparisons below see
    // the same form.
    const std::string email = oneAddress(args[1]);
    if (!isEmailAddress(email)) {
      out << "Error: " << invalidEmailMessage({email}) << '\n';
      return 1;
    }
    if (std::find(emails.begin(), emails.end(), email) != emails.end()) {
      out << "Email already exists: " << oneLineText(email) << '\n';
      return 1;
    }
    emails.push_back(email);
    ctx.db().saveSetting("notification_emails", joined(emails));
    out << "✓ Added notification email: " << oneLineText(email) << '\n';
    return 0;
  }
  if (verb == "remove") {
    if (args.size() < 2) {
      out << "Usage: corvane notifications remove <email>\n";
      return 1;
    }
    const std::string email = oneAddress(args[1]);
    // Unlike add, validity is not checked here; only a match in the list counts.
    if (std::find(emails.begin(), emails.end(), email) == emails.end()) {
      out << "Email not found: " << oneLineText(email) << '\n';
      return 1;
    }
    // Drops every equal entry, so an address stored twice is gone after one remove.
    emails.erase(std::remove(emails.begin(), emails.end(), email), emails.end());
    ctx.db().saveSetting("notification_emails", joined(emails));
    out << "✓ Removed notification email: " << oneLineText(email) << '\n';
    return 0;
  }
  if (verb == "test") {
    if (emails.empty()) {
      out << "No notification emails configured. Add one first.\n";
      return 1;
    }
    out << "No test notification was sent: the command line cannot send email. Backup reports are mailed to these "
        << emails.size() << " address(es) by the account service:\n";
    for (const std::string& e : emails) out << "  ✉  " << oneLineText(e) << '\n';
    // Fails even with addresses configured, so a script cannot take this for a delivered test.
    return 1;
  }
  out << "Unknown notifications subcommand: " << oneLineText(verb) << '\n';
  return 1;
}

}  // namespace corvane
