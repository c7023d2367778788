// Figures of the orchestration: one scheduler pass over 10,000 backup sets
// (the due rule for each, and the claims of the due ones in the machine's
// database), and the backup report body of a 100,000-file run (built and
// written as JSON text, as it is posted or queued).
//
// Run: corvane_orchestration_bench [sets] [files]. Everything is written
// under a scratch folder in $TMPDIR, removed at the end.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_scratch.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/jobs/merged_result.h"
#include "services/orchestration/backup_report.h"
#include "services/scheduling/due_pass.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

using bench::msSince;

std::vector<BackupSet> makeSets(int count, SystemTime now, bool due) {
  static const char* types[] = {"hourly", "daily", "weekly", "monthly", "manual"};
  std::vector<BackupSet> sets;
  sets.reserve(count);
  for (int i = 0; i < count; ++i) {
    const std::string type = due ? "hourly" : types[i % 5];
    // Not due: every set ran a minute ago.
    std::optional<IsoTime> lastRun;
    if (!due) lastRun = IsoTime::local(now - std::chrono::minutes(1));
    sets.push_back(BackupSet({.id = "set-" + std::to_string(i), .name = "Set " + std::to_string(i),
                              .scheduleType = type, .scheduleTime = "9:" + std::to_string(i % 60),
                              .scheduleDayOfWeek = 1 + i % 7, .lastRun = lastRun}));
  }
  return sets;
}

}  // namespace

int main(int argc, char** argv) {
  const int setCount = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int fileCount = argc > 2 ? std::atoi(argv[2]) : 100000;
  const bench::BenchScratch scratch("corvane-orch-bench-");
  installDesktopDatabaseFactory();
  {
    LocalDb db;
    db.loadSettings();  // opens and creates the database outside the figures
    const SystemTime now = std::chrono::system_clock::now();
    int started = 0;
    DuePassSeams hooks{.isRunning = [](const std::string&) { return false; },
                       .start = [&started](const BackupSet&, const std::string&) { return ++started > 0; },
                       .log = {}};

    std::vector<BackupSet> idle = makeSets(setCount, now, false);
    auto t0 = Clock::now();
    auto entries = runDuePass(db, idle, now, "service-1", hooks);
    std::printf("scheduler pass, %d sets, none due:            %8.2f ms (%zu due)\n", setCount, msSince(t0),
                entries.size());

    std::vector<BackupSet> due = makeSets(setCount, now, true);
    t0 = Clock::now();
    entries = runDuePass(db, due, now, "service-1", hooks);
    std::printf("scheduler pass, %d sets, all due (claims):    %8.2f ms (%d started)\n", setCount, msSince(t0), started);

    t0 = Clock::now();
    entries = runDuePass(db, due, now, "gui-2", hooks);
    std::printf("scheduler pass, %d sets, all claimed already: %8.2f ms\n", setCount, msSince(t0));
  }

  // A 100,000-file run.
  const IsoTime at = IsoTime::localNow();
  RunnerResult run{.success = true, .filesProcessed = fileCount, .bytesUploaded = 0, .manifestKey = "m",
                   .startedAt = at, .completedAt = at, .files = {}};
  run.files.reserve(fileCount);
  for (int i = 0; i < fileCount; ++i) {
    const FileStatus status = i % 10 == 0 ? FileStatus::modified : FileStatus::unchanged;
    run.files.push_back(FileReport{"Documents/projects/folder-" + std::to_string(i / 100) + "/file-" +
                                       std::to_string(i) + ".txt",
                                   4096 + i, at, std::string(64, 'a' + i % 6), status});
  }
  // Each destination's file reports go into the body one after the other.
  for (const int destinations : {1, 2}) {
    std::vector<DestinationConfig> configs = {DestinationConfig(BackupDestination::localPc, "/backups/a")};
    if (destinations == 2) configs.emplace_back(BackupDestination::s3Compatible);
    BackupSet set({.id = "s", .name = "Docs", .destinations = configs});
    const std::vector<RunnerResult> results(static_cast<std::size_t>(destinations), run);
    const RunnerResult merged = mergeRunnerResults(results);
    auto t0 = Clock::now();
    std::optional<Json> body = buildReportPayload(set, merged, results, AppSettings());
    const double buildMs = msSince(t0);
    t0 = Clock::now();
    const std::string text = body->dump();
    const double dumpMs = msSince(t0);
    std::printf("report body, %d-file run, %d destination(s): built %8.2f ms, written %8.2f ms, %.1f MiB\n",
                fileCount, destinations, buildMs, dumpMs, static_cast<double>(text.size()) / (1024.0 * 1024.0));
  }

  installDatabaseFactory(nullptr);
  return 0;
}
