// File restore benchmark: backs up a real tree (copied once from
// /usr/include, /usr/share and /usr/lib into a scratch folder, as the file
// backup benchmark does) to a local folder destination with encryption on,
// restores every file of that restore point into an empty folder, and prints
// MB/s, files/s and peak memory. When restic is installed it backs the same
// tree up into a scratch repository and restores it with `restic restore` in
// the same run, for comparison. The same restore point is also restored into
// one zip archive (its MB/s count the files' bytes, not the archive's). Each
// backup and restore runs in a child
// process of its own, so its peak resident memory (wait4's ru_maxrss) is its
// own. The page cache is warm for both tools alike. Both restored trees are
// checked against the source (file count and bytes; with --verify 1, every
// file byte for byte).
//
//   corvane_file_restore_bench [--files N] [--mb M] [--scratch DIR] [--zip 0|1] [--verify 0|1]
//
// Defaults: 75,000 files, 1,500 MB, /tmp/corvane-file-restore-bench, the zip
// restore on, no byte-for-byte check. A quick run: --files 5000 --mb 100. The
// copied tree is kept and reused while the sizes asked for stay the same.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "services/restore/real_restore_runner.h"
#include "services/storage/local_backend.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::bench;

namespace {

constexpr const char* kUser = "bench-user";

struct Args {
  std::int64_t files = 75000;
  std::int64_t megabytes = 1500;
  fs::path scratch = "/tmp/corvane-file-restore-bench";
  bool zip = true;
  bool verify = false;
};

Args parseArgs(int argc, char** argv) {
  Args a;
  bench::parseBenchFlags(argc, argv,
                         {{"--files", [&](const std::string& v) { a.files = std::stoll(v); }},
                          {"--mb", [&](const std::string& v) { a.megabytes = std::stoll(v); }},
                          {"--scratch", [&](const std::string& v) { a.scratch = v; }},
                          {"--zip", [&](const std::string& v) { a.zip = v != "0"; }},
                          {"--verify", [&](const std::string& v) { a.verify = v != "0"; }}});
  return a;
}

RunFigures corvaneBackup(const Args& args, const fs::path& tree) {
  installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>());
  BenchKeys k;
  k.open(true);
  RealBackupRunnerOptions options;
  options.keys = &k.keys;
  options.packWriter.writer.spoolFolder = args.scratch;
  RealBackupRunner runner(fileBenchSet(args.scratch, tree), kUser, fileBenchDestination(args.scratch), options);
  const auto t0 = std::chrono::steady_clock::now();
  RunnerResult result = runner.run({}, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  return figuresOf(result, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

// The process's peak resident memory so far (VmHWM), in KiB.
long peakKibSoFar() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Lists the restore points, reads the chosen one's file list and restores
// every file of it into a folder or a zip archive, all timed.
RunFigures corvaneRestore(const Args& args, const fs::path& tree, const fs::path& target, bool toZip) {
  installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>());
  BenchKeys k;
  k.open(false);
  RealRestoreRunner::Options options;
  options.keys = &k.keys;
  options.backendFactory = [](const DestinationConfig& d) -> std::shared_ptr<BackupBackend> {
    return std::make_shared<LocalBackend>(d.localPath().value_or(""), "Local Folder");
  };
  RealRestoreRunner runner(kUser, {fileBenchSet(args.scratch, tree)}, options);
  // As `restore run` does: the heads of the restore points, then the file
  // list of the one restored. The time counts from the listing.
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<ManifestInfo> points = runner.listManifests(FileEntries::skip);
  if (points.empty()) throw std::runtime_error("no restore point listed");
  runner.readFileList(points.front());
  const std::vector<FileTreeNode> files = RealRestoreRunner::buildTree(points.front()).allFiles();
  std::vector<ManifestFile>().swap(points.front().files);
  const double listing = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long listingKib = peakKibSoFar();

  FileRestoreResult result = toZip ? runner.restoreToZip(std::nullopt, points.front(), nullptr, files, target.string())
                                   : runner.restore(target.string(), points.front(), nullptr, files);
  RunFigures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.ok = result.success;
  f.files = result.filesRestored;
  f.bytes = result.bytesRestored;
  char listed[96];
  std::snprintf(listed, sizeof listed, "listing and reading the file list: %.2f s of it", listing);
  f.note = std::string(listed) + "; peak before the restore, after listing: " + std::to_string(listingKib / 1024) + " MB";
  if (!result.errors.empty()) f.note += "; " + std::to_string(result.errors.size()) + " errors, first: " + result.errors[0];
  return f;
}

struct TreeTotals {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

TreeTotals totalsOf(const fs::path& root) {
  TreeTotals t;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    ++t.files;
    t.bytes += static_cast<std::int64_t>(it->file_size(ec));
  }
  return t;
}

bool sameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 16), by(1 << 16);
  for (;;) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() ||
        std::memcmp(bx.data(), by.data(), static_cast<std::size_t>(x.gcount())) != 0) {
      return false;
    }
    if (!x || !y) return !x && !y;  // both ended at the same byte
  }
}

