// `update`: checks for a newer release, downloads it (this build: the
// download-only flow), and shows what the last apply attempt left behind.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/cli_output.h"
#include "cli/commands.h"
#include "common/visible_text.h"
#include "services/update/update_checker.h"
#include "services/update/updater_service.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// A check that got no answer is not "no update": the user is told why.
int checkFailed(CliContext& ctx, const std::string& reason) {
  errorOut(ctx, "Could not check for updates: " + reason);  // output() shows server text visibly
  return 1;
}

int check(CliContext& ctx) {
  std::ostream& out = ctx.out();
  if (!ctx.json()) {
    out << "Checking for updates...\n" << "Current version: " << kRunningVersion << '\n';
    out.flush();
  }
  const UpdateCheckOutcome outcome = UpdateChecker::check(ctx.db());
  if (outcome.failure) return checkFailed(ctx, *outcome.failure);
  const std::optional<UpdateInfo>& info = outcome.info;
  if (!info) {
    if (ctx.json()) {
      output(ctx, Json{{"current_version", kRunningVersion}, {"update_available", false}});
    } else {
      out << "✓ You are running the latest version.\n";
    }
    return 0;
  }
  if (ctx.json()) {
    output(ctx, Json{{"current_version", kRunningVersion},
                     {"update_available", true},
                     {"latest_version", info->latestVersion},
                     {"install_type", installTypeName(info->installType)},
                     {"download_url", info->downloadUrl ? Json(*info->downloadUrl) : Json()},
                     {"download_size_bytes", info->downloadSizeBytes ? Json(*info->downloadSizeBytes) : Json()},
                     {"min_supported_violation", info->mandatory}});
    return 0;
  }
  out << "Latest available: " << oneLineText(versionLabel(info->latestVersion)) << " ("
      << installTypeName(info->installType) << ")\n";
  if (info->downloadSizeBytes) out << "Download size:   " << megabytes(*info->downloadSizeBytes) << " MB\n";
  out << "Download URL:    " << (info->downloadUrl ? oneLineText(*info->downloadUrl) : "(none)") << '\n';
  if (info->mandatory) out << "⚠ Current version is below min_supported_version — upgrade required.\n";
  out << "\nRun `corvane update install` to apply the update.\n";
  return 0;
}

int install(CliContext& ctx) {
  std::ostream& out = ctx.out();
  const bool text = !ctx.json();
  if (text) {
    out << "Checking for updates…\n";
    out.flush();
  }
  const UpdateCheckOutcome outcome = UpdateChecker::check(ctx.db());
  if (outcome.failure) return checkFailed(ctx, *outcome.failure);
  const std::optional<UpdateInfo>& info = outcome.info;
  if (!info) {
    if (text) {
      out << "No update available — already on " << kRunningVersion << ".\n";
    } else {
      output(ctx, Json{{"update_available", false}, {"applied", false}});
    }
    return 0;
  }
  if (text)
    out << "Found " << oneLineText(versionLabel(info->latestVersion))
        << ". Starting apply pipeline (download → extract → swap → restart)…\n";
  std::optional<UpdateProgress> last;
  UpdaterService::launchUpdateWithProgress(*info, [&](const UpdateProgress& event) {
    last = event;
    if (!text) {
      output(ctx, Json{{"phase", updatePhaseName(event.phase)},
                       {"processed", event.processed},
                       {"total", event.total},
                       {"message", event.message ? Json(*event.message) : Json()},
                       {"error", event.error ? Json(*event.error) : Json()}});
    } else {
      out << '[' << updatePhaseName(event.phase) << ']';
      if (event.total > 0) out << ' ' << fixed(static_cast<double>(event.processed) * 100.0 / static_cast<double>(event.total), 0) << '%';
      // The message's own line feeds stay (the install hint goes on a line of
      // its own); the names and paths in it are one line each.
      out << ' ' << visibleText(event.message.value_or("")) << '\n';
    }
    out.flush();
  });
  if (!last || last->phase != UpdatePhase::error) return 0;
  if (text) out << "FAILED: " << oneLineText(last->error.value_or("unknown")) << '\n';
  return 1;
}

std::optional<std::string> readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

int diagnose(CliContext& ctx) {
  // The folders the apply script really writes to, as the pipeline names
  // them (ProgramData, else PROGRAMDATA, else APPDATA; then APPDATA's).
  const std::vector<fs::path> folders = UpdaterService::applyLogFolders();
  std::optional<fs::path> logPath, statusPath;
  std::error_code ec;
  for (const fs::path& folder : folders) {
    if (!logPath && fs::exists(folder / "apply-update.log", ec)) logPath = folder / "apply-update.log";
    if (!statusPath && fs::exists(folder / "apply-update-status.json", ec)) {
      statusPath = folder / "apply-update-status.json";
    }
  }
  std::ostream& out = ctx.out();
  if (!logPath && !statusPath) {
    if (ctx.json()) {
      output(ctx, Json{{"status", nullptr}, {"log_path", nullptr}, {"log", nullptr}});
    } else {
      std::string searched;
      for (const fs::path& f : folders) searched += (searched.empty() ? "" : ", ") + oneLineText(f.string());
      out << "No apply-update log found.\n"
          << "Searched: " << searched << "\n\n"
          << "This usually means no update has been attempted on this machine, or the update apply script never "
             "got far enough to write the log. Try `corvane update install` and run this command again.\n";
    }
    return 0;
  }
  std::optional<std::string> log = logPath ? readText(*logPath) : std::nullopt;
  std::optional<std::string> status = statusPath ? readText(*statusPath) : std::nullopt;
  if (ctx.json()) {
    output(ctx, Json{{"log_path", logPath ? Json(logPath->string()) : Json()},
                     {"status_path", statusPath ? Json(statusPath->string()) : Json()},
                     {"status", status ? Json::parse(*status) : Json()},
                     {"log", log ? Json(*log) : Json()}});
    return 0;
  }
  if (status) out << "=== Latest apply-update status ===\n" << *status << "\n\n";
  if (log) out << "=== Apply log (" << oneLineText(logPath->string()) << ") ===\n" << *log << '\n';
  return 0;
}

}  // namespace

int updateCommand(CliContext& ctx, const CliArgs& args) {
  const std::string verb = args.empty() ? "check" : args[0];
  if (verb == "check") return check(ctx);
  if (verb == "install") return install(ctx);
  if (verb == "diagnose" || verb == "log") return diagnose(ctx);
  if (!ctx.json()) ctx.out() << "Usage: corvane update {check|install}\n";
  return 1;
}

}  // namespace corvane
