// Hyper-V restore benchmark: a HypervRestoreRunner restore of one VM's disk
// (hvsim's base-disk mixture of zero runs, repeated, text-like and
// incompressible 64 KiB blocks) from a local folder destination, from a
// plain and from an encrypted backup, each in a child process of its own;
// prints seconds, MB/s of disk bytes and peak resident memory, and checks
// the restored file against the source. restic (when found) restores the
// same file from its own repository beside it.
//
// The machine is shared and its disk's speed swings from minute to minute,
// so one run proves little. Each round runs, for each kind, a pair of
// restores (corvane and restic, the order alternating between rounds) and
// prints the pair's ratio; each round also measures what the scratch folder's
// disk gives that minute: the same number of bytes written into one file and
// synced. The summary gives the medians per kind. Running with --gib 1 and
// --gib 2 shows whether memory stays flat in the disk's size.
//
//   corvane_hyperv_restore_bench [--gib G] [--mib M] [--rounds N]
//       [--kinds plain,encrypted] [--scratch DIR] [--restic PATH] [--keep]
//
// Defaults: 1 GiB, 3 rounds, both kinds, /tmp/corvane-hyperv-restore-bench,
// /usr/bin/restic. --keep leaves the disk, the backups and restic's
// repository in the scratch folder; a later run with the same size reuses
// them (and only restores, which is what a profiler should see).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_flags.h"
#include "bench_tree.h"
#include "hvsim/hv_disks.h"
#include "platform/process_memory.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/host/scripted_process_runner.h"
#include "services/hyperv_backup/hyperv_backup_runner.h"
#include "services/hyperv_restore/hyperv_restore_point.h"
#include "services/hyperv_restore/hyperv_restore_runner.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/protect/machine_protector.h"
#include "services/storage/local_backend.h"
#include "winhost/host_fs.h"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::bench::inChild;
using corvane::bench::RunFigures;

namespace {

struct Args {
  std::uint64_t bytes = 1ULL << 30;
  int rounds = 3;
  std::vector<std::string> kinds = {"plain", "encrypted"};
  fs::path scratch = "/tmp/corvane-hyperv-restore-bench";
  std::string restic = "/usr/bin/restic";
  bool keep = false;
};

// The key service, database and host of one process, all in the scratch folder.
struct Host {
  explicit Host(const Args& args, const std::string& tag)
      : hostFs(args.scratch / "host") {
    ::setenv("PROGRAMDATA", (args.scratch / ("programdata-" + tag)).c_str(), 1);
    ::setenv("XDG_DATA_HOME", (args.scratch / ("appdata-" + tag)).c_str(), 1);
    installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>());
    db = std::make_unique<LocalDb>();
    audit = std::make_unique<EncryptionAuditService>(*db, [] { return std::string("portable"); });
    keys = std::make_unique<EncryptionKeyService>(*db, *audit, protector);
  }
  HostFs hostFs;
  LocalMachineProtector protector;
  std::unique_ptr<LocalDb> db;
  std::unique_ptr<EncryptionAuditService> audit;
  std::unique_ptr<EncryptionKeyService> keys;
};

HypervVmInfo benchVm(const Args& args) {
  HypervVmInfo vm;
  vm.id = "4a1b2c3d-0000-4000-a000-000000000001";
  vm.name = "bench";
  vm.state = "Off";
  HypervDiskInfo d;
  d.path = "D:\\VMs\\bench\\disk0.vhdx";
  d.sizeBytes = d.maxSizeBytes = static_cast<std::int64_t>(args.bytes);
  vm.disks.push_back(d);
  return vm;
}

BackupSet benchSet(const Args& args, const std::string& tag) {
  return BackupSet(BackupSetFields{.id = "bench-" + tag,
                                   .name = "Bench VMs",
                                   .backupType = "hyperv",
                                   .destinationId = std::string("local_pc"),
                                   .destinationPath = (args.scratch / ("dest-" + tag)).string()});
}

