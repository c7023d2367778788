// `reports`: the account's backup reports (list, show, send again) and the
// retry of reports queued by earlier runs whose post failed.
#include <iostream>

#include "cli/cli_output.h"
#include "cli/commands.h"
#include "cli/send_outcome.h"
#include "common/visible_text.h"
#include "models/email_address.h"
#include "services/orchestration/pending_report_queue.h"
#include "services/runtime/clock.h"

namespace corvane {

namespace {

// Report fields come from the server: shown with their control characters
// made visible, never obeyed by the terminal, each in its line.
std::string textOr(const Json& map, const char* key, const std::string& fallback) {
  auto it = map.find(key);
  return it != map.end() && it->is_string() ? oneLineText(it->get_ref<const std::string&>()) : fallback;
}

std::string plainOrNull(const Json& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? "null" : oneLineText(plainText(*it));
}

int reportsList(CliContext& ctx, const CliArgs& args) {
  int limit = 20;
  if (args.size() >= 2) {
    try {
      std::size_t used = 0;
      const int n = std::stoi(args[1], &used);
      if (used == args[1].size()) limit = n;
    } catch (const std::exception&) {
    }
  }
  Json reply = ctx.api().listReports(limit);
  Json reports = reply.is_array() ? reply : Json::array();
  if (ctx.json()) {
    output(ctx, Json{{"reports", reports}});
    return 0;
  }
  std::ostream& out = ctx.out();
  out << reports.size() << " backup report" << (reports.size() == 1 ? "" : "s") << ":\n";
  for (const Json& r : reports) {
    std::string completed = textOr(r, "completed_at", "");
    if (auto t = completed.find('T'); t != std::string::npos) completed[t] = ' ';
    const bool mailed = r.contains("email_sent_at") && !r["email_sent_at"].is_null();
    out << "  " << (mailed ? "✓" : " ") << ' ' << padRight(textOr(r, "backup_set_name", "Unknown"), 30) << ' '
        << textOr(r, "status", "unknown") << "  " << cutTo(completed, 16) << "  "
        << (r.contains("total_files") ? oneLineText(plainText(r["total_files"])) : "0") << " files\n";
  }
  return 0;
}

int reportsShow(CliContext& ctx, const CliArgs& args) {
  if (args.size() < 2) {
    errorOut(ctx, "Usage: reports show <report_id>");
    return 1;
  }
  std::optional<Json> report = ctx.api().getReport(args[1]);
  if (ctx.json()) {
    output(ctx, Json{{"report", report ? *report : Json()}});
    return 0;
  }
  if (!report) {
    ctx.out() << "Report not found.\n";
    return 0;
  }
  const Json& r = *report;
  ctx.out() << "Backup Set: " << plainOrNull(r, "backup_set_name") << '\n'
            << "Status:     " << plainOrNull(r, "status") << '\n'
            << "Completed:  " << plainOrNull(r, "completed_at") << '\n'
            << "Files:      " << plainOrNull(r, "total_files") << " (" << plainOrNull(r, "files_new") << " new, "
            << plainOrNull(r, "files_modified") << " modified, " << plainOrNull(r, "files_deleted") << " deleted)\n"
            << "Uploaded:   " << plainOrNull(r, "bytes_uploaded") << " bytes\n";
  return 0;
}

int reportsSend(CliContext& ctx, const CliArgs& args) {
  if (args.size() < 2) {
    errorOut(ctx, "Usage: reports send <report_id> [email1,email2,...]");
    return 1;
  }
  std::vector<std::string> recipients;
  if (args.size() >= 3) {
    recipients = recipientList(args[2]);
    // Checked before anything is sent: a line break in an item would be a
    // header or a second recipient on the way.
    if (const std::string refusal = invalidEmailMessage(recipients); !refusal.empty()) {
      errorOut(ctx, refusal);
      return 1;
    }
  }
  Json reply = ctx.api().resendBackupReport(args[1], recipients);
  const Json data = reply.contains("data") ? reply["data"] : Json();
  SendOutcome outcome = readSendOutcome(data);
  // A 200 that carries an error, or names fewer recipients than asked, is no success.
  compareWithAsked(outcome, reply, data, recipients);
  if (outcome.failures.empty()) {
    ctx.out() << "Sent to " << outcome.sent << " recipient(s).\n";
    return 0;
  }
  // An address the server could not send to is a failure, named with its reason.
  ctx.out() << "Sent to " << outcome.sent << " recipient(s); " << outcome.failures.size() << " failed:\n";
  printSendFailures(ctx.out(), outcome);
  return kSomeRecipientsFailedExit;
}

// Each queued row is leased before it is posted, so a window, a background
// runner and this command retrying at the same time never post one twice.
int reportsRetryPending(CliContext& ctx) {
  const std::vector<Json> rows = ctx.db().getPendingBackupReports();
  if (rows.empty()) {
    if (ctx.json()) {
      output(ctx, Json{{"pending", 0}, {"retried", 0}, {"remaining", 0}, {"failed", 0}, {"dropped", 0}});
    } else {
      ctx.out() << "No pending reports queued.\n";
    }
    return 0;
  }
  if (!ctx.json()) ctx.out() << "Retrying " << rows.size() << " pending report(s)…\n" << std::flush;
  PendingReportQueue queue(ctx.db(), ctx.api(), runtime::SystemClock::instance());
  PendingRetryOptions options;
  options.backoff = false;  // asked for now
  const PendingRetryPass pass = queue.retryPass(options, [&](const PendingRowResult& row) {
    if (ctx.json()) return;
    const std::string who = oneLineText("set=" + row.setId + " job=" + row.jobId);
    switch (row.outcome) {
      case PendingRowOutcome::posted: ctx.out() << "  ✓ " << who << " resent\n"; break;
      case PendingRowOutcome::failed:
        ctx.out() << "  ✗ " << who << " still failing: " << oneLineText(row.detail) << '\n';
        break;
      case PendingRowOutcome::dropped:
        ctx.out() << "  ✗ " << who << " dropped: " << oneLineText(row.detail) << '\n';
        break;
      default:
        ctx.out() << "  … " << who << " left queued: " << oneLineText(row.detail) << '\n';
        break;
    }
    ctx.out() << std::flush;
  });
  const int remaining = pass.remaining();
  if (ctx.json()) {
    output(ctx, Json{{"pending", pass.read},
                     {"retried", pass.posted},
                     {"remaining", remaining},
                     {"failed", pass.failed},
                     {"dropped", pass.dropped}});
  } else {
    ctx.out() << "Done. " << pass.posted << " resent, " << remaining << " still pending";
    if (pass.dropped > 0) ctx.out() << ", " << pass.dropped << " dropped";
    ctx.out() << ".\n";
  }
  // A pass that failed or dropped anything is no success.
  return remaining > 0 || pass.failed > 0 || pass.dropped > 0 ? 1 : 0;
}

}  // namespace

int reportsCommand(CliContext& ctx, const CliArgs& args) {
  const std::string sub = args.empty() ? "list" : args[0];
  if (sub == "list") return reportsList(ctx, args);
  if (sub == "show") return reportsShow(ctx, args);
  if (sub == "send") return reportsSend(ctx, args);
  if (sub == "retry-pending" || sub == "retry") return reportsRetryPending(ctx);
  errorOut(ctx, "Usage: reports {list [N]|show <id>|send <id> [emails]|retry-pending}");
  return 1;
}

}  // namespace corvane
