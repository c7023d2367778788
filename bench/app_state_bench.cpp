// Figures of the window's state. First its own work on the manual loop: one
// scheduler pass over 10,000 backup sets (week-old claims, expired pauses,
// the due rule, the claims) and one poll of other processes' job rows with
// 5,000 rows in the database (100 of them running).
//
// Then the longest loop stall, the figure a window feels: the state on a
// real loop and a real executor, signed in to the account-backend stand-in
// on 127.0.0.1, every task of the loop timed. Measured over start-up (with a
// keystore unlock and a service probe that take their time on a worker), a
// file backup of a folder to a local destination, a set synchronisation and
// polls over the 5,000 job rows (one quiet, one after another process ended
// its runs and added a set). The target is under 16 ms (one frame) each.
//
// Run: corvane_app_state_bench [sets] [rows] [files]. Everything is written
// under a scratch folder in $TMPDIR, removed at the end.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "account_backend/account_backend_server.h"
#include "api/backend_endpoint.h"
#include "api/supabase_auth.h"
#include "bench_scratch.h"
#include "net/curl_http_transport.h"
#include "services/app_state/app_state.h"
#include "services/database/database_factory.h"
#include "services/jobs/runner_factory.h"
#include "services/notifications/recording_notification_sink.h"
#include "services/runtime/manual_loop.h"
#include "services/runtime/thread_executor.h"
#include "services/runtime/thread_loop.h"

namespace {

using namespace corvane;
using Steady = std::chrono::steady_clock;
using bench::msSince;

// The real loop, with every task and timer timed: the longest one since the
// last take() is the longest stall a window on this loop would have shown.
class StallMeter : public runtime::EventLoop {
 public:
  explicit StallMeter(runtime::ThreadLoop& inner) : inner_(inner) {}

  void post(runtime::Task task) override { inner_.post(timed(std::move(task))); }
  runtime::TimerHandle runAfter(std::chrono::milliseconds delay, runtime::Task task) override {
    return inner_.runAfter(delay, timed(std::move(task)));
  }
  runtime::TimerHandle runEvery(std::chrono::milliseconds period, runtime::Task task) override {
    return inner_.runEvery(period, timed(std::move(task)));
  }

  // The longest task since the last take, in milliseconds; starts anew.
  double take() {
    std::lock_guard<std::mutex> lock(mu_);
    const double out = longestMs_;
    longestMs_ = 0;
    return out;
  }
  // Runs the loop until `done`, checked after every task.
  void runUntil(const std::function<bool()>& done) { inner_.runUntil(done); }

 private:
  runtime::Task timed(runtime::Task task) {
    return [this, task = std::move(task)] {
      const auto t0 = Steady::now();
      task();
      const double ms = msSince(t0);
      std::lock_guard<std::mutex> lock(mu_);
      longestMs_ = std::max(longestMs_, ms);
    };
  }

  runtime::ThreadLoop& inner_;
  std::mutex mu_;
  double longestMs_ = 0;
};

struct SlowProbe : ServiceStatusProbe {
  // As long as the task tools take as child processes.
  ServiceStatus status() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return ServiceStatus{.installed = true, .state = "running", .message = std::nullopt};
  }
};

void seed(LocalDb& db, SystemTime now, int setCount, int rowCount) {
  db.db().transaction([&] {
    for (int i = 0; i < setCount; ++i) {
      // Not due: every set ran a minute ago.
      db.saveBackupSet(BackupSet({.id = "set-" + std::to_string(i), .name = "Set " + std::to_string(i),
                                  .scheduleType = i % 2 ? "daily" : "hourly", .scheduleTime = "0:00",
                                  .lastRun = IsoTime::local(now - std::chrono::minutes(1))}));
    }
    for (int i = 0; i < rowCount; ++i) {
      db.saveBackupJob(BackupJob(BackupJobFields{.id = "job-" + std::to_string(i),
                                                 .backupSetId = "set-" + std::to_string(i % std::max(setCount, 1)),
                                                 .backupSetName = "Set",
                                                 .jobType = "incremental",
                                                 .status = i % 50 == 0 ? "running" : "completed",
                                                 .startedAt = IsoTime::local(now - std::chrono::seconds(rowCount - i))}));
    }
  });
}

void ownWork(int setCount, int rowCount) {
  LocalDb db;
  runtime::ManualClock clock(std::chrono::system_clock::now());
  runtime::ManualLoop loop(clock);
  runtime::ManualExecutor executor(loop);
  RunnerFactory runners;
  NotificationsService notifications(std::make_shared<RecordingNotificationSink>());
  auto t0 = Steady::now();
  seed(db, clock.now(), setCount, rowCount);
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
  loop.runUntilIdle();
  state.dispose();
}