// Backs the disk up once (not timed); returns the manifest key.
std::string backupOnce(const Args& args, const std::string& tag, bool encrypted) {
  Host host(args, tag);
  if (encrypted) host.keys->setPassphrase("bench pass phrase");
  ScriptedProcessRunner processes;
  processes.answer(argsContain("Get-VHD"), ProcessResult::exited(1, "", "not in the benchmark"));
  HypervBackupOptions options;
  options.keys = host.keys.get();
  options.processRunner = &processes;
  options.hostFs = &host.hostFs;
  options.shadowRegistry = args.scratch / ("programdata-" + tag) / "vss-shadows.json";
  options.packWriter.writer.spoolFolder = args.scratch;
  const HypervVmInfo vm = benchVm(args);
  options.describeVm = [vm](const std::string&) { return std::optional<HypervVmInfo>(vm); };
  auto backend = std::make_shared<LocalBackend>(args.scratch / ("dest-" + tag), "Local Folder");
  HypervBackupRunner runner("bench-user", benchSet(args, tag), backend, {vm}, 7, 16, 1, options);
  const RunnerResult r = runner.run(BackupKind::full);
  if (!r.success) throw std::runtime_error("backup failed: " + r.errorMessage.value_or(""));
  return r.manifestKey;
}

// User and system seconds of this process so far, all its threads.
double cpuSeconds() {
  struct rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

fs::path restoredFile(const Args& args, const std::string& tag) {
  return args.scratch / ("restored-" + tag) / "bench" / "disk0.vhdx";
}

RunFigures restoreRun(const Args& args, const std::string& tag, const std::string& key, bool encrypted) {
  Host host(args, tag);
  if (encrypted) host.keys->unlock("bench pass phrase");
  auto backend = std::make_shared<LocalBackend>(args.scratch / ("dest-" + tag), "Local Folder");
  std::shared_ptr<AesGcmEncryptor> enc = host.keys->encryptor();
  const ManifestInfo point = loadHypervRestorePoint(*backend, key, benchSet(args, tag), enc.get());
  const fs::path target = args.scratch / ("restored-" + tag);
  fs::remove_all(target);
  HypervRestoreOptions options;
  options.keys = host.keys.get();
  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  HypervRestoreRunner runner(point, target.string(), backend, options);
  const HypervRestoreResult r = runner.restore();
  RunFigures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.note = std::to_string(cpuSeconds() - cpu0);
  f.ok = r.success;
  f.files = 1;
  f.bytes = static_cast<std::int64_t>(args.bytes);
  return f;
}

// restic with the repository and cache in the scratch folder; its output
// goes to /dev/null (and its errors too when `quiet`).
pid_t startRestic(const Args& args, const std::vector<std::string>& words, bool quiet) {
  std::fflush(stdout);  // else the child's freopen writes our buffered lines again
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("RESTIC_PASSWORD", "bench", 1);
    ::setenv("RESTIC_CACHE_DIR", (args.scratch / "restic-cache").c_str(), 1);
    if (!std::freopen("/dev/null", "w", stdout)) ::_exit(126);
    if (quiet && !std::freopen("/dev/null", "w", stderr)) ::_exit(126);
    std::vector<std::string> argv = {"restic", "-r", (args.scratch / "restic-repo").string()};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(args.restic.c_str(), raw.data());
    ::_exit(127);
  }
  return pid;
}

int runRestic(const Args& args, const std::vector<std::string>& words) {
  int status = 0;
  ::waitpid(startRestic(args, words, true), &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

RunFigures resticRestore(const Args& args) {
  const fs::path target = args.scratch / "restored-restic";
  fs::remove_all(target);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = startRestic(args, {"--quiet", "restore", "latest", "--target", target.string()}, false);
  int status = 0;
  struct rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  RunFigures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  f.files = 1;
  f.bytes = static_cast<std::int64_t>(args.bytes);
  f.peakKib = usage.ru_maxrss;
  f.note = std::to_string(static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
  fs::remove_all(target);
  return f;
}

// What the scratch folder's disk gives now: `bytes` of non-zero data written
// into one new file in 8 MiB writes and synced, in a child process.
RunFigures diskLimit(const Args& args) {
  return inChild([&] {
    const fs::path file = args.scratch / "disk-limit.bin";
    std::vector<std::uint8_t> block(8 << 20);
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      const std::uint64_t v = random();
      std::memcpy(block.data() + i, &v, 8);
    }
    RunFigures f;
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    f.ok = fd >= 0;
    for (std::uint64_t done = 0; f.ok && done < args.bytes;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), args.bytes - done));
      const ssize_t w = ::write(fd, block.data(), n);
      f.ok = w > 0;
      done += w > 0 ? static_cast<std::uint64_t>(w) : 0;
    }
    f.ok = f.ok && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.bytes = static_cast<std::int64_t>(args.bytes);
    ::unlink(file.c_str());
    return f;
  });
}

