// File backup benchmark: backs up a real tree (copied once from /usr/include,
// /usr/share and /usr/lib into a scratch folder) to a local folder
// destination with encryption on, then backs up the unchanged tree again, and
// prints MB/s, files/s and peak memory of each run. When restic is installed
// it backs up the same tree into a scratch repository in the same way, for
// comparison. Each backup runs in a child process of its own, so its peak
// resident memory (wait4's ru_maxrss) is its own. The page cache is warm for
// both tools alike.
//
//   corvane_file_backup_bench [--files N] [--mb M] [--scratch DIR] [--parallelism P] [--no-restic]
//
// Defaults: 75,000 files, 1,500 MB, /tmp/corvane-file-backup-bench, one lane
// per core. A quick run: --files 5000 --mb 100. The copied tree is kept and
// reused while the sizes asked for stay the same.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_runs.h"
#include "bench_flags.h"
#include "bench_tree.h"
#include "platform/process_memory.h"
#include "services/backup/real_backup_runner.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/protect/machine_protector.h"
#include "services/storage/local_backend.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::bench;

namespace {


struct Args {
  std::int64_t files = 75000;
  std::int64_t megabytes = 1500;
  fs::path scratch = "/tmp/corvane-file-backup-bench";
  int parallelism = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bool restic = true;
};

Args parseArgs(int argc, char** argv) {
  Args a;
  bench::parseBenchFlags(argc, argv,
                         {{"--files", [&](const std::string& v) { a.files = std::stoll(v); }},
                          {"--mb", [&](const std::string& v) { a.megabytes = std::stoll(v); }},
                          {"--scratch", [&](const std::string& v) { a.scratch = v; }},
                          {"--parallelism", [&](const std::string& v) { a.parallelism = std::stoi(v); }},
                          {"--no-restic", [&](const std::string&) { a.restic = false; }, false}});
  return a;
}

RunFigures corvaneBackup(const Args& args, const fs::path& tree, bool setUp) {
  installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>());
  BenchKeys k;
  k.open(setUp);

  RealBackupRunnerOptions runnerOptions;
  runnerOptions.keys = &k.keys;
  runnerOptions.packWriter.writer.spoolFolder = args.scratch;
  RealBackupRunner runner(fileBenchSet(args.scratch, tree), "bench-user", fileBenchDestination(args.scratch),
                          runnerOptions);
  const auto t0 = std::chrono::steady_clock::now();
  RunnerResult result = runner.run({}, args.parallelism);
  return figuresOf(result, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

RunFigures resticBackup(const Args& args, const fs::path& tree, std::int64_t files, std::int64_t bytes) {
  return timeCommand({"restic", "-r", (args.scratch / "restic-repo").string(), "backup", "--quiet", tree.string()},
                     files, bytes);
}


}  // namespace

int main(int argc, char** argv) {
  // As the product's process entry does (about 50 MB less peak for a
  // backup, 20 MB for a restore, at the same speed).
  configureProcessAllocator();
  const Args args = parseArgs(argc, argv);
  fs::create_directories(args.scratch);
  const fs::path tree = args.scratch / "tree";
  bench::copyBenchTree(args.files, args.megabytes, tree, tree / ".bench-complete");

  // Everything the key service and the run log write stays in the scratch folder.
  ::setenv("PROGRAMDATA", (args.scratch / "programdata").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (args.scratch / "appdata").c_str(), 1);
  for (const char* sub : {"dest", "programdata", "appdata", "restic-repo"}) fs::remove_all(args.scratch / sub);

  std::printf("parallelism %d\n", args.parallelism);
  const RunFigures first = inChild([&] { return corvaneBackup(args, tree, true); });
  print("corvane first backup", first);
  const RunFigures again = inChild([&] { return corvaneBackup(args, tree, false); });
  print("corvane unchanged re-run", again);
  std::printf("  stored %.1f MB on the first run, %.1f MB on the re-run\n", first.uploaded / 1e6,
              again.uploaded / 1e6);

  if (!args.restic) {
    std::printf("restic skipped (--no-restic)\n");
  } else if (haveRestic()) {
    ::setenv("RESTIC_PASSWORD", kBenchPassphrase, 1);
    const std::string init = "restic -r '" + (args.scratch / "restic-repo").string() + "' init --quiet >/dev/null";
    if (std::system(init.c_str()) == 0) {
      print("restic first backup", resticBackup(args, tree, first.files, first.bytes));
      print("restic unchanged re-run", resticBackup(args, tree, first.files, first.bytes));
    } else {
      std::printf("restic init failed\n");
    }
  } else {
    std::printf("restic is not installed; scripts/install-deps.sh installs it\n");
  }
  return first.ok && again.ok ? 0 : 1;
}
