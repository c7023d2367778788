// Hyper-V backup benchmark: a HypervBackupRunner run over a stopped VM whose
// disk is a synthetic virtual disk of the asked size (hvsim's base-disk
// mixture: zero runs, repeated, text-like and incompressible 64 KiB blocks),
// read directly, to a local folder destination. Three runs, each in a child
// process of its own: a first full, an unchanged rerun, and a rerun after
// about 1% of the disk's 64 KiB blocks changed. Each prints seconds, MB/s of
// disk bytes, peak resident memory and the bytes stored; restic (when found)
// backs up the same file in the same three states beside it. With --twins
// the VM has two identical disks: the first full should store about one
// disk's worth. One core's gzip speed over a slice of the disk (the fastest of
// three passes) is printed so
// that the first full can be compared with cores × that speed (the cores
// this process may run on). Each run also
// prints the CPU seconds it used (every thread; restic's process as a whole),
// which a busy machine changes far less than the seconds.
//
// With --rounds N the whole sequence is run N times, each round from a fresh
// disk, destination and restic repository; every pair prints restic's seconds
// over corvane's, and the medians of the rounds (seconds, and the CPU seconds
// of each side) close the output (one run on a shared machine is not a figure
// to trust). --first-only runs the first
// full alone.
//
//   corvane_hyperv_backup_bench [--gib G] [--mib M] [--scratch DIR] [--twins] [--keep] [--restic PATH]
//                               [--rounds N] [--first-only] [--streams N]
//
// Defaults: 1 GiB, /tmp/corvane-hyperv-bench, /usr/bin/restic, 16 streams
// (the runner's stream concurrency in performance mode).

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_tree.h"
#include "common/cpu_cores.h"
#include "hvsim/hv_disks.h"
#include "pipeline/streaming_chunk_encoder.h"
#include "platform/process_memory.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/host/scripted_process_runner.h"
#include "services/hyperv_backup/hyperv_backup_runner.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/protect/machine_protector.h"
#include "services/storage/local_backend.h"
#include "winhost/host_fs.h"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::bench::inChild;
using corvane::bench::print;
using corvane::bench::RunFigures;

namespace {

struct Args {
  std::uint64_t bytes = 1ULL << 30;
  fs::path scratch = "/tmp/corvane-hyperv-bench";
  bool twins = false;
  bool keep = false;  // leave the scratch folder (logs, packs) for a look afterwards
  std::string restic = "/usr/bin/restic";
  // Bodies handed over at once: 16 is what performance mode gives a folder
  // destination, 4 the default.
  int streams = 16;
};

HypervVmInfo benchVm(const Args& args) {
  HypervVmInfo vm;
  vm.id = "4a1b2c3d-0000-4000-a000-000000000001";
  vm.name = "bench";
  vm.state = "Off";
  for (const char* name : args.twins ? std::vector<const char*>{"disk0.vhdx", "disk1.vhdx"}
                                     : std::vector<const char*>{"disk0.vhdx"}) {
    HypervDiskInfo d;
    d.path = std::string("D:\\VMs\\bench\\") + name;
    d.sizeBytes = d.maxSizeBytes = static_cast<std::int64_t>(args.bytes);
    vm.disks.push_back(d);
  }
  return vm;
}

double cpuSeconds(const struct rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds this process has used so far (every thread).
double ownCpuSeconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return cpuSeconds(usage);
}

RunFigures hypervRun(const Args& args) {
  ::setenv("PROGRAMDATA", (args.scratch / "programdata").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (args.scratch / "appdata").c_str(), 1);
  installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>());
  LocalDb db;
  EncryptionAuditService audit(db, [] { return std::string("portable"); });
  LocalMachineProtector protector;
  EncryptionKeyService keys(db, audit, protector);
  HostFs hostFs(args.scratch / "host");
  ScriptedProcessRunner processes;
  processes.answer(argsContain("Get-VHD"), ProcessResult::exited(1, "", "not in the benchmark"));
  HypervBackupOptions options;
  options.keys = &keys;
  options.processRunner = &processes;
  options.hostFs = &hostFs;
  options.shadowRegistry = args.scratch / "programdata" / "vss-shadows.json";
  options.packWriter.writer.spoolFolder = args.scratch;
  const HypervVmInfo vm = benchVm(args);
  options.describeVm = [vm](const std::string&) { return std::optional<HypervVmInfo>(vm); };
  const BackupSet set(BackupSetFields{.id = "bench-hyperv",
                                      .name = "Bench VMs",
                                      .backupType = "hyperv",
                                      .destinationId = std::string("local_pc"),
                                      .destinationPath = (args.scratch / "dest").string()});
  auto backend = std::make_shared<LocalBackend>(args.scratch / "dest", "Local Folder");
  const double cpu0 = ownCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  HypervBackupRunner runner("bench-user", set, backend, {vm}, 7, args.streams, 2, options);
  const RunnerResult r = runner.run(BackupKind::full);
  RunFigures f;
  f.ok = r.success;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.files = static_cast<std::int64_t>(vm.disks.size());
  f.bytes = static_cast<std::int64_t>(args.bytes * vm.disks.size());
  f.uploaded = r.bytesUploaded;
  char note[96];
  std::snprintf(note, sizeof note, "stored %.1f MB, cpu %.2f s", r.bytesUploaded / 1e6, ownCpuSeconds() - cpu0);
  f.note = note;
  return f;
}

