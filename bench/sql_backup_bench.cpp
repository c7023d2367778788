// SQL Server backup benchmark: a simulated SQL Server (the srvsim stand-in,
// run as sqlcmd) holds one database of the given size; the SQL Server runner
// backs it up in full to a local folder destination with encryption on, then
// 1% of its pages change (in 16 runs spread over the file) and a second full
// runs. Prints, for each run, the time SQL Server took to write the .bak, the
// time and MB/s of streaming it into the store, peak memory, and the bytes
// stored; and, for reference, the streaming pipeline alone over a file of the
// same size. Each run is a child process of its own (wait4's ru_maxrss, which
// includes the sqlcmd it started).
//
//   corvane_sql_backup_bench [--mb M] [--scratch DIR] [--edition Standard|Express] [--concurrency N]
//
// Defaults: 4096 MB, /tmp/corvane-sql-bench, Standard (BACKUP WITH
// COMPRESSION; Express stores the pages uncompressed), 16 uploads in flight.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_flags.h"
#include "bench_runs.h"
#include "bench_sql_host.h"
#include "bench_tree.h"
#include "pipeline/streaming_pipeline_worker.h"
#include "platform/process_memory.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/keys/credential_vault.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/protect/machine_protector.h"
#include "services/sql/sql_backup_runner.h"
#include "services/storage/local_backend.h"
#include "sql/sql_engine.h"
#include "sql/sql_state.h"
#include "winhost/windows_tools.h"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::bench::inChild;
using corvane::bench::RunFigures;

namespace {


struct Args {
  std::int64_t megabytes = 4096;
  fs::path scratch = "/tmp/corvane-sql-bench";
  std::string edition = "Standard";
  int concurrency = 16;
};

Args parseArgs(int argc, char** argv) {
  Args a;
  bench::parseBenchFlags(argc, argv,
                         {{"--mb", [&](const std::string& v) { a.megabytes = std::stoll(v); }},
                          {"--scratch", [&](const std::string& v) { a.scratch = v; }},
                          {"--edition", [&](const std::string& v) { a.edition = v; }},
                          {"--concurrency", [&](const std::string& v) { a.concurrency = std::stoi(v); }}});
  return a;
}

struct Phases {
  double dumpSeconds = 0;
  double streamSeconds = 0;
  std::int64_t bakBytes = 0;
};

RunFigures backupOnce(const Args& args, bool setUp, Phases& phases) {
  installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>());
  bench::BenchKeys k;
  k.open(setUp);
  CredentialVaultConfig vaultConfig;
  vaultConfig.folder = args.scratch / "vault";
  CredentialVault vault(vaultConfig);

  const fs::path dest = args.scratch / "dest";
  fs::create_directories(dest);
  BackupSet set(BackupSetFields{
      .id = "bench-sql",
      .name = "Bench SQL",
      .backupType = "sql",
      .typeMetadata = nlohmann::ordered_json{{"connection_target", "SRV01"}, {"databases", {"Bench"}}},
      .destinationId = std::string("local_pc"),
      .destinationPath = dest.string()});
  SqlBackupRunnerOptions o;
  o.keys = &k.keys;
  o.vault = &vault;
  o.hostFs = HostFs(args.scratch / "host");
  o.packWriter.writer.spoolFolder = args.scratch;
  SqlBackupRunner runner(set, "bench-user", {{"Local PC", std::make_shared<LocalBackend>(dest, "Local PC")}},
                         args.concurrency, o);
  using Clock = std::chrono::steady_clock;
  Clock::time_point dumpAt{}, streamAt{}, doneAt{};
  const auto t0 = Clock::now();
  const RunnerResult result = runner.run([&](const SqlBackupProgress& p) {
    if (p.phase == "dump" && dumpAt == Clock::time_point{}) dumpAt = Clock::now();
    if (p.phase == "uploading" && streamAt == Clock::time_point{}) {
      streamAt = Clock::now();
      phases.bakBytes = p.totalBytes;
    }
    if (p.phase == "complete") doneAt = Clock::now();
  });
  RunFigures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.ok = result.success;
  f.files = 1;
  f.bytes = phases.bakBytes;
  f.uploaded = result.bytesUploaded;
  f.note = result.errorMessage.value_or("");
  if (!result.success) {
    // The run log says why.
    std::ifstream log(result.logPath);
    for (std::string line; std::getline(log, line);) {
      if (line.find("[ERROR]") != std::string::npos) std::fprintf(stderr, "  %s\n", line.c_str());
    }
  }
  phases.dumpSeconds = std::chrono::duration<double>(streamAt - dumpAt).count();
  phases.streamSeconds = std::chrono::duration<double>(doneAt - streamAt).count();
  return f;
}

