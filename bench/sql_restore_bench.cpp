// SQL Server restore benchmark: a simulated SQL Server (the srvsim stand-in,
// run as sqlcmd) holds one database of the given size; the SQL Server backup
// runner stores a chain of a full and two logs (1% of the pages changed
// before each log) in a local folder destination with encryption on; the
// source then changes again and the SQL Server restore runner brings the
// newest point back WITH REPLACE. Prints the chain's .bak sizes, the
// restore's time and MB/s (bytes of .bak rebuilt and restored), the
// runner's own peak memory and the peak with the SQL Server stand-in it
// started, and checks the restored pages against the source as backed up.
// Each run is a child process of its own.
//
//   corvane_sql_restore_bench [--mb M] [--scratch DIR] [--edition Express|Standard]
//
// Defaults: 4096 MB, /tmp/corvane-sql-restore-bench, Express (its backups
// are not compressed, so the chain is as large as the database; Standard
// compresses them). The time to rebuild the chain's .bak files from the store
// is printed apart from the whole restore, which includes SQL Server's own
// work (the stand-in reading each .bak twice and writing the pages). The
// chain needs about
// four times the database's size on disk (the database, the stored chain,
// the staged .bak files and the stand-in's own); with less free space the
// benchmark says so and exits 0 without running.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_flags.h"
#include "bench_runs.h"
#include "bench_sql_host.h"
#include "bench_tree.h"
#include "platform/process_memory.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/keys/credential_vault.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/protect/machine_protector.h"
#include "services/sql/sql_backup_runner.h"
#include "services/sql/sql_restore_runner.h"
#include "services/storage/local_backend.h"
#include "sql/bak_format.h"
#include "sql/sql_engine.h"
#include "sql/sql_state.h"
#include "winhost/windows_tools.h"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::bench::inChild;
using corvane::bench::RunFigures;

namespace {

constexpr const char* kUser = "bench-user";

struct Args {
  std::int64_t megabytes = 4096;
  fs::path scratch = "/tmp/corvane-sql-restore-bench";
  std::string edition = "Express";
};

Args parseArgs(int argc, char** argv) {
  Args a;
  bench::parseBenchFlags(argc, argv,
                         {{"--mb", [&](const std::string& v) { a.megabytes = std::stoll(v); }},
                          {"--scratch", [&](const std::string& v) { a.scratch = v; }},
                          {"--edition", [&](const std::string& v) { a.edition = v; }}});
  return a;
}

// The services a run needs, opened in the child that runs it.
struct Services {
  explicit Services(const Args& args, bool setUp) {
    opened.open(setUp);
    CredentialVaultConfig config;
    config.folder = args.scratch / "vault";
    vault = std::make_unique<CredentialVault>(config);
  }
  bench::BenchKeys opened;
  EncryptionKeyService& keys = opened.keys;
  std::unique_ptr<CredentialVault> vault;
};

BackupSet benchSet(const Args& args, const std::string& type) {
  return BackupSet(BackupSetFields{
      .id = "bench-sql",
      .name = "Bench SQL",
      .backupType = "sql",
      .typeMetadata =
          nlohmann::ordered_json{{"connection_target", "SRV01"}, {"sql_backup_type", type}, {"databases", {"Bench"}}},
      .destinationId = std::string("local_pc"),
      .destinationPath = (args.scratch / "dest").string()});
}

std::shared_ptr<BackupBackend> destination(const Args& args) {
  fs::create_directories(args.scratch / "dest");
  return std::make_shared<LocalBackend>(args.scratch / "dest", "Local PC");
}

// One backup run; its manifest key and .bak size go to a side file.
RunFigures backUp(const Args& args, const std::string& type, bool setUp) {
  const fs::path side = args.scratch / "side.txt";
  return inChild([&] {
    installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>());
    Services s(args, setUp);
    SqlBackupRunnerOptions o;
    o.keys = &s.keys;
    o.vault = s.vault.get();
    o.hostFs = HostFs(args.scratch / "host");
    o.packWriter.writer.spoolFolder = args.scratch;
    SqlBackupRunner runner(benchSet(args, type), kUser, {{"Local PC", destination(args)}}, 16, o);
    std::int64_t bak = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const RunnerResult r = runner.run([&](const SqlBackupProgress& p) {
      if (p.phase == "uploading") bak = p.totalBytes;
    });
    RunFigures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.ok = r.success;
    f.bytes = bak;
    f.uploaded = r.bytesUploaded;
    f.note = r.errorMessage.value_or("");
    std::ofstream(side) << r.manifestKey;
    return f;
  });
}

}  // namespace

