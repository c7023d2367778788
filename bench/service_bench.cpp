// Cost of the background runner's idle pass: 1,000 backup sets, none due,
// no command queued. The runner runs in this process for 1 pass and for
// 1 + N passes without waiting between them; the difference divided by N is
// the wall and CPU time of one pass (token pickup, the command queue, pauses,
// the due rule over every set, the rotation check, the purges).
//
// Run: corvane_service_bench [sets] [passes]. Everything is written under a
// scratch folder in $TMPDIR, removed at the end.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli/service_runner.h"
#include "bench_scratch.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"

namespace {

using namespace corvane;

double cpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Cost {
  double wallMs;
  double cpuMs;
};

Cost runPasses(int passes) {
  ServiceRunnerOptions options;
  options.passPeriod = std::chrono::milliseconds(0);
  options.maxPasses = passes;
  const double cpu0 = cpuMs();
  const auto t0 = std::chrono::steady_clock::now();
  ServiceRunner::run(options);
  return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(), cpuMs() - cpu0};
}

}  // namespace

int main(int argc, char** argv) {
  const int setCount = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int passes = argc > 2 ? std::atoi(argv[2]) : 20;
  const bench::BenchScratch scratch("corvane-service-bench-");
  installDesktopDatabaseFactory();
  {
    LocalDb db;
    const SystemTime now = std::chrono::system_clock::now();
    static const char* types[] = {"hourly", "daily", "weekly", "monthly", "manual"};
    db.db().transaction([&] {
      for (int i = 0; i < setCount; ++i) {
        db.saveBackupSet(BackupSet({.id = "set-" + std::to_string(i), .name = "Set " + std::to_string(i),
                                    .scheduleType = types[i % 5], .scheduleTime = "9:" + std::to_string(i % 60),
                                    .lastRun = IsoTime::local(now - std::chrono::minutes(1)),
                                    .destinations = {DestinationConfig(BackupDestination::localPc, "/backups")}}));
      }
    });
  }
  // The runner's start and stop alone, then with the passes.
  const Cost base = runPasses(1);
  const Cost full = runPasses(1 + passes);
  std::printf("background runner idle pass, %d sets: wall %.2f ms, CPU %.2f ms (over %d passes)\n", setCount,
              (full.wallMs - base.wallMs) / passes, (full.cpuMs - base.cpuMs) / passes, passes);
  installDatabaseFactory(nullptr);
  return 0;
}
