// Figures of the window's state: one scheduler pass of the application state
// over 10,000 backup sets (week-old claims, expired pauses, the due rule and
// the claims), and one poll of other processes' job rows with 5,000 rows in
// the database (100 of them running). All on the manual loop, so the figures
// are the state's own work and the database's.
//
// Run: corvane_app_state_bench [sets] [rows]. Everything is written under a
// scratch folder in $TMPDIR, removed at the end.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_scratch.h"
#include "services/app_state/app_state.h"
#include "services/database/database_factory.h"
#include "services/notifications/recording_notification_sink.h"
#include "services/runtime/manual_loop.h"

namespace {

using namespace corvane;
using Steady = std::chrono::steady_clock;
using bench::msSince;

}  // namespace

int main(int argc, char** argv) {
  const int setCount = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rowCount = argc > 2 ? std::atoi(argv[2]) : 5000;
  const bench::BenchScratch scratch("corvane-appstate-bench-");
  installDesktopDatabaseFactory();
  {
    LocalDb db;
    runtime::ManualClock clock(std::chrono::system_clock::now());
    runtime::ManualLoop loop(clock);
    runtime::ManualExecutor executor(loop);
    RunnerFactory runners;
    NotificationsService notifications(std::make_shared<RecordingNotificationSink>());
    const SystemTime now = clock.now();
    auto t0 = Steady::now();
    db.db().transaction([&] {
      for (int i = 0; i < setCount; ++i) {
        // Not due: every set ran a minute ago.
        db.saveBackupSet(BackupSet({.id = "set-" + std::to_string(i), .name = "Set " + std::to_string(i),
                                    .scheduleType = i % 2 ? "daily" : "hourly", .scheduleTime = "0:00",
                                    .lastRun = IsoTime::local(now - std::chrono::minutes(1))}));
      }
      for (int i = 0; i < rowCount; ++i) {
        db.saveBackupJob(BackupJob(BackupJobFields{.id = "job-" + std::to_string(i),
                                                   .backupSetId = "set-" + std::to_string(i % setCount),
                                                   .backupSetName = "Set",
                                                   .jobType = "incremental",
                                                   .status = i % 50 == 0 ? "running" : "completed",
                                                   .startedAt = IsoTime::local(now - std::chrono::seconds(rowCount - i))}));
      }
    });
    std::printf("seeded %d sets and %d job rows:           %8.2f ms\n", setCount, rowCount, msSince(t0));

    AppStateDeps deps{.loop = loop, .clock = clock, .executor = executor, .db = db, .runners = runners,
                      .notifications = notifications};
    AppState state(std::move(deps));
    t0 = Steady::now();
    state.initialize();
    loop.runUntilIdle();
    std::printf("start-up (sets, 50 rows, stale-row check):  %8.2f ms\n", msSince(t0));

    t0 = Steady::now();
    state.scheduler().check();
    std::printf("scheduler pass, %d sets, none due:        %8.2f ms\n", setCount, msSince(t0));

    t0 = Steady::now();
    state.pollExternalJobs();
    std::printf("poll, %d rows (%zu running elsewhere):    %8.2f ms\n", rowCount, state.externalRunningJobIds().size(),
                msSince(t0));
    t0 = Steady::now();
    state.pollExternalJobs();
    std::printf("poll again, nothing changed:               %8.2f ms\n", msSince(t0));
    state.dispose();
  }
  installDatabaseFactory(nullptr);
  return 0;
}
