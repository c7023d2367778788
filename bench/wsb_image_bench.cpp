// Bare-metal image benchmark: a BmrBackupRunner run over the wbadmin
// stand-in (in-process, through a scripted process runner) whose image of
// C: is a synthetic volume image of the asked size (a quarter zero regions,
// a quarter text, half incompressible), to a local folder destination.
// Prints the streaming rate (image bytes over the time from the first file
// to the manifest), the whole run's time, the stored bytes and the peak
// resident memory of each run, which runs in a child process of its own.
// The second run images the volume again after about 1% of its 64 KiB
// regions changed: its stored bytes are what an almost unchanged image costs.
//
//   corvane_wsb_image_bench [--gib G] [--mib M] [--scratch DIR] [--encrypt]
//
// Defaults: 4 GiB, /tmp/corvane-wsb-image-bench, plaintext. A quick run: --mib 256.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench_tree.h"
#include "platform/process_memory.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/host/scripted_process_runner.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/protect/machine_protector.h"
#include "services/storage/local_backend.h"
#include "services/wsb/bmr_backup_runner.h"
#include "wbadmin_sim.h"
#include "winhost/host_fs.h"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::bench::inChild;
using corvane::bench::print;
using corvane::bench::RunFigures;

namespace {

struct Args {
  std::uint64_t bytes = 4ULL << 30;
  fs::path scratch = "/tmp/corvane-wsb-image-bench";
  bool encrypt = false;
};

RunFigures imageRun(const Args& args, unsigned changePermille) {
  const fs::path host = args.scratch / "host";
  ::setenv("PROGRAMDATA", (args.scratch / "programdata").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (args.scratch / "appdata").c_str(), 1);
  ::setenv("COMPUTERNAME", "BENCH-SRV", 1);
  ::setenv("SystemDrive", "C:", 1);
  installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>());
  LocalDb db;
  EncryptionAuditService audit(db, [] { return std::string("portable"); });
  LocalMachineProtector protector;
  EncryptionKeyService keys(db, audit, protector);
  if (args.encrypt) {
    if (keys.isConfigured()) keys.unlock("bench pass phrase");
    else keys.setPassphrase("bench pass phrase");
  }

  HostFs hostFs(host);
  wsbsim::WbadminHost wb;
  wb.stateDir = host / "wsb";
  wb.computerName = "BENCH-SRV";
  wb.now = std::chrono::system_clock::now();
  wb.volumes = {{"C", host / "drives/C", true, true}, {"D", host / "drives/D", false, false}};
  wb.mapPath = [&hostFs](const std::string& w) { return hostFs.map(w); };
  wb.knobs.syntheticImageBytes = args.bytes;
  wb.knobs.syntheticSeed = 7;
  wb.knobs.syntheticChangeSeed = changePermille ? 1 : 0;
  wb.knobs.syntheticChangePermille = changePermille;

  ScriptedProcessRunner processes;
  processes.answerWith(toolCall("wbadmin.exe"), [&wb](const ProcessRequest& r) {
    const wsbsim::ToolAnswer a = wsbsim::runWbadmin(r.args, wb);
    return ProcessResult::exited(a.exitCode, a.out, a.err);
  });
  processes.answer(argsContain("IsInRole"), ProcessResult::exited(0, "True\r\n"));
  const std::string volumes = R"([{"DriveLetter":"C","Size":500000000000,"SizeRemaining":499000000000,"DriveType":3},)"
                              R"({"DriveLetter":"D","Size":500000000000,"SizeRemaining":490000000000,"DriveType":3}])";
  processes.answer(argsContain("Get-Volume"), ProcessResult::exited(0, volumes));

  ImageBackupOptions options;
  options.keys = &keys;
  options.processRunner = &processes;
  options.hostFs = &hostFs;
  options.packWriter.writer.spoolFolder = args.scratch;
  const BackupSet set(BackupSetFields{.id = "bench-image",
                                      .name = "Bench image",
                                      .backupType = "bmr",
                                      .typeMetadata = Json{{"volumes", {"C:"}}, {"critical_volumes", {"C:"}}},
                                      .destinationId = std::string("local_pc"),
                                      .destinationPath = (args.scratch / "dest").string()});
  auto backend = std::make_shared<LocalBackend>(args.scratch / "dest", "Local Folder");
  std::chrono::steady_clock::time_point streamStart{}, streamEnd{};
  const auto t0 = std::chrono::steady_clock::now();
  BmrBackupRunner runner("bench-user", set, backend, 16, options);
  const RunnerResult r = runner.run(CancellationToken(), [&](const BmrBackupProgress& p) {
    if (p.phase == "uploading" && streamStart == std::chrono::steady_clock::time_point{}) {
      streamStart = std::chrono::steady_clock::now();
    }
    if (p.phase == "complete") streamEnd = std::chrono::steady_clock::now();
  });
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  RunFigures f;
  f.ok = r.success;
  f.seconds = std::chrono::duration<double>(streamEnd - streamStart).count();
  f.files = r.filesProcessed;
  f.bytes = static_cast<std::int64_t>(args.bytes);
  f.uploaded = r.bytesUploaded;
  char note[160];
  std::snprintf(note, sizeof note, "whole run %.2f s, stored %.1f MB", total, r.bytesUploaded / 1e6);
  f.note = note;
  return f;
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
    else if (a == "--encrypt") args.encrypt = true;
    else {
      std::fprintf(stderr, "usage: corvane_wsb_image_bench [--gib G] [--mib M] [--scratch DIR] [--encrypt]\n");
      return 2;
    }
  }
  fs::remove_all(args.scratch);
  fs::create_directories(args.scratch / "host/drives/C");
  fs::create_directories(args.scratch / "host/drives/D");
  fs::create_directories(args.scratch / "host/drives/C/Windows/System32");
  std::ofstream(args.scratch / "host/drives/C/Windows/System32/wbadmin.exe") << "stand-in";
  std::printf("image of %.2f GiB, %s, %u cores\n", args.bytes / double(1ULL << 30),
              args.encrypt ? "encrypted" : "plaintext", std::thread::hardware_concurrency());
  const RunFigures first = inChild([&] { return imageRun(args, 0); });
  print("first image (streaming)", first);
  const RunFigures second = inChild([&] { return imageRun(args, 10); });
  print("after a 1% change", second);
  std::printf("new bytes stored by the second image: %.1f MB (%.2f%% of the image)\n", second.uploaded / 1e6,
              100.0 * static_cast<double>(second.uploaded) / static_cast<double>(args.bytes));
  fs::remove_all(args.scratch);
  return first.ok && second.ok ? 0 : 1;
}
