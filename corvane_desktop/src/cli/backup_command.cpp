// `backup start|run <set-name>`, `backup list [N]`, `backup stop`.
#include <algorithm>

#include "cli/cli_lookup.h"
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "common/visible_text.h"
#include "models/json_reading.h"
#include "services/orchestration/interrupted_jobs.h"

namespace corvane {

namespace {

int backupList(CliContext& ctx, const CliArgs& args) {
  int limit = 10;
  if (args.size() > 1) {
    auto n = parseInteger(args[1]);
    // A count below 1 would read as "no limit" to the database and list
    // every job there is.
    if (n && *n < 1) {
      errorOut(ctx, "Usage: corvane backup list [N] (N: how many of the newest jobs, 1 or more)");
      return 1;
    }
    if (n) limit = static_cast<int>(std::min<std::int64_t>(*n, 1000000));
  }
  // A row whose run's process ended unrecorded is shown interrupted; a row
  // that cannot be read is shown marked damaged, never left out unsaid.
  const std::vector<BackupJob> jobs = showInterruptedRuns(ctx.db(), ctx.db().getBackupJobs(limit));
  const std::vector<LocalDb::UnreadableJobRow> damaged = ctx.db().unreadableJobs();
  if (ctx.json()) {
    Json list = Json::array();
    for (const BackupJob& j : jobs) list.push_back(j.toJson());
    Json result{{"jobs", list}};
    if (!damaged.empty()) {
      Json rows = Json::array();
      for (const auto& d : damaged)
        rows.push_back({{"id", d.id}, {"backup_set_name", d.setName}, {"status", d.status}, {"started_at", d.startedAt},
                        {"damaged", d.detail}});
      result["unreadable_jobs"] = rows;
    }
    output(ctx, result);
    return 0;
  }
  std::ostream& out = ctx.out();
  if (jobs.empty() && damaged.empty()) {
    out << "No backup jobs found.\n";
    return 0;
  }
  out << padRight("ID", 16) << ' ' << padRight("Set", 20) << ' ' << padRight("Type", 12) << ' '
      << padRight("Status", 10) << ' ' << padRight("Started", 20) << ' ' << padRight("Duration", 10) << '\n';
  for (int i = 0; i < 90; ++i) out << "─";
  out << '\n';
  for (const BackupJob& j : jobs) {
    out << padRight(j.id(), 16) << ' ' << padRight(j.backupSetName(), 20) << ' ' << padRight(j.jobType(), 12) << ' '
        << padRight(j.status(), 10) << ' ' << padRight(cutTo(timeText(j.startedAt(), true), 19), 20) << ' '
        << padRight(j.durationFormatted(), 10) << '\n';
  }
  for (const auto& d : damaged) {
    out << padRight(d.id, 16) << ' ' << padRight(d.setName, 20) << ' ' << padRight("", 12) << ' '
        << padRight("damaged", 10) << ' ' << padRight(cutTo(d.startedAt, 19), 20) << ' ' << padRight("", 10) << '\n';
  }
  for (const auto& d : damaged)
    out << "⚠ Backup job " << oneLineText(d.id) << " of \"" << oneLineText(d.setName) << "\" (" << oneLineText(d.status)
        << ") is damaged: " << oneLineText(d.detail) << '\n';
  return 0;
}

// Nothing in the database or the command queue carries a stop request to
// another process, so this command cannot stop anything; it says so and
// points to what does work.
int backupStop(CliContext& ctx) {
  ctx.out() << "No backup was stopped: this command cannot reach a backup running in another process.\n"
            << "  A backup started with `corvane backup start` stops with Ctrl+C in its terminal;\n"
            << "  backups run by the desktop app are stopped there.\n";
  return 1;
}

}  // namespace

int backupCommand(CliContext& ctx, const CliArgs& args) {
  if (args.empty()) {
    errorOut(ctx, "Usage: corvane backup <start|list|stop>");
    return 1;
  }
  const std::string& verb = args[0];
  if (verb == "start" || verb == "run") {
    if (args.size() < 2) {
      errorOut(ctx, "Usage: corvane backup start <set-name>");
      return 1;
    }
    const auto matches = findSetsByNameOrId(ctx, args[1]);
    if (refuseUnlessOneSet(ctx, matches, args[1])) return 1;
    return runBackupSetCli(ctx, matches.front(), /*writeJobRow=*/true);
  }
  if (verb == "list") return backupList(ctx, args);
  if (verb == "stop") return backupStop(ctx);
  errorOut(ctx, "Unknown backup subcommand: " + verb);
  return 1;
}

}  // namespace corvane