std::uint64_t folderBytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) total += it->file_size();
  }
  return total;
}

RunFigures resticRun(const Args& args, const fs::path& disk) {
  RunFigures f;
  const fs::path repo = args.scratch / "restic-repo";
  const std::uint64_t before = folderBytes(repo);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("RESTIC_PASSWORD", "bench", 1);
    ::setenv("RESTIC_CACHE_DIR", (args.scratch / "restic-cache").c_str(), 1);
    std::freopen("/dev/null", "w", stdout);
    ::execl(args.restic.c_str(), "restic", "-r", repo.c_str(), "--quiet", "backup", disk.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  struct rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.files = 1;
  f.bytes = static_cast<std::int64_t>(args.bytes);
  f.uploaded = static_cast<std::int64_t>(folderBytes(repo) - before);
  f.peakKib = usage.ru_maxrss;
  char note[96];
  std::snprintf(note, sizeof note, "stored %.1f MB, cpu %.2f s", f.uploaded / 1e6, cpuSeconds(usage));
  f.note = note;
  return f;
}

void changeOnePercent(const fs::path& disk, std::uint64_t bytes) {
  std::mt19937_64 rng(99);
  std::fstream f(disk, std::ios::in | std::ios::out | std::ios::binary);
  const std::uint64_t blocks = bytes / winsim::hv::kBlockSize;
  for (std::uint64_t i = 0; i < blocks / 100; ++i) {
    const std::string block = winsim::hv::seededBlock(4242, i);
    f.seekp(static_cast<std::streamoff>((rng() % blocks) * winsim::hv::kBlockSize));
    f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

double oneCoreGzipMBps(const fs::path& disk) {
  std::ifstream in(disk, std::ios::binary);
  std::string slice(64 << 20, '\0');
  in.read(slice.data(), static_cast<std::streamsize>(slice.size()));
  slice.resize(static_cast<std::size_t>(in.gcount()));
  std::string out(compressBound(65536), '\0');
  // The fastest of three passes: a pass slowed by another process on the
  // core would make every figure measured against it look better.
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < slice.size(); at += 65536) {
      uLongf len = out.size();
      compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(slice.data() + at),
                std::min<std::size_t>(65536, slice.size() - at), 6);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, slice.size() / 1e6 / seconds);
  }
  return best;
}

// The CPU seconds a run's note carries ("cpu <seconds> s").
double cpuOf(const RunFigures& f) {
  const std::size_t at = f.note.find("cpu ");
  return at == std::string::npos ? 0 : std::strtod(f.note.c_str() + at + 4, nullptr);
}

// The median of a few figures (the upper middle for an even count).
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void initRestic(const Args& args);

// Writes the VM's disk(s) and, with restic, a fresh repository: each round
// starts from the same first state.
void prepareRound(const Args& args, const fs::path& folder, bool restic) {
  fs::remove_all(args.scratch / "dest");
  fs::remove_all(args.scratch / "programdata");
  fs::remove_all(args.scratch / "appdata");
  fs::remove_all(args.scratch / "restic-repo");
  fs::remove_all(args.scratch / "restic-cache");
  fs::create_directories(args.scratch / "dest");
  fs::create_directories(folder);
  winsim::hv::writeBaseDisk(folder / "disk0.vhdx", args.bytes, 11);
  if (args.twins) fs::copy_file(folder / "disk0.vhdx", folder / "disk1.vhdx", fs::copy_options::overwrite_existing);
  if (restic) initRestic(args);
}

