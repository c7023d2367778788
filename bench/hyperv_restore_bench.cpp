// Hyper-V restore benchmark: a HypervRestoreRunner restore of one VM's disk
// (hvsim's base-disk mixture of zero runs, repeated, text-like and
// incompressible 64 KiB blocks) from a local folder destination, from a
// plain and from an encrypted backup, each in a child process of its own;
// prints seconds, MB/s of disk bytes and peak resident memory, and checks
// the restored file against the source. restic (when found) restores the
// same file from its own repository in the same run beside it. Running with
// --gib 1 and --gib 2 shows whether memory stays flat in the disk's size.
//
//   corvane_hyperv_restore_bench [--gib G] [--mib M] [--scratch DIR] [--restic PATH]
//
// Defaults: 1 GiB, /tmp/corvane-hyperv-restore-bench, /usr/bin/restic.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_tree.h"
#include "hashing/content_hasher.h"
#include "hvsim/hv_disks.h"
#include "platform/process_memory.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/host/host_fs.h"
#include "services/host/scripted_process_runner.h"
#include "services/hyperv_backup/hyperv_backup_runner.h"
#include "services/hyperv_restore/hyperv_restore_point.h"
#include "services/hyperv_restore/hyperv_restore_runner.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/protect/machine_protector.h"
#include "services/storage/local_backend.h"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::bench::inChild;
using corvane::bench::print;
using corvane::bench::RunFigures;

namespace {

struct Args {
  std::uint64_t bytes = 1ULL << 30;
  fs::path scratch = "/tmp/corvane-hyperv-restore-bench";
  std::string restic = "/usr/bin/restic";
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
  const auto t0 = std::chrono::steady_clock::now();
  HypervRestoreRunner runner(point, target.string(), backend, options);
  const HypervRestoreResult r = runner.restore();
  RunFigures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.ok = r.success;
  f.files = 1;
  f.bytes = static_cast<std::int64_t>(args.bytes);
  return f;
}

RunFigures resticRestore(const Args& args) {
  RunFigures f;
  const fs::path target = args.scratch / "restored-restic";
  fs::remove_all(target);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("RESTIC_PASSWORD", "bench", 1);
    ::setenv("RESTIC_CACHE_DIR", (args.scratch / "restic-cache").c_str(), 1);
    std::freopen("/dev/null", "w", stdout);
    ::execl(args.restic.c_str(), "restic", "-r", (args.scratch / "restic-repo").c_str(), "--quiet", "restore",
            "latest", "--target", target.c_str(), nullptr);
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
  f.peakKib = usage.ru_maxrss;
  return f;
}

int runRestic(const Args& args, const std::vector<std::string>& words) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("RESTIC_PASSWORD", "bench", 1);
    ::setenv("RESTIC_CACHE_DIR", (args.scratch / "restic-cache").c_str(), 1);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    std::vector<std::string> argv = {"restic", "-r", (args.scratch / "restic-repo").string()};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(args.restic.c_str(), raw.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

std::string fileSha(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  return hashChunk(ByteSpan(reinterpret_cast<const std::uint8_t*>(all.data()), all.size()));
}

}  // namespace

int main(int argc, char** argv) {
  configureProcessAllocator();
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--gib" && i + 1 < argc) args.bytes = std::strtoull(argv[++i], nullptr, 10) << 30;
    else if (a == "--mib" && i + 1 < argc) args.bytes = std::strtoull(argv[++i], nullptr, 10) << 20;
    else if (a == "--scratch" && i + 1 < argc) args.scratch = argv[++i];
    else if (a == "--restic" && i + 1 < argc) args.restic = argv[++i];
    else {
      std::fprintf(stderr, "usage: corvane_hyperv_restore_bench [--gib G] [--mib M] [--scratch DIR] [--restic PATH]\n");
      return 2;
    }
  }
  fs::remove_all(args.scratch);
  const fs::path folder = args.scratch / "host/drives/D/VMs/bench";
  fs::create_directories(folder);
  const fs::path disk = folder / "disk0.vhdx";
  winsim::hv::writeBaseDisk(disk, args.bytes, 11);
  const std::string sourceSha = fileSha(disk);
  const bool restic = fs::exists(args.restic);
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("virtual disk of %.2f GiB, %u cores, load average %.1f\n", args.bytes / double(1ULL << 30),
              std::thread::hardware_concurrency(), load[0]);
  std::fflush(stdout);

  bool ok = true;
  for (const bool encrypted : {false, true}) {
    const std::string tag = encrypted ? "encrypted" : "plain";
    std::string key;
    {
      const RunFigures setup = inChild([&] {
        RunFigures f;
        key = backupOnce(args, tag, encrypted);
        f.ok = true;
        f.note = key;
        return f;
      });
      key = setup.note;
      if (!setup.ok) {
        std::printf("backup for the %s restore failed\n", tag.c_str());
        return 1;
      }
    }
    RunFigures f = inChild([&] { return restoreRun(args, tag, key, encrypted); });
    const fs::path restored = args.scratch / ("restored-" + tag) / "bench" / "disk0.vhdx";
    const bool same = f.ok && fs::exists(restored) && fileSha(restored) == sourceSha;
    f.note = same ? "restored file equals the source" : "restored file DIFFERS";
    print((std::string("corvane restore ") + tag).c_str(), f);
    ok = ok && same;
    fs::remove_all(args.scratch / ("restored-" + tag));
  }
  if (restic) {
    if (runRestic(args, {"init"}) != 0 || runRestic(args, {"backup", disk.string()}) != 0) {
      std::printf("restic could not back the disk up\n");
    } else {
      RunFigures rf = inChild([&] { return resticRestore(args); });
      print("restic  restore", rf);
    }
  }
  fs::remove_all(args.scratch);
  return ok ? 0 : 1;
}
