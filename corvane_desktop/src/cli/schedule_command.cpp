// `schedule [list]`: every set's schedule and last run.
#include "cli/cli_output.h"
#include "cli/commands.h"

namespace corvane {

namespace {

Json optionalText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optionalInt(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json optionalTime(const std::optional<IsoTime>& v) { return v ? Json(v->toIsoString()) : Json(nullptr); }

// " (failed)" after the last run's time: the mark before the name says
// only that the set is enabled, never how its last run went.
std::string lastStatusText(const BackupSet& set) {
  if (!set.lastRun() || !set.lastRunStatus() || set.lastRunStatus()->empty()) return "";
  return " (" + *set.lastRunStatus() + ")";
}

}  // namespace

int scheduleCommand(CliContext& ctx, const CliArgs& args) {
  if (!args.empty() && args[0] != "list") {
    errorOut(ctx, "Usage: schedule {list}");
    return 1;
  }
  const std::vector<BackupSet> sets = ctx.db().getBackupSets();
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
      list.push_back(std::move(j));
    }
    output(ctx, Json{{"schedules", list}});
    return 0;
  }
  std::ostream& out = ctx.out();
  out << sets.size() << (sets.size() == 1 ? " backup set:" : " backup sets:") << '\n';
  for (const BackupSet& s : sets) {
    out << "  " << (s.enabled() ? "✓" : " ") << ' ' << padRight(s.name(), 28) << ' ' << padRight(s.scheduleType(), 10)
        << ' ' << s.scheduleTime().value_or("--:--") << "  last: "
        << (s.lastRun() ? cutTo(timeText(*s.lastRun(), true), 16) + futureMark(*s.lastRun()) : "never")
        << lastStatusText(s) << '\n';
  }
  return 0;
}

}  // namespace corvane