// True when both files hold the same bytes (read in 8 MiB pieces).
bool sameContent(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(8 << 20), q(8 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (std::memcmp(p.data(), q.data(), static_cast<std::size_t>(x.gcount())) != 0) return false;
  }
  return x.eof() && y.eof();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<std::string> splitKinds(const std::string& text) {
  std::vector<std::string> kinds;
  std::stringstream in(text);
  for (std::string k; std::getline(in, k, ',');) {
    if (k != "plain" && k != "encrypted") throw std::invalid_argument(k);
    kinds.push_back(k);
  }
  if (kinds.empty()) throw std::invalid_argument(text);
  return kinds;
}

// The disk, its backups and restic's repository, made once per scratch
// folder and size: "<bytes> <plain key> <encrypted key> <restic 0|1>".
struct Setup {
  std::map<std::string, std::string> keys;
  bool restic = false;
};

std::optional<Setup> readSetup(const Args& args) {
  std::ifstream in(args.scratch / "setup.txt");
  std::uint64_t bytes = 0;
  Setup s;
  std::string plain, encrypted;
  int restic = 0;
  if (!(in >> bytes >> plain >> encrypted >> restic) || bytes != args.bytes) return std::nullopt;
  s.keys = {{"plain", plain}, {"encrypted", encrypted}};
  s.restic = restic == 1;
  return s;
}

Setup makeSetup(const Args& args, const fs::path& disk) {
  fs::remove_all(args.scratch);
  fs::create_directories(disk.parent_path());
  winsim::hv::writeBaseDisk(disk, args.bytes, 11);
  Setup s;
  for (const std::string tag : {"plain", "encrypted"}) {
    const RunFigures setup = inChild([&] {
      RunFigures f;
      f.note = backupOnce(args, tag, tag == "encrypted");
      f.ok = true;
      return f;
    });
    if (!setup.ok) throw std::runtime_error("backup for the " + tag + " restore failed: " + setup.note);
    s.keys[tag] = setup.note;
  }
  if (fs::exists(args.restic)) {
    s.restic = runRestic(args, {"init"}) == 0 && runRestic(args, {"backup", disk.string()}) == 0;
    if (!s.restic) std::printf("restic could not back the disk up; restic is left out\n");
  }
  std::ofstream(args.scratch / "setup.txt") << args.bytes << " " << s.keys["plain"] << " " << s.keys["encrypted"]
                                            << " " << (s.restic ? 1 : 0) << "\n";
  return s;
}

// The processor seconds (user + system, every thread) a run's note
// carries, or -1.
double cpuOf(const RunFigures& f) {
  char* end = nullptr;
  const double cpu = std::strtod(f.note.c_str(), &end);
  return f.ok && end != f.note.c_str() ? cpu : -1;
}

// Seconds, MB/s, peak memory and processor seconds.
std::string figures(const RunFigures& f) {
  char line[200];
  std::snprintf(line, sizeof line, "%6.2f s %7.1f MB/s %6.1f MB peak", f.seconds, f.bytes / 1e6 / f.seconds,
                f.peakKib / 1024.0);
  std::string text = line;
  if (const double cpu = cpuOf(f); cpu >= 0) {
    std::snprintf(line, sizeof line, " %5.2f s cpu", cpu);
    text += line;
  }
  return f.ok ? text : text + " FAILED";
}

}  // namespace