void initRestic(const Args& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("RESTIC_PASSWORD", "bench", 1);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execl(args.restic.c_str(), "restic", "-r", (args.scratch / "restic-repo").c_str(), "init", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  configureProcessAllocator();
  Args args;
  int rounds = 1;
  bool firstOnly = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--gib" && i + 1 < argc) args.bytes = std::strtoull(argv[++i], nullptr, 10) << 30;
    else if (a == "--mib" && i + 1 < argc) args.bytes = std::strtoull(argv[++i], nullptr, 10) << 20;
    else if (a == "--scratch" && i + 1 < argc) args.scratch = argv[++i];
    else if (a == "--twins") args.twins = true;
    else if (a == "--keep") args.keep = true;
    else if (a == "--restic" && i + 1 < argc) args.restic = argv[++i];
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--first-only") firstOnly = true;
    else if (a == "--streams" && i + 1 < argc) args.streams = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr,
                   "usage: corvane_hyperv_backup_bench [--gib G] [--mib M] [--scratch DIR] [--twins] [--keep] "
                   "[--restic PATH] [--rounds N] [--first-only] [--streams N]\n");
      return 2;
    }
  }
  fs::remove_all(args.scratch);
  const fs::path folder = args.scratch / "host/drives/D/VMs/bench";
  const bool restic = !args.twins && fs::exists(args.restic);
  // The cores this process may run on (taskset narrows them), as the
  // pipeline sizes its pools.
  const unsigned cores = usableCores();
  prepareRound(args, folder, false);
  const double gzip = oneCoreGzipMBps(folder / "disk0.vhdx");
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("virtual disk of %.2f GiB%s, %u cores, load average %.1f, one core's gzip -6: %.1f MB/s\n",
              args.bytes / double(1ULL << 30), args.twins ? " (two identical disks)" : "", cores, load[0], gzip);
  std::fflush(stdout);  // the children must not print it again
  bool ok = true;
  const char* labels[] = {"first full", "unchanged rerun", "rerun after 1% change"};
  const int steps = args.twins || firstOnly ? 1 : 3;
  // Per step: corvane's seconds, restic's, and restic's over corvane's, one per round.
  std::vector<double> ours[3], theirs[3], ratios[3], gzipShare;
  // Per step: the CPU seconds of each side, one per round.
  std::vector<double> ourCpu[3], theirCpu[3];
  for (int round = 0; round < rounds; ++round) {
    if (rounds > 1) std::printf("round %d of %d\n", round + 1, rounds);
    std::fflush(stdout);  // restic's init is forked next: it must not print the line again
    if (round > 0) prepareRound(args, folder, restic);
    else if (restic) initRestic(args);
    std::fflush(stdout);
    for (int step = 0; step < steps; ++step) {
      if (step == 2) changeOnePercent(folder / "disk0.vhdx", args.bytes);
      const RunFigures f = inChild([&] { return hypervRun(args); });
      print((std::string("corvane ") + labels[step]).c_str(), f);
      ok = ok && f.ok;
      ours[step].push_back(f.seconds);
      ourCpu[step].push_back(cpuOf(f));
      if (restic) {
        const RunFigures rf = inChild([&] { return resticRun(args, folder / "disk0.vhdx"); });
        print((std::string("restic  ") + labels[step]).c_str(), rf);
        theirs[step].push_back(rf.seconds);
        theirCpu[step].push_back(cpuOf(rf));
        ratios[step].push_back(rf.seconds / f.seconds);
        std::printf("  restic / corvane: %.2fx\n", rf.seconds / f.seconds);
      }
      if (step == 0) {
        const double share = (f.bytes / 1e6 / f.seconds) / (cores * gzip);
        gzipShare.push_back(share);
        std::printf("  first full: %.1f MB/s of disk bytes = %.2f x (cores x one core's gzip)\n",
                    f.bytes / 1e6 / f.seconds, share);
      }
      std::fflush(stdout);
    }
  }
  if (rounds > 1) {
    std::printf("medians of %d rounds:\n", rounds);
    for (int step = 0; step < steps; ++step) {
      std::printf("  %-22s corvane %.2f s (cpu %.2f s)", labels[step], median(ours[step]), median(ourCpu[step]));
      if (restic) {
        std::printf(", restic %.2f s (cpu %.2f s), restic / corvane %.2fx", median(theirs[step]), median(theirCpu[step]),
                    median(ratios[step]));
      }
      std::printf("\n");
    }
    std::printf("  first full = %.2f x (cores x one core's gzip)\n", median(gzipShare));
  }
  if (!args.keep) fs::remove_all(args.scratch);
  return ok ? 0 : 1;
}