void loopStalls(const std::filesystem::path& scratch, int rowCount, int files) {
  // The account backend, with a user signed in and this device registered.
  standin::AccountBackendOptions options;
  options.dbPath = (scratch / "backend.db").string();
  options.apiKey = "bench-public-key";
  standin::AccountBackendServer server(options);
  server.start(0);
  const std::string userId = server.createUser("bench@example.com", "correct horse battery");
  BackendEndpoint endpoint;
  endpoint.projectUrl = server.rootUrl();
  endpoint.apiKey = options.apiKey;
  const auto session =
      SupabaseAuth(endpoint, std::make_shared<CurlHttpTransport>()).signIn(std::nullopt, "bench@example.com",
                                                                          "correct horse battery");
  auto registrar = BackupApiClient::forEndpoint(endpoint, {});
  registrar->setAuth(session.accessToken, session.refreshToken);
  const Json reg = registrar->registerDevice("BENCH-PC", "10.0.19045", "1.27.3");

  LocalDb db;
  const SystemTime now = std::chrono::system_clock::now();
  seed(db, now, 200, rowCount);
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"supabase_url", server.functionsUrl()},
           {"supabase_anon_key", options.apiKey},
           {"access_token", session.accessToken},
           {"refresh_token", session.refreshToken},
           {"account_user_id", userId},
           {"device_id", reg["data"]["device_id"].get<std::string>()},
           {"device_key", reg["data"]["device_key"].get<std::string>()}})
    db.saveSetting(key, value);
  // The folder the backup reads.
  const std::filesystem::path source = scratch / "source";
  std::filesystem::create_directories(source);
  for (int i = 0; i < files; ++i)
    std::ofstream(source / ("f" + std::to_string(i) + ".txt")) << "file " << i << std::string(2000, 'x');
  const std::filesystem::path dest = scratch / "dest";
  std::filesystem::create_directories(dest);
  const BackupSet set({.id = "bench-set", .name = "Bench", .includePaths = {source.string()},
                       .scheduleType = "manual",
                       .destinations = {DestinationConfig(BackupDestination::localPc, dest.string())}});
  db.saveBackupSet(set);

  runtime::ThreadLoop thread;
  StallMeter loop(thread);
  runtime::ThreadExecutor executor;
  const RunnerFactory runners = defaultRunnerFactory();
  NotificationsService notifications(std::make_shared<RecordingNotificationSink>());
  SlowProbe probe;
  AppStateDeps deps{.loop = loop, .clock = runtime::SystemClock::instance(), .executor = executor, .db = db,
                    .runners = runners, .notifications = notifications};
  deps.serviceManager = &probe;
  // As long as an Argon2id derivation with the default costs.
  deps.work.unlockKeystore = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
  deps.host.deviceName = "BENCH-PC";
  AppState state(std::move(deps));

  // Start-up: until the probe answered and the first synchronisation ended.
  auto t0 = Steady::now();
  loop.post([&] { state.initialize(); });
  loop.runUntil([&] {
    return state.initialized() && state.serviceStatus() && state.serviceStatus()->state != "checking" &&
           !state.setSyncInProgress();
  });
  const double startUp = loop.take();
  std::printf("start-up (%.0f ms):        longest loop stall %8.2f ms\n", msSince(t0), startUp);

  // A backup of the folder, from its start to its report.
  bool ended = false;
  int listenerId = 0;
  t0 = Steady::now();
  loop.post([&] {
    listenerId = state.addListener([&] {
      if (!ended && state.runningCount() == 0 && !state.recentJobs().empty() &&
          state.recentJobs().front().backupSetId() == set.id() && state.recentJobs().front().status() != "running")
        ended = true;
    });
    state.runBackup(set);
  });
  loop.runUntil([&] { return ended && state.runningCount() == 0; });
  const double backup = loop.take();
  std::printf("backup, %d files (%.0f ms, %s): longest loop stall %8.2f ms\n", files, msSince(t0),
              state.recentJobs().front().status().c_str(), backup);

  // A set synchronisation.
  bool synced = false;
  t0 = Steady::now();
  loop.post([&] { state.syncBackupSetsNow([&](const std::optional<BackupSetSyncResult>&) { synced = true; }); });
  loop.runUntil([&] { return synced; });
  const double sync = loop.take();
  std::printf("set synchronisation (%.0f ms): longest loop stall %8.2f ms\n", msSince(t0), sync);

  // Polls over the job rows: one that finds nothing new, then one after
  // another process ended 100 runs and added a set.
  bool polled = false;
  loop.post([&] {
    state.pollExternalJobs();
    polled = true;
  });
  loop.runUntil([&] { return polled; });
  {
    LocalDb other;
    other.db().transaction([&] {
      for (int i = 0; i < rowCount; i += 50)
        other.db().execute("UPDATE backup_jobs SET status = 'completed' WHERE id = ?", {"job-" + std::to_string(i)});
      other.saveBackupSet(BackupSet({.id = "from-cli", .name = "From CLI", .includePaths = {"/x"}, .scheduleType = "manual"}));
    });
  }
  polled = false;
  t0 = Steady::now();
  loop.post([&] {
    state.pollExternalJobs();
    polled = true;
  });
  loop.runUntil([&] { return polled; });
  const double poll = loop.take();
  std::printf("poll, %d rows, 100 runs ended elsewhere (%.0f ms): longest loop stall %8.2f ms\n", rowCount,
              msSince(t0), poll);
  std::printf("longest loop stall (target < 16 ms each): start-up %.2f, backup %.2f, sync %.2f, poll %.2f ms\n",
              startUp, backup, sync, poll);

  // Quit as the window does: no run is left, so dispose goes through.
  bool quit = false;
  loop.post([&] {
    state.removeListener(listenerId);
    state.cancelAllAndWhenDone([&] { quit = true; }, std::chrono::seconds(30));
  });
  loop.runUntil([&] { return quit; });
  loop.post([&] {
    state.logout();
    state.dispose();
    quit = false;
  });
  loop.runUntil([&] { return !quit; });
  server.stop();
}

}  // namespace

int main(int argc, char** argv) {
  const int setCount = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rowCount = argc > 2 ? std::atoi(argv[2]) : 5000;
  const int files = argc > 3 ? std::atoi(argv[3]) : 2000;
  const bench::BenchScratch scratch("corvane-appstate-bench-");
  installDesktopDatabaseFactory();
  {
    // The two parts use databases of their own.
    ::setenv("PROGRAMDATA", (scratch.path() / "own").c_str(), 1);
    ownWork(setCount, rowCount);
    ::setenv("PROGRAMDATA", (scratch.path() / "stalls").c_str(), 1);
    loopStalls(scratch.path(), rowCount, files);
  }
  installDatabaseFactory(nullptr);
  return 0;
}
