// `usage-report` (alias `usage`): the account's weekly or monthly usage
// summary as a framed box, or built and e-mailed by the account backend.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/send_outcome.h"
#include "common/errors.h"
#include "common/visible_text.h"
#include "models/email_address.h"

namespace corvane {

namespace {

const char* const kUsage =
    "Usage:\n"
    "  corvane usage-report show <weekly|monthly> [start-date]\n"
    "  corvane usage-report send <weekly|monthly> [emails]\n"
    "\n"
    "Examples:\n"
    "  corvane usage-report show weekly\n"
    "  corvane usage-report show monthly 2026-04-01\n"
    "  corvane usage-report send weekly ops@example.com,cto@example.com\n";

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The largest count a summary may hold: every integer up to it is exact in
// a double, so the rate and the gigabytes computed from it are too.
constexpr double kMaxCount = 9007199254740992.0;  // 2^53

// A number of the summary as an integer; missing (or null) counts as 0. A
// value that is not a number (a string, a flag), a count that is not whole
// (bytes are truncated), a negative one or one past 2^53 (which would not
// convert to an integer at all) is the server's fault and fails the command
// rather than showing as 0.
std::int64_t count(const Json& map, const char* key, bool truncate = false) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return 0;
  if (!it->is_number()) throw FormatError("the server's \"" + std::string(key) + "\" is not a number: " + it->dump());
  const bool inRange = it->is_number_unsigned()  ? it->get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxCount)
                       : it->is_number_integer() ? it->get<std::int64_t>() >= 0 &&
                                                       it->get<std::int64_t>() <= static_cast<std::int64_t>(kMaxCount)
                                                 : std::isfinite(it->get<double>()) && it->get<double>() >= 0 &&
                                                       it->get<double>() <= kMaxCount;
  if (!inRange) throw FormatError("the server's \"" + std::string(key) + "\" is out of range: " + it->dump());
  if (it->is_number_integer()) return it->get<std::int64_t>();
  const double value = it->get<double>();
  if (!truncate && value != std::trunc(value)) {
    throw FormatError("the server's \"" + std::string(key) + "\" is not a whole number: " + it->dump());
  }
  return static_cast<std::int64_t>(std::trunc(value));
}

std::string dateOf(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return "";
  return cutTo(it->get<std::string>(), 10);
}

void printBox(std::ostream& out, const std::string& period, const Json& r) {
  auto rule = [](const char* left, const char* right) {
    std::string s = left;
    for (int i = 0; i < 50; ++i) s += "═";
    return s + right;
  };
  auto row = [](const std::string& text) { return padRight(text, 51) + "║"; };
  auto valueRow = [&](const char* label, const std::string& value) { return row(std::string(label) + padRight(value, 31)); };

  const std::int64_t total = count(r, "total_backups");
  const std::int64_t ok = count(r, "successful_backups");
  if (ok > total) {
    throw FormatError("the server's successful_backups (" + std::to_string(ok) + ") is more than its total_backups (" +
                      std::to_string(total) + ")");
  }
  // Halves away from zero, as std::llround does.
  const std::int64_t rate = total <= 0 ? 0 : std::llround(static_cast<double>(ok) * 100.0 / static_cast<double>(total));
  const double gigabytes = static_cast<double>(count(r, "total_bytes_uploaded", true)) / 1073741824.0;

  out << rule("╔", "╗") << '\n'
      << row("║   " + std::string(period == "weekly" ? "Weekly" : "Monthly") + " Usage Report") << '\n'
      << rule("╠", "╣") << '\n'
      << row("║ Period:    " + dateOf(r, "period_start") + " → " + dateOf(r, "period_end")) << '\n'
      << row("║") << '\n'
      << valueRow("║ Total Backups:    ", std::to_string(total)) << '\n'
      << valueRow("║   Successful:     ", std::to_string(ok)) << '\n'
      << valueRow("║   Warning:        ", std::to_string(count(r, "warning_backups"))) << '\n'
      << valueRow("║   Failed:         ", std::to_string(count(r, "failed_backups"))) << '\n'
      << valueRow("║ Success Rate:     ", std::to_string(rate) + "%") << '\n'
      << row("║") << '\n'
      << valueRow("║ Data Backed Up:   ", fixed(gigabytes, 2) + " GB") << '\n'
      << valueRow("║ Devices Active:   ", std::to_string(count(r, "unique_devices"))) << '\n'
      << valueRow("║ Backup Sets:      ", std::to_string(count(r, "unique_backup_sets"))) << '\n'
      << rule("╚", "╝") << '\n';
}

int show(CliContext& ctx, const std::string& period, const CliArgs& args) {
  try {
    std::string start = args.size() >= 3 ? args[2] : "";
    Json report = ctx.api().getUsageReport(period, start);
    if (ctx.json()) {
      output(ctx, Json{{"report", report}});
      return 0;
    }
    // Built whole first: a number out of range fails before any line is shown.
    std::ostringstream box;
    printBox(box, period, report);
    ctx.out() << box.str();
    return 0;
  } catch (const std::exception& e) {
    errorOut(ctx, "Failed to load usage report: " + exceptionText(e));
    return 1;
  }
}

int send(CliContext& ctx, const std::string& period, const CliArgs& args) {
  try {
    const std::vector<std::string> recipients = args.size() >= 3 ? recipientList(args[2]) : std::vector<std::string>();
    if (const std::string refusal = invalidEmailMessage(recipients); !refusal.empty()) {
      errorOut(ctx, refusal);
      return 1;
    }
    std::string periodStart = args.size() >= 4 ? args[3] : "";
    Json reply = ctx.api().sendUsageReport(period, recipients, periodStart);
    SendOutcome outcome = readSendOutcome(reply);
    // A 200 that carries an error, or names fewer recipients than asked, is no success.
    compareWithAsked(outcome, reply, reply, recipients);
    const std::size_t failed = outcome.failures.size();
    if (ctx.json()) {
      output(ctx, Json{{"sent", outcome.sent},
                       {"failed", failed},
                       {"recipients", reply.contains("recipients") ? reply["recipients"] : Json()},
                       {"failures", sendFailuresJson(outcome)}});
    } else if (failed == 0) {
      ctx.out() << "✓ Usage report sent to " << outcome.sent << " recipient(s)\n";
    } else {
      // ✓ only when every address was sent to; each failed one is named.
      ctx.out() << "Sent to " << outcome.sent << " recipient(s); " << failed << " failed:\n";
      printSendFailures(ctx.out(), outcome);
    }
    return failed == 0 ? 0 : kSomeRecipientsFailedExit;
  } catch (const std::exception& e) {
    errorOut(ctx, "Failed to send usage report: " + exceptionText(e));
    return 1;
  }
}

}  // namespace

int usageReportCommand(CliContext& ctx, const CliArgs& args) {
  if (!ctx.settings().isLoggedIn()) {
    errorOut(ctx, "Not logged in. Run the GUI to sign in.");
    return 1;
  }
  if (args.empty()) {
    errorOut(ctx, kUsage);
    return 1;
  }
  const std::string sub = lowered(args[0]);
  const std::string period = args.size() >= 2 ? lowered(args[1]) : "weekly";
  if (period != "weekly" && period != "monthly") {
    errorOut(ctx, "period must be weekly or monthly");
    return 1;
  }
  if (sub == "show") return show(ctx, period, args);
  if (sub == "send") return send(ctx, period, args);
  errorOut(ctx, "Unknown usage-report subcommand: " + sub + ". Expected show or send.");
  return 1;
}

}  // namespace corvane