// The figures cross the fork through a small file.
RunFigures runInChild(const Args& args, bool setUp, Phases& phases) {
  const fs::path side = args.scratch / "phases.txt";
  RunFigures f = inChild([&] {
    Phases p;
    RunFigures r;
    try {
      r = backupOnce(args, setUp, p);
    } catch (const std::exception& e) {
      r.note = e.what();
    }
    std::ofstream(side) << p.dumpSeconds << " " << p.streamSeconds << " " << p.bakBytes;
    return r;
  });
  std::ifstream(side) >> phases.dumpSeconds >> phases.streamSeconds >> phases.bakBytes;
  return f;
}

void print(const char* label, const RunFigures& f, const Phases& p) {
  std::printf("%-22s dump %6.1f s | stream %6.1f s %8.1f MB/s | total %6.1f s | peak %7.1f MB | stored %8.1f MB  %s%s\n",
              label, p.dumpSeconds, p.streamSeconds, p.bakBytes / 1e6 / std::max(p.streamSeconds, 1e-9), f.seconds,
              f.peakKib / 1024.0, f.uploaded / 1e6, f.ok ? "ok" : "FAILED", f.note.empty() ? "" : (" (" + f.note + ")").c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  configureProcessAllocator();
  const Args args = parseArgs(argc, argv);
  fs::remove_all(args.scratch);
  const fs::path host = args.scratch / "host";
  srvsim::SqlSimContext ctx = bench::benchSqlHost(args.scratch, args.edition);
  const std::int64_t pages = args.megabytes * 1024 * 1024 / 8192;
  auto t0 = std::chrono::steady_clock::now();
  srvsim::addDatabase(ctx, "MSSQLSERVER", srvsim::NewDatabase{"Bench", pages, "FULL", "D:\\SQLData", 1});
  std::printf("database of %lld MB (%lld pages) made in %.1f s; edition %s; %d uploads in flight; %u cores\n",
              static_cast<long long>(args.megabytes), static_cast<long long>(pages),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), args.edition.c_str(),
              args.concurrency, std::thread::hardware_concurrency());

  Phases first;
  const RunFigures a = runInChild(args, true, first);
  print("first full", a, first);

  // 1% of the pages, in 16 runs spread over the file.
  const std::int64_t changed = std::max<std::int64_t>(pages / 100, 16);
  for (int run = 0; run < 16; ++run) {
    srvsim::writePages(ctx, "MSSQLSERVER",
                       srvsim::PageWrite{"Bench", run * (pages / 16), changed / 16, std::nullopt, 99});
  }
  Phases second;
  const RunFigures b = runInChild(args, false, second);
  print("full after 1% change", b, second);
  std::printf("  second full stored %.1f MB new (%.2f%% of the .bak)\n", b.uploaded / 1e6,
              100.0 * static_cast<double>(b.uploaded) / std::max<double>(1, second.bakBytes));

  // Reference: the pipeline alone over the database's data file.
  const fs::path data = HostFs(host).map("D:\\SQLData\\Bench_5.mdf");
  const RunFigures pipe = inChild([&] {
    std::mutex mu;
    StreamingWorkerRequest r;
    r.filePath = data.string();
    r.fileSize = static_cast<std::int64_t>(fs::file_size(data));
    r.keyBytes = Bytes(32, 7);
    r.maxConcurrentUploads = args.concurrency;
    r.chunkExists = [](const std::string&) { return false; };
    std::int64_t stored = 0;
    r.upload = [&](const std::string&, Bytes b) {
      std::lock_guard<std::mutex> g(mu);
      stored += static_cast<std::int64_t>(b.size());
    };
    const auto s = std::chrono::steady_clock::now();
    processStreamIsolated(std::move(r));
    RunFigures f;
    f.ok = true;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count();
    f.bytes = static_cast<std::int64_t>(fs::file_size(data));
    f.uploaded = stored;
    return f;
  });
  std::printf("%-22s stream %6.1f s %8.1f MB/s | peak %7.1f MB\n", "pipeline alone", pipe.seconds,
              pipe.bytes / 1e6 / pipe.seconds, pipe.peakKib / 1024.0);
  fs::remove_all(args.scratch);
  return a.ok && b.ok ? 0 : 1;
}
