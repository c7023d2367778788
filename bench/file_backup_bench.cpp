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

#include "services/backup/real_backup_runner.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/protect/machine_protector.h"
#include "services/storage/local_backend.h"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

constexpr const char* kPassphrase = "bench pass phrase";

struct Args {
  std::int64_t files = 75000;
  std::int64_t megabytes = 1500;
  fs::path scratch = "/tmp/corvane-file-backup-bench";
  int parallelism = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bool restic = true;
};

struct RunFigures {
  bool ok = false;
  double seconds = 0;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::int64_t uploaded = 0;
  long peakKib = 0;
  std::string note;
};

Args parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--no-restic") {
      a.restic = false;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", k.c_str());
      std::exit(2);
    }
    const std::string v = argv[i + 1];
    if (k == "--files") a.files = std::stoll(v);
    else if (k == "--mb") a.megabytes = std::stoll(v);
    else if (k == "--scratch") a.scratch = v;
    else if (k == "--parallelism") a.parallelism = std::stoi(v);
    else {
      std::fprintf(stderr, "unknown argument %s\n", k.c_str());
      std::exit(2);
    }
  }
  return a;
}

// Copies regular files (no links) from the system folders until the file
// count is reached, skipping files that would pass the byte budget.
void copyTree(const Args& args, const fs::path& tree) {
  const fs::path marker = tree / ".bench-complete";
  const std::string wanted = std::to_string(args.files) + " " + std::to_string(args.megabytes);
  {
    std::ifstream in(marker);
    std::string have;
    std::getline(in, have);
    if (have == wanted) return;
  }
  fs::remove_all(tree);
  fs::create_directories(tree);
  const std::int64_t budget = args.megabytes * 1000 * 1000;
  std::int64_t files = 0, bytes = 0;
  std::printf("copying a tree of %lld files / %lld MB into %s ...\n", static_cast<long long>(args.files),
              static_cast<long long>(args.megabytes), tree.c_str());
  for (const char* source : {"/usr/include", "/usr/share", "/usr/lib"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(source, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator() && files < args.files; it.increment(ec)) {
      if (ec) break;
      if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
      const auto size = static_cast<std::int64_t>(it->file_size(ec));
      if (ec || bytes + size > budget) continue;
      const fs::path target = tree / fs::path(it->path()).relative_path();
      fs::create_directories(target.parent_path(), ec);
      if (!fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec)) continue;
      ++files;
      bytes += size;
    }
  }
  std::ofstream(marker) << wanted << "\n";
  std::printf("tree: %lld files, %.1f MB\n", static_cast<long long>(files), bytes / 1e6);
}

// Runs `body` in a child process; its figures come back through a pipe and
// its peak memory from wait4.
RunFigures inChild(const std::function<RunFigures()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    RunFigures f;
    try {
      f = body();
    } catch (const std::exception& e) {
      f.ok = false;
      f.note = e.what();
    }
    char line[512];
    std::snprintf(line, sizeof line, "%d %.6f %lld %lld %lld %s", f.ok ? 1 : 0, f.seconds,
                  static_cast<long long>(f.files), static_cast<long long>(f.bytes),
                  static_cast<long long>(f.uploaded), f.note.substr(0, 300).c_str());
    (void)!::write(fds[1], line, std::strlen(line));
    ::close(fds[1]);
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  RunFigures f;
  int ok = 0;
  long long files = 0, bytes = 0, uploaded = 0;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%d %lf %lld %lld %lld %n", &ok, &f.seconds, &files, &bytes, &uploaded, &consumed) >= 5) {
    f.ok = ok == 1;
    f.files = files;
    f.bytes = bytes;
    f.uploaded = uploaded;
    f.note = text.substr(static_cast<std::size_t>(consumed));
  } else {
    f.note = "child failed (status " + std::to_string(status) + ")";
  }
  f.peakKib = usage.ru_maxrss;
  return f;
}

RunFigures corvaneBackup(const Args& args, const fs::path& tree, bool setUp) {
  installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>());
  LocalDb db;
  EncryptionAuditService audit(db, [] { return std::string(); });
  LocalMachineProtector protector;
  EncryptionKeyService::Options options;
  // Light Argon2id costs: the bench measures the backup, not the unlock.
  options.setupParams = [](Bytes salt) {
    KdfParams p = KdfParams::owasp2024Default(std::move(salt));
    p.memoryKib = 8;
    p.iterations = 1;
    return p;
  };
  EncryptionKeyService keys(db, audit, protector, options);
  if (setUp) keys.setPassphrase(kPassphrase);
  else keys.unlock(kPassphrase);

  BackupSet set(BackupSetFields{.id = "bench-set",
                                .name = "Bench",
                                .includePaths = {tree.string()},
                                .destinationId = std::string("local_pc"),
                                .destinationPath = (args.scratch / "dest").string()});
  auto backend = std::make_shared<LocalBackend>(args.scratch / "dest", "Local Folder");
  RealBackupRunnerOptions runnerOptions;
  runnerOptions.keys = &keys;
  runnerOptions.packWriter.writer.spoolFolder = args.scratch;
  RealBackupRunner runner(set, "bench-user", backend, runnerOptions);
  const auto t0 = std::chrono::steady_clock::now();
  RunnerResult result = runner.run({}, args.parallelism);
  RunFigures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.ok = result.success;
  f.files = static_cast<std::int64_t>(result.files.size());
  f.bytes = result.totalBytes();
  f.uploaded = result.bytesUploaded;
  f.note = result.errorMessage.value_or("");
  return f;
}

RunFigures resticBackup(const Args& args, const fs::path& tree, std::int64_t files, std::int64_t bytes) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string repo = (args.scratch / "restic-repo").string();
    ::execlp("restic", "restic", "-r", repo.c_str(), "backup", "--quiet", tree.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  RunFigures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  f.files = files;
  f.bytes = bytes;
  f.peakKib = usage.ru_maxrss;
  return f;
}

void print(const char* label, const RunFigures& f) {
  std::printf("%-28s %8.2f s %9.1f MB/s %9.0f files/s %8.1f MB peak  %s%s\n", label, f.seconds,
              f.bytes / 1e6 / f.seconds, f.files / f.seconds, f.peakKib / 1024.0, f.ok ? "ok" : "FAILED ",
              f.note.empty() ? "" : (" (" + f.note + ")").c_str());
}

bool haveRestic() { return std::system("restic version >/dev/null 2>&1") == 0; }

}  // namespace

int main(int argc, char** argv) {
  const Args args = parseArgs(argc, argv);
  fs::create_directories(args.scratch);
  const fs::path tree = args.scratch / "tree";
  copyTree(args, tree);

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
    ::setenv("RESTIC_PASSWORD", kPassphrase, 1);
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
