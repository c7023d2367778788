// `schedule [list]`: every set's schedule and last run.
#include "cli/cli_output.h"
#include "cli/commands.h"
#include "common/visible_text.h"

namespace corvane {

namespace {

Json optionalText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optionalInt(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json optionalTime(const std::optional<IsoTime>& v) { return v ? Json(v->toIsoString()) : Json(nullptr); }

// The warning of a set's last run: a completed row that carries a message
// stored its point but left something out (a file skipped, a point under an
// earlier key); nothing for a plain success or a failure.
std::optional<std::string> lastWarning(const BackupSet& set, const std::vector<BackupJob>& jobs) {
  if (set.lastRunStatus().value_or("") != "completed") return std::nullopt;
  for (const BackupJob& j : jobs) {
    if (j.backupSetId() != set.id() || j.status() == "running") continue;
    if (j.status() != "completed" || !j.errorMessage() || j.errorMessage()->empty()) return std::nullopt;
    return j.errorMessage();
  }
  return std::nullopt;
}

// " (failed)" after the last run's time: the mark before the name says
// only that the set is enabled, never how its last run went. A run that
// warned reads " (completed with a warning: <message>)".
std::string lastStatusText(const BackupSet& set, const std::optional<std::string>& warning) {
  if (!set.lastRun() || !set.lastRunStatus() || set.lastRunStatus()->empty()) return "";
  if (warning) return " (" + visibleText(*set.lastRunStatus(), LineFeeds::escape) + " with a warning: " +
                      visibleText(*warning, LineFeeds::escape) + ")";
  return " (" + visibleText(*set.lastRunStatus(), LineFeeds::escape) + ")";
}

}  // namespace

int scheduleCommand(CliContext& ctx, const CliArgs& args) {
  if (!args.empty() && args[0] != "list") {
    errorOut(ctx, "Usage: schedule {list}");
    return 1;
  }
  const std::vector<BackupSet> sets = ctx.db().getBackupSets();
  // The newest rows first: each set's last finished run is among them.
  const std::vector<BackupJob> jobs = ctx.db().getBackupJobs(500);
  if (ctx.json()) {
    Json list = Json::array();
    for (const BackupSet& s : sets) {
      Json j = Json::object();
      j["id"] = s.id();
      j["name"] = s.name();
      j["enabled"] = s.enabled();
      j["schedule_type"] = s.scheduleType();
      j["schedule_time"] = optionalText(s.scheduleTime());
      j["schedule_day_of_week"] = optionalInt(s.scheduleDayOfWeek());
      j["schedule_day_of_month"] = optionalInt(s.scheduleDayOfMonth());
      j["schedule_date"] = optionalTime(s.scheduleDate());
      j["last_run"] = optionalTime(s.lastRun());
      j["last_run_status"] = optionalText(s.lastRunStatus());
      j["last_run_in_future"] = s.lastRun() && !futureMark(*s.lastRun()).empty();
      j["last_run_warning"] = optionalText(lastWarning(s, jobs));
      list.push_back(std::move(j));
    }
    output(ctx, Json{{"schedules", list}});
    return 0;
  }
  std::ostream& out = ctx.out();
  out << sets.size() << (sets.size() == 1 ? " backup set:" : " backup sets:") << '\n';
  for (const BackupSet& s : sets) {
    // A name's line feeds and bidi controls shown as escapes: a name never
    // forges a line of its own, nor reorders the columns.
    out << "  " << (s.enabled() ? "✓" : " ") << ' ' << padRight(visibleText(s.name(), LineFeeds::escape), 28) << ' '
        << padRight(visibleText(s.scheduleType(), LineFeeds::escape), 10)
        << ' ' << visibleText(s.scheduleTime().value_or("--:--"), LineFeeds::escape) << "  last: "
        << (s.lastRun() ? cutTo(timeText(*s.lastRun(), true), 16) + futureMark(*s.lastRun()) : "never")
        << lastStatusText(s, lastWarning(s, jobs)) << '\n';
  }
  return 0;
}

}  // namespace corvane
