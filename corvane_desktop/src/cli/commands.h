#pragma once
// The command handlers of the command-line tool, one file each. Every
// handler gets the shared context and the arguments after its command word
// and returns the exit code: 0 when the command did its work (a listing that
// finds nothing included), 1 for refusals, not-found names and runs or
// restores that ended with failures. Errors that escape a handler are
// reported by the frame's guard (CliRunner).

#include <filesystem>
#include <optional>

#include "cli/cli_context.h"
#include "services/orchestration/restore_orchestrator.h"

namespace corvane {

int statusCommand(CliContext& ctx, const CliArgs& args);
int devicesCommand(CliContext& ctx, const CliArgs& args);
int versionCommand(CliContext& ctx, const CliArgs& args);
int usersCommand(CliContext& ctx, const CliArgs& args);
int configCommand(CliContext& ctx, const CliArgs& args);
int notificationsCommand(CliContext& ctx, const CliArgs& args);
int scheduleCommand(CliContext& ctx, const CliArgs& args);
int reportsCommand(CliContext& ctx, const CliArgs& args);

int backupCommand(CliContext& ctx, const CliArgs& args);
// Runs one set once per destination, printing the header, the progress
// line and one result per destination (backup_run_command.cpp).
// `writeJobRow`: the run keeps a row in backup_jobs (running, then
// "completed", "failed" or "cancelled"), as `backup start` and `hyperv
// backup` ask. A run stopped by Ctrl+C or SIGTERM ends with exit status 130.
int runBackupSetCli(CliContext& ctx, const BackupSet& set, bool writeJobRow = false);
// The exit code of a backup that stored everything it could but skipped
// items whose names the store cannot hold (a backslash in a file name).
inline constexpr int kExitSkippedNames = 3;
// The exit code of a backup that stored its points but ends with a warning
// (earlier points under a key this machine no longer has): the same "stored,
// but look" code.
inline constexpr int kExitBackupWarning = kExitSkippedNames;

int restoreCommand(CliContext& ctx, const CliArgs& args);
int restoreListCli(CliContext& ctx, const std::string& name);
struct ManifestListResult;
// True when no destination of `sets` could be read for `listed`.
bool noDestinationRead(const std::vector<BackupSet>& sets, const ManifestListResult& listed);
struct RestoreRunOptions {
  std::string name;
  std::string outputFolder;
  std::optional<std::string> version;
  std::optional<std::string> pitr;
  bool replace = false;
};
// `roadHooks`: what the restore road tells besides the terminal (the
// command line itself listens to none of it: it shows no notification).
int restoreRunCli(CliContext& ctx, const RestoreRunOptions& options, const RestoreOrchestratorSeams& roadHooks = {});
// The SQL Server branch of `restore run`: the chosen restore point of the
// listing, restored through the SQL restore runner.
struct ManifestListResult;
int sqlRestoreRunCli(CliContext& ctx, const BackupSet& set, const ManifestListResult& listed, std::size_t chosen,
                     const RestoreRunOptions& options, const RestoreOrchestratorSeams& roadHooks = {});

int setsCommand(CliContext& ctx, const CliArgs& args);

int hypervCommand(CliContext& ctx, const CliArgs& args);
int encryptionCommand(CliContext& ctx, const CliArgs& args);

// `ai-assets` (alias `ai`): scan, list, status, connect, connections, backup,
// snapshots, restore (ai_assets_*.cpp).
int aiAssetsCommand(CliContext& ctx, const CliArgs& args);
int setsListCli(CliContext& ctx);
// The arguments after `create`.
int setsCreateCli(CliContext& ctx, const CliArgs& args);

int usageReportCommand(CliContext& ctx, const CliArgs& args);
int assistantCommand(CliContext& ctx, const CliArgs& args);
int logsCommand(CliContext& ctx, const CliArgs& args);
// <app-support>/Corvane/diagnostic-runs; none when the platform has no such folder.
std::optional<std::filesystem::path> diagnosticLogsDir();
int updateCommand(CliContext& ctx, const CliArgs& args);
int connectivityCommand(CliContext& ctx, const CliArgs& args);
int installServiceCommand(CliContext& ctx, const CliArgs& args);
int uninstallServiceCommand(CliContext& ctx, const CliArgs& args);
int startServiceCommand(CliContext& ctx, const CliArgs& args);
int stopServiceCommand(CliContext& ctx, const CliArgs& args);
int serviceStatusCommand(CliContext& ctx, const CliArgs& args);
int selftestCommand(CliContext& ctx, const CliArgs& args);

}  // namespace corvane