int main(int argc, char** argv) {
  configureProcessAllocator();
  const Args args = parseArgs(argc, argv);
  fs::remove_all(args.scratch);
  fs::create_directories(args.scratch);
  const std::uintmax_t freeBytes = fs::space(args.scratch).available;
  const std::uintmax_t needBytes = static_cast<std::uintmax_t>(args.megabytes) * 1024 * 1024 * 4 + (512u << 20);
  if (freeBytes < needBytes) {
    std::printf("skipped: %.0f MB free under %s, a %lld MB chain needs about %.0f MB (try --mb with a smaller size)\n",
                freeBytes / 1048576.0, args.scratch.c_str(), static_cast<long long>(args.megabytes),
                needBytes / 1048576.0);
    fs::remove_all(args.scratch);
    return 0;
  }
  const fs::path host = args.scratch / "host";
  srvsim::SqlSimContext ctx = bench::benchSqlHost(args.scratch, args.edition);
  const std::int64_t pages = args.megabytes * 1024 * 1024 / 8192;
  auto t0 = std::chrono::steady_clock::now();
  srvsim::addDatabase(ctx, "MSSQLSERVER", srvsim::NewDatabase{"Bench", pages, "FULL", "D:\\SQLData", 1});
  std::printf("database of %lld MB (%lld pages) made in %.1f s; edition %s; %u cores\n",
              static_cast<long long>(args.megabytes), static_cast<long long>(pages),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), args.edition.c_str(),
              std::thread::hardware_concurrency());
  // 1% of the pages, in 16 runs spread over the file.
  auto change = [&](std::uint64_t seed) {
    const std::int64_t changed = std::max<std::int64_t>(pages / 100, 16);
    for (int run = 0; run < 16; ++run) {
      srvsim::writePages(ctx, "MSSQLSERVER", srvsim::PageWrite{"Bench", run * (pages / 16), changed / 16, std::nullopt, seed});
    }
  };

  std::int64_t chainBytes = 0;
  std::string newest;
  bool ok = true;
  const char* types[] = {"full", "log", "log"};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) change(90 + static_cast<std::uint64_t>(i));
    const RunFigures f = backUp(args, types[i], i == 0);
    std::ifstream(args.scratch / "side.txt") >> newest;
    chainBytes += f.bytes;
    ok = ok && f.ok;
    std::printf("backup %-5s  .bak %9.1f MB | %6.1f s | stored %9.1f MB  %s%s\n", types[i], f.bytes / 1e6, f.seconds,
                f.uploaded / 1e6, f.ok ? "ok" : "FAILED", f.note.empty() ? "" : (" (" + f.note + ")").c_str());
    std::fflush(stdout);
  }
  const fs::path data = HostFs(host).map("D:\\SQLData\\Bench_5.mdf");
  const std::string source = srvsim::sha256File(data);
  change(99);  // the source moves on after its last backup

  const fs::path side = args.scratch / "restore-side.txt";
  const RunFigures r = inChild([&] {
    installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>());
    Services s(args, false);
    SqlRestoreOptions o;
    o.replaceExisting = true;
    o.keys = &s.keys;
    o.vault = s.vault.get();
    o.hostFs = HostFs(host);
    SqlRestoreRunner runner(destination(args), benchSet(args, "log"), kUser, newest, o);
    // The .bak files are all rebuilt before the first RESTORE: the last
    // chunk's progress call ends that phase.
    const auto start = std::chrono::steady_clock::now();
    auto rebuilt = start;
    const SqlRestoreResult result =
        runner.restore([&](const SqlRestoreProgress&) { rebuilt = std::chrono::steady_clock::now(); });
    RunFigures f;
    f.uploaded = std::chrono::duration_cast<std::chrono::milliseconds>(rebuilt - start).count();
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.ok = result.success;
    for (const auto& rep : result.reports) {
      f.bytes += rep.bytesWritten;
      if (rep.error) f.note = *rep.error;
    }
    struct rusage self {};
    ::getrusage(RUSAGE_SELF, &self);
    std::ofstream(side) << self.ru_maxrss;
    return f;
  });
  long selfKib = 0;
  std::ifstream(side) >> selfKib;
  const bool equal = srvsim::sha256File(data) == source;
  const double rebuildSeconds = r.uploaded / 1000.0;
  std::printf("restore of the %.1f MB chain (full + 2 logs) WITH REPLACE\n"
              "  rebuild from the store %6.1f s %8.1f MB/s\n"
              "  whole restore          %6.1f s %8.1f MB/s (with SQL Server's RESTORE)\n"
              "  peak memory: runner %.1f MB, with the SQL Server stand-in %.1f MB\n"
              "  pages %s  %s%s\n",
              chainBytes / 1e6, rebuildSeconds, r.bytes / 1e6 / std::max(rebuildSeconds, 1e-9), r.seconds,
              r.bytes / 1e6 / std::max(r.seconds, 1e-9), selfKib / 1024.0, r.peakKib / 1024.0,
              equal ? "equal to the source" : "DIFFER from the source", r.ok ? "ok" : "FAILED",
              r.note.empty() ? "" : (" (" + r.note + ")").c_str());
  fs::remove_all(args.scratch);
  return ok && r.ok && equal ? 0 : 1;
}
