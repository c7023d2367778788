// The process entry of corvane_desktop (and its link `corvane`): load
// SQLite, install the database factory every mode uses and the destination
// factory of restores, then run the mode the arguments choose and exit with
// its result code. Nothing else is loaded here: each mode loads settings,
// the account client and the data key itself; the window's module (Qt) is
// loaded only to run the window.
#include <signal.h>
#include <sqlite3.h>

#include <iostream>
#include <string>
#include <vector>

#include "cli/cli_runner.h"
#include "platform/process_memory.h"
#include "process_mode.h"
#include "window_module.h"
#include "cli/service_runner.h"
#include "services/database/database_factory.h"
#include "services/jobs/job_backends.h"
#include "services/restore/destination_backends.h"

namespace {

// Opens and closes an in-memory database, so a missing or broken SQLite
// library fails here, before any mode starts.
void loadSqlite() {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open(":memory:", &db);
  if (rc != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw std::runtime_error("cannot load SQLite: " + message);
  }
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (chooseProcessMode(args) == ProcessMode::backgroundService) {
    // A stop signal that arrives while the runner is still starting is held
    // until its signal thread takes it (a clean stop after the first pass),
    // instead of ending the process by the default action.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  }
  // After the mask: threads the allocator starts inherit it.
  configureProcessAllocator();
  try {
    loadSqlite();
  } catch (const std::exception& e) {
    std::cerr << "corvane: " << e.what() << std::endl;
    return 1;
  }
  installDesktopDatabaseFactory();
  installDestinationBackendFactory(
      [](const DestinationConfig& destination) { return buildDestinationBackend(destination); });

  switch (chooseProcessMode(args)) {
    case ProcessMode::backgroundService:
      return ServiceRunner::run();
    case ProcessMode::window:
      return runWindowFromModule(argc, argv, false);
    case ProcessMode::trayOnly:
      return runWindowFromModule(argc, argv, true);
    case ProcessMode::commandLine:
      break;
  }
  return CliRunner::run(args, std::cout);
}
