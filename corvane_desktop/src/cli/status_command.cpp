// `status`: the agent's protection state, account, device, sets and the
// newest five jobs, as a box of 44 characters or as JSON.
#include <algorithm>

#include "cli/cli_output.h"
#include "cli/commands.h"
#include "common/visible_text.h"
#include "services/orchestration/interrupted_jobs.h"

namespace corvane {

namespace {

// The bar takes several bytes in UTF-8, so it is appended as a string; 42 of them and two corners
// make the 44 columns.
std::string rule(const char* left, const char* right) {
  std::string s = left;
  for (int i = 0; i < 42; ++i) s += "═";
  return s + right;
}

}  // namespace

// Sets, jobs and their counts are gathered before the output splits into JSON or the box, so both
// show the same figures. The exit code is 0 whatever the state: a script has to read "status" in
// the JSON to learn of a failed last backup.
int statusCommand(CliContext& ctx, const CliArgs&) {
  const AppSettings settings = ctx.reloadSettings();
  const std::vector<BackupSet> sets = ctx.db().getBackupSets();
  const std::vector<BackupJob> jobs = showInterruptedRuns(ctx.db(), ctx.db().getBackupJobs(5));
  // Rows that cannot be read are backups all the same: never "Never".
  const std::vector<LocalDb::UnreadableJobRow> damaged = ctx.db().unreadableJobs();

  // Relies on the newest job coming first. The pointer stays valid because jobs is never changed,
  // and it is null when no job could be read, even if damaged rows exist.
  const BackupJob* last = jobs.empty() ? nullptr : &jobs.front();
  // Counts only the jobs fetched above, at most five, and a job in another state falls in neither
  // figure: three completed, one failed and one other give 3 / 1.
  const auto countStatus = [&](const char* status) {
    return static_cast<std::int64_t>(
        std::count_if(jobs.begin(), jobs.end(), [&](const BackupJob& j) { return j.status() == status; }));
  };
  const std::int64_t succeeded = countStatus("completed");
  const std::int64_t failed = countStatus("failed");
  const std::int64_t active =
      std::count_if(sets.begin(), sets.end(), [](const BackupSet& s) { return s.enabled(); });

  // When this is true, last and its message are both present, which is what lets the code below
  // dereference them without another check.
  const bool lastWarned =
      last && last->status() == "completed" && last->errorMessage() && !last->errorMessage()->empty();
  std::string state = "protected";
  // Tested before the empty list, so a failed last job gives "at-risk" even when no set is left.
  if (last && last->status() == "failed") {
    state = "at-risk";
  } else if (sets.empty()) {
    state = "unprotected";
  }

  if (ctx.json()) {
    Json j = Json::object();
    j["status"] = state;
    // JSON carries the stored value as it is: an empty email stays an empty string here, while the
    // box shows "Not logged in".
    j["email"] = settings.userEmail ? Json(*settings.userEmail) : Json(nullptr);
    j["device_id"] = settings.deviceId ? Json(*settings.deviceId) : Json(nullptr);
    j["storage_used"] = settings.storageUsedBytes;
    j["backup_sets"] = sets.size();
    j["active_sets"] = active;
    j["last_backup"] = last ? Json(last->startedAt().toIsoString()) : Json(nullptr);
    j["last_status"] = last ? Json(last->status()) : Json(nullptr);
    // A completed run with a message stored its point but warned.
    j["last_warning"] = lastWarned ? Json(*last->errorMessage()) : Json(nullptr);
    j["last_backup_in_future"] = last && !futureMark(last->startedAt()).empty();
    j["recent_success"] = succeeded;
    j["recent_failed"] = failed;
    // With only damaged rows, last_backup is null as if nothing had ever run; this count tells the
    // two cases apart.
    j["unreadable_jobs"] = damaged.size();
    output(ctx, j);
    return 0;
  }

  // Both came from the account service at sign-in: shown, never obeyed.
  const std::string email =
      settings.userEmail && !settings.userEmail->empty() ? oneLineText(*settings.userEmail) : "Not logged in";
  const std::string device =
      settings.deviceId && !settings.deviceId->empty() ? oneLineText(*settings.deviceId) : "Not registered";
  std::ostream& out = ctx.out();
  out << rule("╔", "╗") << '\n';
  out << "║" << std::string(10, ' ') << "Corvane — Agent Status" << std::string(10, ' ') << "║\n";
  out << rule("╠", "╣") << '\n';
  out << "║ Account:  " << padRight(email, 31) << "║\n";
  // Label and border take 12 columns, the value 31 and the closing border 1, which makes 44; the
  // rows below split it as 16, 27 and 1.
  out << "║ Device:   " << padRight(cutTo(device, 31), 31) << "║\n";
  out << rule("╠", "╣") << '\n';
  out << "║ Backup Sets:  " << padRight(std::to_string(sets.size()), 27) << "║\n";
  out << "║ Active Sets:  " << padRight(std::to_string(active), 27) << "║\n";
  // A time ahead of the clock is marked; its seconds make room for the mark.
  const std::string lastBackup =
      last ? (futureMark(last->startedAt()).empty()
                  ? cutTo(timeText(last->startedAt(), true), 19)
                  : cutTo(timeText(last->startedAt(), true), 16) + futureMark(last->startedAt()))
      : damaged.empty() ? std::string("Never")
                        : std::string("damaged record");
  // A readable job takes precedence over damaged rows. The longest warned text, "completed
  // (warning)", is 19 characters and fits the 27 columns.
  const std::string lastStatus = last              ? last->status() + (lastWarned ? " (warning)" : "")
                                 : damaged.empty() ? std::string("—")
                                                   : cutTo(damaged.front().status + " (damaged)", 27);
  out << "║ Last Backup:  " << padRight(lastBackup, 27) << "║\n";
  out << "║ Last Status:  " << padRight(lastStatus, 27) << "║\n";
  out << "║ Success/Fail: " << padRight(std::to_string(succeeded) + " / " + std::to_string(failed), 27) << "║\n";
  out << rule("╚", "╝") << '\n';
  // Printed under the box because the message has no fixed length and could overrun a row.
  if (lastWarned) out << "⚠ Last backup warned: " << oneLineText(*last->errorMessage()) << '\n';
  return 0;
}

}  // namespace corvane