int main(int argc, char** argv) {
  configureProcessAllocator();
  Args args;
  bench::parseBenchFlags(
      argc, argv,
      {{"--gib", [&](const std::string& v) { args.bytes = std::stoull(v) << 30; }},
       {"--mib", [&](const std::string& v) { args.bytes = std::stoull(v) << 20; }},
       {"--rounds", [&](const std::string& v) { args.rounds = std::max(1, std::stoi(v)); }},
       {"--kinds", [&](const std::string& v) { args.kinds = splitKinds(v); }},
       {"--scratch", [&](const std::string& v) { args.scratch = v; }},
       {"--restic", [&](const std::string& v) { args.restic = v; }},
       {"--keep", [&](const std::string&) { args.keep = true; }, false}});
  if (args.bytes == 0) {
    std::fprintf(stderr, "the disk needs a size above 0\n");
    return 2;
  }
  args.scratch = fs::absolute(args.scratch);
  const fs::path disk = args.scratch / "host/drives/D/VMs/bench/disk0.vhdx";
  std::optional<Setup> setup = readSetup(args);
  if (!setup || !fs::exists(disk)) setup = makeSetup(args, disk);
  // Everything the runs write stays in the scratch folder.
  for (const char* name : {"HOME", "TMPDIR"}) {
    const fs::path folder = args.scratch / (std::string("env-") + name);
    fs::create_directories(folder);
    ::setenv(name, folder.c_str(), 1);
  }
  ::setenv("CORVANE_HOST_ROOT", (args.scratch / "host").c_str(), 1);

  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("virtual disk of %.2f GiB, %u cores, load average %.1f, scratch %s, %d round(s)\n",
              args.bytes / double(1ULL << 30), std::thread::hardware_concurrency(), load[0], args.scratch.c_str(),
              args.rounds);
  std::fflush(stdout);

  bool ok = true;
  std::map<std::string, std::vector<double>> corvaneSeconds, resticSeconds, ratios, corvaneCpu, resticCpu;
  std::map<std::string, long> peakKib;
  std::vector<double> diskSeconds;
  for (int round = 1; round <= args.rounds; ++round) {
    const RunFigures limit = diskLimit(args);
    if (limit.ok) diskSeconds.push_back(limit.seconds);
    std::printf("round %d  disk limit (write + fsync of the same size)  %s\n", round, figures(limit).c_str());
    for (const std::string& tag : args.kinds) {
      RunFigures ours, theirs;
      auto runOurs = [&] {
        ours = inChild([&] { return restoreRun(args, tag, setup->keys[tag], tag == "encrypted"); });
        const bool same = ours.ok && sameContent(restoredFile(args, tag), disk);
        if (!same) {
          std::printf("corvane restore %s: %s\n", tag.c_str(), ours.ok ? "restored file DIFFERS" : ours.note.c_str());
        }
        ok = ok && same;
        fs::remove_all(args.scratch / ("restored-" + tag));
      };
      auto runTheirs = [&] {
        if (setup->restic) theirs = resticRestore(args);
      };
      if (round % 2) {
        runOurs();
        runTheirs();
      } else {
        runTheirs();
        runOurs();
      }
      if (ours.ok) corvaneSeconds[tag].push_back(ours.seconds);
      if (cpuOf(ours) >= 0) corvaneCpu[tag].push_back(cpuOf(ours));
      if (cpuOf(theirs) >= 0) resticCpu[tag].push_back(cpuOf(theirs));
      peakKib[tag] = std::max(peakKib[tag], ours.peakKib);
      std::printf("round %d  %-9s  corvane %s", round, tag.c_str(), figures(ours).c_str());
      if (theirs.ok) {
        resticSeconds[tag].push_back(theirs.seconds);
        if (ours.ok) ratios[tag].push_back(theirs.seconds / ours.seconds);
        std::printf("   restic %s   restic/corvane %.2fx", figures(theirs).c_str(), theirs.seconds / ours.seconds);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }

  const double mb = static_cast<double>(args.bytes) / 1e6;
  const double diskMedian = median(diskSeconds);
  std::printf("\nmedians of %d round(s):\n", args.rounds);
  std::printf("  disk limit  %6.2f s %7.1f MB/s (min %.2f s, max %.2f s)\n", diskMedian, mb / diskMedian,
              diskSeconds.empty() ? 0 : *std::min_element(diskSeconds.begin(), diskSeconds.end()),
              diskSeconds.empty() ? 0 : *std::max_element(diskSeconds.begin(), diskSeconds.end()));
  for (const std::string& tag : args.kinds) {
    const double ours = median(corvaneSeconds[tag]);
    std::printf("  %-9s   corvane %6.2f s %7.1f MB/s, %.2f s cpu, peak %.1f MB", tag.c_str(), ours, mb / ours,
                median(corvaneCpu[tag]), peakKib[tag] / 1024.0);
    if (!ratios[tag].empty()) {
      std::printf("; restic %6.2f s, %.2f s cpu; restic/corvane median %.2fx (min %.2fx, max %.2fx)",
                  median(resticSeconds[tag]), median(resticCpu[tag]),
                  median(ratios[tag]), *std::min_element(ratios[tag].begin(), ratios[tag].end()),
                  *std::max_element(ratios[tag].begin(), ratios[tag].end()));
    }
    std::printf("\n");
  }
  if (!args.keep) fs::remove_all(args.scratch);
  return ok ? 0 : 1;
}