// Compares a restored copy of the tree with the source: totals, and every
// file's bytes when asked. Returns a problem, or an empty text.
std::string checkRestored(const fs::path& tree, const fs::path& restoredTree, bool everyByte) {
  if (!fs::is_directory(restoredTree)) return "restored tree missing at " + restoredTree.string();
  const TreeTotals want = totalsOf(tree);
  const TreeTotals got = totalsOf(restoredTree);
  if (want.files != got.files || want.bytes != got.bytes) {
    return "restored " + std::to_string(got.files) + " files / " + std::to_string(got.bytes) + " bytes, expected " +
           std::to_string(want.files) + " / " + std::to_string(want.bytes);
  }
  if (!everyByte) return "";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    const fs::path copy = restoredTree / it->path().lexically_relative(tree);
    if (!sameBytes(it->path(), copy)) return "differs: " + copy.string();
  }
  return "";
}


}  // namespace

int main(int argc, char** argv) {
  // As the product's process entry does (about 50 MB less peak for a
  // backup, 20 MB for a restore, at the same speed).
  configureProcessAllocator();
  const Args args = parseArgs(argc, argv);
  fs::create_directories(args.scratch);
  const fs::path tree = args.scratch / "tree";
  bench::copyBenchTree(args.files, args.megabytes, tree, args.scratch / "tree.complete");

  // Everything the key service and the run log write stays in the scratch folder.
  ::setenv("PROGRAMDATA", (args.scratch / "programdata").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (args.scratch / "appdata").c_str(), 1);
  for (const char* sub : {"dest", "programdata", "appdata", "restic-repo", "out-corvane", "out-restic", "out-zip"}) {
    fs::remove_all(args.scratch / sub);
  }
  bool ok = true;

  const RunFigures backup = inChild([&] { return corvaneBackup(args, tree); });
  print("corvane backup (setup)", backup);
  if (!backup.ok) return 1;

  const fs::path corvaneOut = args.scratch / "out-corvane";
  RunFigures restore = inChild([&] { return corvaneRestore(args, tree, corvaneOut, false); });
  if (restore.ok) {
    // Restored paths are the manifest's relative paths: the root's own name first.
    const std::string problem = checkRestored(tree, corvaneOut / tree.filename(), args.verify);
    if (!problem.empty()) {
      restore.ok = false;
      restore.note = problem;
    }
  }
  print("corvane restore", restore);
  ok = ok && restore.ok;

  if (args.zip) {
    const fs::path zipPath = args.scratch / "out-zip" / "restore.zip";
    const RunFigures zip = inChild([&] { return corvaneRestore(args, tree, zipPath, true); });
    print("corvane restore to zip", zip);
    std::error_code ec;
    std::printf("  zip of %.1f MB\n", static_cast<double>(fs::file_size(zipPath, ec)) / 1e6);
    ok = ok && zip.ok;
  }

  if (haveRestic()) {
    ::setenv("RESTIC_PASSWORD", kBenchPassphrase, 1);
    const std::string repo = (args.scratch / "restic-repo").string();
    const std::string init = "restic -r '" + repo + "' init --quiet >/dev/null";
    if (std::system(init.c_str()) != 0) {
      std::printf("restic init failed\n");
      return 1;
    }
    RunFigures resticBackup = timeCommand({"restic", "-r", repo, "backup", "--quiet", tree.string()});
    resticBackup.files = restore.files;
    resticBackup.bytes = restore.bytes;
    print("restic backup (setup)", resticBackup);
    const fs::path resticOut = args.scratch / "out-restic";
    RunFigures resticRestore =
        timeCommand({"restic", "-r", repo, "restore", "latest", "--quiet", "--target", resticOut.string()});
    resticRestore.files = restore.files;
    resticRestore.bytes = restore.bytes;
    if (resticRestore.ok) {
      // restic restores the absolute path below the target.
      const std::string problem = checkRestored(tree, resticOut / tree.relative_path(), args.verify);
      if (!problem.empty()) {
        resticRestore.ok = false;
        resticRestore.note = problem;
      }
    }
    print("restic restore", resticRestore);
    if (restore.ok && resticRestore.ok) {
      std::printf("  corvane restore at %.2fx restic's throughput\n", resticRestore.seconds / restore.seconds);
    }
  } else {
    std::printf("restic is not installed; scripts/install-deps.sh installs it\n");
  }
  return ok ? 0 : 1;
}
