#pragma once
// ServiceRunner: the background runner ("--service"). One process per
// machine (a second one logs and exits with 0; a runner that cannot make or
// lock its lock file names the file and the cause and exits with 1); every pass period (30 seconds, or
// CORVANE_SERVICE_PASS_MS for tests) it picks up the tokens the window or
// the command line stored, executes the queued commands of service_commands,
// lifts pauses that have ended, runs the due sets of this device (claimed as
// "service-<pid>"; mirrors of other devices' sets never run here) and checks the key-rotation schedule, then purges week-old
// commands and claims. Every backup goes the BackupOrchestrator's road: the
// runner of its type, every destination, retention and collection, job rows,
// the last run, the report (queued for retry when it cannot be posted).
//
// Commands: each is claimed with a conditional update before it runs, so a
// command runs once whatever else reads the queue. "ping" -> "pong", done;
// "run_backup" -> done with {"job_id", "status"} of a completed run, else
// failed with the reason ("Missing set_id", "Backup set <id> not found",
// ""<name>" is owned by another device — run it there.", "... is already
// running ...", "Job <id> failed: <error>"); "run_all_backups" -> every
// enabled set of this device in name order, "ok", done; anything else -> failed,
// "Unknown command: <command>". A command left "running" by a runner that
// died is marked failed at the next start.
//
// Before each run the data key is taken from the machine keystore when there
// is one (again after the keystore changed). When the machine's backups are
// encrypted (its parameters are known) and no key can be had, nothing is
// stored in plain: a due slot is left unclaimed for the grace time (a window
// may run it), then claimed, and the run fails with "Backup encryption is
// locked for the background service. Turn on "Stay unlocked between
// sessions" or run this backup from the window."
//
// Each pass first checks that the database it holds is still the file at
// its path (and its -wal and -shm the ones it opened); when they were
// deleted or replaced it reopens the file now there and logs that it did,
// so a command queued into the new file is carried out.
//
// SIGINT or SIGTERM ends the loop after the current pass (a running backup
// finishes): "Service stopping gracefully", exit code 0.
//
// Threads: the calling thread runs the orchestrator's loop; passes run on a
// thread of their own and wait for each backup they start.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "services/jobs/runner_factory.h"
#include "services/runtime/clock.h"

namespace corvane {

struct ServiceRunnerOptions {
  std::chrono::milliseconds passPeriod = std::chrono::seconds(30);
  const runtime::Clock* clock = nullptr;     // null: the system clock
  const RunnerFactory* runners = nullptr;    // null: defaultRunnerFactory()
  // How long a due slot of a set is left unclaimed while encryption is
  // locked for this process, so a running window can take it; then it is
  // claimed and its run fails. CORVANE_SERVICE_LOCKED_GRACE_MS in tests.
  std::chrono::milliseconds lockedGrace = std::chrono::minutes(5);
  // Benchmarks: stop after this many passes (no wait after the last).
  int maxPasses = 0;
  // How long a database statement waits for another process's lock (the
  // database's own 10 seconds when unset). CORVANE_SERVICE_BUSY_MS in tests
  // of a locked database.
  std::optional<std::chrono::milliseconds> busyTimeout;
  // The pass period from CORVANE_SERVICE_PASS_MS when it is set to a
  // positive number of milliseconds (tests), else 30 seconds.
  static ServiceRunnerOptions fromEnvironment();
};

class ServiceRunner {
 public:
  static int run(const ServiceRunnerOptions& options = ServiceRunnerOptions::fromEnvironment());
};

}  // namespace corvane
