// File backup at scale, beside restic and this machine's own limits, all in
// one run: a first backup, an unchanged re-run (every byte read again), a
// restore into an empty folder, and the cleanup after a run with many kept
// restore points. Encryption is on for both tools; the destination is a
// local folder; the page cache is warm for both alike. Each step runs in a
// child process of its own, so its peak resident memory is its own, and its
// processor time (user and system, all its threads) is printed beside its
// wall time.
//
//   corvane_file_scale_bench [--tree copy|small|large] [--files N] [--mb M] [--file-kb K] [--gib G]
//                            [--kept K] [--parallelism P] [--scratch DIR] [--no-restic]
//                            [--cleanup-only | --restore-only | --rerun-only | --first-only]
//
// Trees: "copy" (default) copies N files / M MB of /usr/include, /usr/share
// and /usr/lib (45,000 / 1,740 by default); "small" generates N files of K KiB
// of distinct content (300,000 of 4 by default); "large" one file of G GiB
// (4 by default), skipped when the scratch disk cannot hold it three times
// over (tree, store, restore) with room to spare.
//
// The limits are measured here too: the walk of the tree, reading and
// hashing it on all cores, writing and syncing as many bytes into one file,
// and creating the tree's files (their bytes written, not synced) on all
// cores. A first backup cannot beat the slower of reading-and-hashing and
// writing-and-syncing; a re-run cannot beat the walk plus reading and
// hashing; a restore cannot beat creating the files.
//
// The cleanup builds K kept restore points (the newest manifest copied under
// older run times), then times the prune-and-sweep the set run does after a
// backup three ways: reading every manifest (as without the references
// cache), with the cache filling, and after one more unchanged re-run (which
// records its own manifest) with the cache warm. Retention's part of that
// last cleanup, which reads each point it keeps whole unless a whole read of
// it at the same version is known, is timed alone too (deleting nothing):
// proving every kept point again, and with the proofs this machine kept.
// restic's cleanup is `forget --keep-last K --prune` over the snapshots it has.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_runs.h"
#include "bench_flags.h"
#include "bench_tree.h"
#include "hashing/content_hasher.h"
#include "platform/process_memory.h"
#include "services/backup/real_backup_runner.h"
#include "services/catalog/manifest_refs_cache.h"
#include "services/housekeeping/retention_pruner.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/jobs/set_run_service.h"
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
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Args {
  std::string tree = "copy";
  std::int64_t files = 0;
  std::int64_t megabytes = 1740;
  std::int64_t fileKib = 4;
  std::int64_t gib = 4;
  int kept = 30;
  int parallelism = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  fs::path scratch = "/tmp/corvane-file-scale-bench";
  bool restic = true;
  bool cleanupOnly = false;  // --cleanup-only: --kept points of the existing store, a re-run and the cleanup after it
  bool restoreOnly = false;  // --restore-only: time one restore of the existing store beside the limit
  bool rerunOnly = false;    // --rerun-only: time one more run over the existing store
  bool firstOnly = false;    // --first-only: time one first backup into an empty store beside its limit
};

Args parseArgs(int argc, char** argv) {
  Args a;
  bench::parseBenchFlags(argc, argv,
                         {{"--tree", [&](const std::string& v) { a.tree = v; }},
                          {"--files", [&](const std::string& v) { a.files = std::stoll(v); }},
                          {"--mb", [&](const std::string& v) { a.megabytes = std::stoll(v); }},
                          {"--file-kb", [&](const std::string& v) { a.fileKib = std::stoll(v); }},
                          {"--gib", [&](const std::string& v) { a.gib = std::stoll(v); }},
                          {"--kept", [&](const std::string& v) { a.kept = std::stoi(v); }},
                          {"--parallelism", [&](const std::string& v) { a.parallelism = std::stoi(v); }},
                          {"--scratch", [&](const std::string& v) { a.scratch = v; }},
                          {"--no-restic", [&](const std::string&) { a.restic = false; }, false},
                          {"--cleanup-only", [&](const std::string&) { a.cleanupOnly = true; }, false},
                          {"--restore-only", [&](const std::string&) { a.restoreOnly = true; }, false},
                          {"--rerun-only", [&](const std::string&) { a.rerunOnly = true; }, false},
                          {"--first-only", [&](const std::string&) { a.firstOnly = true; }, false}});
  if (a.tree != "copy" && a.tree != "small" && a.tree != "large") {
    std::fprintf(stderr, "--tree is copy, small or large\n");
    std::exit(2);
  }
  if (a.files == 0) a.files = a.tree == "small" ? 300000 : 45000;
  return a;
}

// Distinct pseudo-random bytes, so no two generated files share a chunk.
void fillDistinct(std::vector<char>& buffer, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(buffer.data() + i, &v, 8);
  }
}

void writeWhole(const fs::path& path, const char* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path.string());
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Generates the tree asked for once; a marker keeps a complete one.
fs::path prepareTree(const Args& args) {
  if (args.tree == "copy") {
    const fs::path tree = args.scratch / "tree-copy";
    bench::copyBenchTree(args.files, args.megabytes, tree, args.scratch / "tree-copy.complete");
    return tree;
  }
  const fs::path tree = args.scratch / ("tree-" + args.tree);
  const fs::path marker = args.scratch / ("tree-" + args.tree + ".complete");
  const std::string wanted = args.tree == "small" ? std::to_string(args.files) + " " + std::to_string(args.fileKib)
                                                  : std::to_string(args.gib);
  {
    std::FILE* f = std::fopen(marker.c_str(), "r");
    char have[64] = {};
    if (f) {
      (void)!std::fgets(have, sizeof have, f);
      std::fclose(f);
      if (std::string(have) == wanted) return tree;
    }
  }
  fs::remove_all(tree);
  fs::create_directories(tree);
  std::printf("generating the %s tree in %s ...\n", args.tree.c_str(), tree.c_str());
  std::fflush(stdout);
  if (args.tree == "small") {
    std::vector<char> buffer(static_cast<std::size_t>(args.fileKib) * 1024);
    for (std::int64_t i = 0; i < args.files; ++i) {
      const fs::path folder = tree / ("d" + std::to_string(i / 1000));
      if (i % 1000 == 0) fs::create_directories(folder);
      fillDistinct(buffer, static_cast<std::uint64_t>(i) + 1);
      writeWhole(folder / ("f" + std::to_string(i) + ".bin"), buffer.data(), buffer.size());
    }
  } else {
    std::vector<char> buffer(64u << 20);
    const fs::path file = tree / "large.bin";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (std::int64_t done = 0, i = 0; done < args.gib << 30; done += static_cast<std::int64_t>(buffer.size()), ++i) {
      fillDistinct(buffer, static_cast<std::uint64_t>(i) + 7);
      if (::write(fd, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) {
        throw std::runtime_error("cannot write " + file.string());
      }
    }
    ::close(fd);
  }
  std::FILE* f = std::fopen(marker.c_str(), "w");
  std::fputs(wanted.c_str(), f);
  std::fclose(f);
  return tree;
}

struct TreeFile {
  fs::path path;
  std::int64_t size = 0;
};

std::vector<TreeFile> walk(const fs::path& tree) {
  std::vector<TreeFile> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    files.push_back({it->path(), static_cast<std::int64_t>(it->file_size(ec))});
  }
  return files;
}

// Runs `work(i)` for every i below n on `threads` threads, taking indexes in turn.
void onAllCores(std::size_t n, int threads, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) work(i);
    });
  }
  for (auto& t : pool) t.join();
}

struct Limits {
  double walk = 0, readHash = 0, writeSync = 0, create = 0;
  std::int64_t files = 0, bytes = 0;
};

double createLimit(const Args& args, const fs::path& tree, const std::vector<TreeFile>& files);

Limits measureLimits(const Args& args, const fs::path& tree, bool withCreate = true) {
  Limits l;
  auto t0 = Clock::now();
  const std::vector<TreeFile> files = walk(tree);
  l.walk = since(t0);
  l.files = static_cast<std::int64_t>(files.size());
  for (const auto& f : files) l.bytes += f.size;

  t0 = Clock::now();
  onAllCores(files.size(), args.parallelism, [&](std::size_t i) {
    thread_local std::vector<std::uint8_t> buffer(1u << 20);
    const int fd = ::open(files[i].path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    Sha256 hash;
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) hash.update(ByteSpan(buffer.data(), static_cast<std::size_t>(n)));
    (void)hash.finish();
    ::close(fd);
  });
  l.readHash = since(t0);

  const fs::path sink = args.scratch / "limit-write.bin";
  t0 = Clock::now();
  {
    std::vector<char> block(1u << 20, 'x');
    const int fd = ::open(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (std::int64_t done = 0; done < l.bytes; done += static_cast<std::int64_t>(block.size())) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(l.bytes - done, block.size()));
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) break;
    }
    ::fsync(fd);
    ::close(fd);
  }
  l.writeSync = since(t0);
  fs::remove(sink);

  if (withCreate) l.create = createLimit(args, tree, files);
  return l;
}

// Creating the tree's files (their bytes written, not synced) on all cores:
// what a restore into an empty folder cannot beat.
double createLimit(const Args& args, const fs::path& tree, const std::vector<TreeFile>& files) {
  const fs::path out = args.scratch / "limit-create";
  fs::remove_all(out);
  const auto t0 = Clock::now();
  {
    std::vector<fs::path> folders;
    for (const auto& f : files) folders.push_back(out / f.path.parent_path().lexically_relative(tree));
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    onAllCores(folders.size(), args.parallelism, [&](std::size_t i) { fs::create_directories(folders[i]); });
    const std::vector<char> zeros(16u << 20, 'r');
    onAllCores(files.size(), args.parallelism, [&](std::size_t i) {
      const fs::path target = out / files[i].path.lexically_relative(tree);
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      for (std::int64_t done = 0; done < files[i].size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(files[i].size - done, zeros.size()));
        if (::write(fd, zeros.data(), n) != static_cast<ssize_t>(n)) break;
        done += static_cast<std::int64_t>(n);
      }
      ::close(fd);
    });
  }
  const double seconds = since(t0);
  fs::remove_all(out);
  return seconds;
}

RunFigures corvaneBackup(const Args& args, const fs::path& tree, bool setUp) {
  installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>());
  BenchKeys k;
  k.open(setUp);
  RealBackupRunnerOptions options;
  options.keys = &k.keys;
  options.packWriter.writer.spoolFolder = args.scratch;
  RealBackupRunner runner(fileBenchSet(args.scratch, tree), kUser, fileBenchDestination(args.scratch), options);
  const auto t0 = Clock::now();
  RunnerResult result = runner.run({}, args.parallelism);
  return figuresOf(result, since(t0));
}

RunFigures corvaneRestore(const Args& args, const fs::path& tree, const fs::path& target) {
  installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>());
  BenchKeys k;
  k.open(false);
  RealRestoreRunner::Options options;
  options.keys = &k.keys;
  options.backendFactory = [](const DestinationConfig& d) -> std::shared_ptr<BackupBackend> {
    return std::make_shared<LocalBackend>(d.localPath().value_or(""), "Local Folder");
  };
  RealRestoreRunner runner(kUser, {fileBenchSet(args.scratch, tree)}, options);
  // As `restore run` does: the heads of every restore point, then the file
  // list of the one restored; the time counts from the listing to the last
  // file written.
  const auto t0 = Clock::now();
  std::vector<ManifestInfo> points = runner.listManifests(FileEntries::skip);
  if (points.empty()) throw std::runtime_error("no restore point listed");
  runner.readFileList(points.front());
  const std::vector<FileTreeNode> files = RealRestoreRunner::buildTree(points.front()).allFiles();
  std::vector<ManifestFile>().swap(points.front().files);
  const double listing = since(t0);
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const long listingPeakKib = usage.ru_maxrss;
  FileRestoreResult result = runner.restore(target.string(), points.front(), nullptr, files);
  RunFigures f;
  f.seconds = since(t0);
  f.ok = result.success;
  f.files = result.filesRestored;
  f.bytes = result.bytesRestored;
  char note[160];
  std::snprintf(note, sizeof note, "listing %zu restore points and reading one's files: %.2f s of it, peak %.0f MB",
                points.size(), listing, listingPeakKib / 1024.0);
  f.note = note;
  if (!result.errors.empty()) f.note += "; first error: " + result.errors[0];
  return f;
}

RunFigures corvaneCleanup(const Args& args, const fs::path& tree, bool withCache) {
  installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>());
  BenchKeys k;
  k.open(false);
  std::shared_ptr<AesGcmEncryptor> encryptor = k.keys.encryptor();
  GcOptions gc;
  gc.encryptor = encryptor.get();
  if (withCache) gc.refsCacheFolder = ManifestRefsCache::defaultFolder();
  auto backend = fileBenchDestination(args.scratch);
  const auto t0 = Clock::now();
  CleanupReport report = SetRunService::cleanUp(*backend, fileBenchSet(args.scratch, tree), kUser, gc);
  RunFigures f;
  f.seconds = since(t0);
  f.ok = report.gc && !report.gc->error && !report.gcError && !report.pruneError;
  f.note = report.gc ? report.gc->toString() : "no sweep";
  if (report.prune) {
    f.note += "; retention read " + std::to_string(report.prune->readWhole) + " point(s) whole, " +
              std::to_string(report.prune->provenBefore) + " by their proofs";
  }
  return f;
}

// Retention alone over the kept points, refusing every deletion so that the
// store stays as it is: what proving the points it keeps costs, each read
// whole, or judged by the proof of an earlier whole read (`withProofs`).
RunFigures retentionProof(const Args& args, bool withProofs) {
  installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>());
  BenchKeys k;
  k.open(false);
  std::shared_ptr<AesGcmEncryptor> encryptor = k.keys.encryptor();
  RetentionPruner::Options options;
  options.encryptor = encryptor.get();
  options.beforeDelete = [](const std::vector<std::string>&) { throw StateError("the bench deletes nothing"); };
  if (withProofs) options.refsCacheFolder = ManifestRefsCache::defaultFolder();
  auto backend = fileBenchDestination(args.scratch);
  const auto t0 = Clock::now();
  const PruneResult r = RetentionPruner::prune(*backend, args.kept, "bench-set", kUser, options);
  RunFigures f;
  f.seconds = since(t0);
  f.ok = r.readWhole + r.provenBefore > 0 && r.deleted == 0;
  f.note = std::to_string(r.readWhole) + " point(s) read whole, " + std::to_string(r.provenBefore) +
           " by their proofs";
  return f;
}

// Copies the newest manifest under older run times until `kept` exist;
// removes the oldest beyond `kept`.
// The limits, measured in a child process of their own. Every timed run is
// a child forked from this process and starts with its resident pages: the
// limits' walk of the tree and their threads' heaps, kept by the allocator
// after they were freed, would count in every run's peak (restic starts
// afresh), so this process never holds them.
Limits limitsInChild(const Args& args, const fs::path& tree, bool withCreate = true) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Limits l = measureLimits(args, tree, withCreate);
    (void)!::write(fds[1], &l, sizeof l);
    ::close(fds[1]);
    std::_Exit(0);
  }
  ::close(fds[1]);
  Limits l;
  std::size_t got = 0;
  ssize_t n;
  while (got < sizeof l && (n = ::read(fds[0], reinterpret_cast<char*>(&l) + got, sizeof l - got)) > 0) {
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != sizeof l) throw std::runtime_error("measuring the limits failed");
  return l;
}

int keepRestorePoints(const Args& args, int kept) {
  LocalBackend backend(args.scratch / "dest", "Local Folder");
  const std::string prefix = "users/" + std::string(kUser) + "/sets/bench-set/manifests/";
  std::vector<std::string> keys = backend.list(prefix);
  std::sort(keys.begin(), keys.end());
  while (static_cast<int>(keys.size()) > std::max(kept, 1)) {
    backend.remove(keys.front());
    keys.erase(keys.begin());
  }
  if (keys.empty()) return 0;
  const std::optional<Bytes> newest = backend.get(keys.back());
  const std::string oldest = keys.front().substr(prefix.size(), 13);
  std::int64_t runStart = std::stoll(oldest);
  for (int have = static_cast<int>(keys.size()); have < kept; ++have) {
    backend.put(prefix + std::to_string(--runStart) + ".json", *newest);
  }
  return static_cast<int>(backend.list(prefix).size());
}

void ratio(const char* what, const RunFigures& corvane, const RunFigures& other, const char* against) {
  if (corvane.seconds > 0) std::printf("  %-26s %.2fx %s\n", what, other.seconds / corvane.seconds, against);
}

}  // namespace

int main(int argc, char** argv) {
  configureProcessAllocator();
  const Args args = parseArgs(argc, argv);
  fs::create_directories(args.scratch);
  if (args.tree == "large") {
    struct statvfs vfs {};
    const std::uint64_t need = 3ull * (static_cast<std::uint64_t>(args.gib) << 30) + (2ull << 30);
    if (::statvfs(args.scratch.c_str(), &vfs) == 0 &&
        static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize < need && !fs::exists(args.scratch / "tree-large")) {
      std::printf("skipped: one %lld GiB file needs about %.1f GB free in %s\n", static_cast<long long>(args.gib),
                  need / 1e9, args.scratch.c_str());
      return 0;
    }
  }
  const fs::path tree = prepareTree(args);
  ::setenv("PROGRAMDATA", (args.scratch / "programdata").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (args.scratch / "appdata").c_str(), 1);
  if (args.cleanupOnly) {
    // The existing store with --kept restore points, the cache filled, then
    // the cleanup after one more unchanged run, as a set run does it.
    std::printf("%d kept restore points\n", keepRestorePoints(args, args.kept));
    print("cleanup, cache filling", inChild([&] { return corvaneCleanup(args, tree, true); }));
    const RunFigures run = inChild([&] { return corvaneBackup(args, tree, false); });
    print("corvane re-run (recorded)", run);
    print("retention, proving all", inChild([&] { return retentionProof(args, false); }));
    print("retention, proofs kept", inChild([&] { return retentionProof(args, true); }));
    const RunFigures cleanup = inChild([&] { return corvaneCleanup(args, tree, true); });
    print("cleanup after it, cache", cleanup);
    if (run.seconds > 0) {
      std::printf("  cleanup after a run: %.1f%% of that re-run's time\n", 100 * cleanup.seconds / run.seconds);
    }
    return run.ok && cleanup.ok ? 0 : 1;
  }
  if (args.rerunOnly) {
    print("corvane re-run", inChild([&] { return corvaneBackup(args, tree, false); }));
    return 0;
  }
  if (args.restoreOnly) {
    fs::remove_all(args.scratch / "out-corvane");
    const RunFigures restore = inChild([&] { return corvaneRestore(args, tree, args.scratch / "out-corvane"); });
    print("corvane restore", restore);
    fs::remove_all(args.scratch / "out-corvane");
    // The limit of this minute beside the restore (the disk's pace swings),
    // measured after it so that the restore's child inherits none of its heap.
    const double limit = createLimit(args, tree, walk(tree));
    std::printf("  limit: create the files %.2f s; restore %.2fx the limit\n", limit, restore.seconds / limit);
    return 0;
  }
  for (const char* sub : {"dest", "programdata", "appdata", "restic-repo", "out-corvane", "out-restic"}) {
    fs::remove_all(args.scratch / sub);
  }
  if (args.firstOnly) {
    // The limits of this minute (the disk's pace swings), then one first
    // backup into the emptied store.
    const Limits limits = limitsInChild(args, tree, false);
    const double limit = std::max(limits.readHash, limits.writeSync);
    const RunFigures first = inChild([&] { return corvaneBackup(args, tree, true); });
    print("corvane first backup", first);
    std::printf("  limit: read+hash %.2f s, write+sync %.2f s; first backup %.2fx the limit\n", limits.readHash,
                limits.writeSync, first.seconds / limit);
    return first.ok ? 0 : 1;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  double load[3] = {};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    (void)!std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]);
    std::fclose(f);
  }
  std::printf("tree %s, %u cores, parallelism %d, load average %.1f at the start\n", args.tree.c_str(), cores,
              args.parallelism, load[0]);

  const Limits limits = limitsInChild(args, tree);
  std::printf("limits: %lld files, %.1f MB: walk %.2f s, read+hash on %d threads %.2f s, write+sync %.2f s, "
              "create the files %.2f s\n",
              static_cast<long long>(limits.files), limits.bytes / 1e6, limits.walk, args.parallelism,
              limits.readHash, limits.writeSync, limits.create);
  const double firstLimit = std::max(limits.readHash, limits.writeSync);
  const double rerunLimit = limits.walk + limits.readHash;
  std::printf("  limit: first backup %.2f s, re-run %.2f s, restore %.2f s\n", firstLimit, rerunLimit, limits.create);

  const RunFigures first = inChild([&] { return corvaneBackup(args, tree, true); });
  print("corvane first backup", first);
  const RunFigures again = inChild([&] { return corvaneBackup(args, tree, false); });
  print("corvane unchanged re-run", again);
  const RunFigures restore = inChild([&] { return corvaneRestore(args, tree, args.scratch / "out-corvane"); });
  print("corvane restore", restore);
  fs::remove_all(args.scratch / "out-corvane");

  const int points = keepRestorePoints(args, args.kept);
  std::printf("%d kept restore points\n", points);
  const RunFigures cleanupAll = inChild([&] { return corvaneCleanup(args, tree, false); });
  print("cleanup, reading manifests", cleanupAll);
  const RunFigures cleanupFill = inChild([&] { return corvaneCleanup(args, tree, true); });
  print("cleanup, cache filling", cleanupFill);
  const RunFigures third = inChild([&] { return corvaneBackup(args, tree, false); });
  print("corvane re-run (recorded)", third);
  print("retention, proving all", inChild([&] { return retentionProof(args, false); }));
  print("retention, proofs kept", inChild([&] { return retentionProof(args, true); }));
  const RunFigures cleanupWarm = inChild([&] { return corvaneCleanup(args, tree, true); });
  print("cleanup after it, cache", cleanupWarm);
  if (third.seconds > 0) {
    std::printf("  cleanup after a run: %.1f%% of that re-run's time (reading every manifest: %.1f%%)\n",
                100 * cleanupWarm.seconds / third.seconds, 100 * cleanupAll.seconds / third.seconds);
  }
  std::printf("  against the limits: first %.2fx, re-run %.2fx, restore %.2fx\n", first.seconds / firstLimit,
              again.seconds / rerunLimit, restore.seconds / limits.create);

  if (!args.restic) {
    std::printf("restic skipped (--no-restic)\n");
  } else if (bench::haveRestic()) {
    ::setenv("RESTIC_PASSWORD", kBenchPassphrase, 1);
    const std::string repo = (args.scratch / "restic-repo").string();
    if (std::system(("restic -r '" + repo + "' init --quiet >/dev/null").c_str()) != 0) {
      std::printf("restic init failed\n");
      return 1;
    }
    const RunFigures rFirst = timeCommand({"restic", "-r", repo, "backup", "--quiet", tree.string()}, first.files, first.bytes);
    print("restic first backup", rFirst);
    const RunFigures rAgain = timeCommand({"restic", "-r", repo, "backup", "--quiet", tree.string()}, first.files, first.bytes);
    print("restic unchanged re-run", rAgain);
    const RunFigures rRestore = timeCommand(
        {"restic", "-r", repo, "restore", "latest", "--quiet", "--target", (args.scratch / "out-restic").string()},
        first.files, first.bytes);
    print("restic restore", rRestore);
    fs::remove_all(args.scratch / "out-restic");
    const RunFigures rCleanup = timeCommand(
        {"restic", "-r", repo, "forget", "--quiet", "--keep-last", std::to_string(args.kept), "--prune"}, 0, 0);
    print("restic forget --prune (2 snapshots)", rCleanup);
    std::printf("corvane against restic (restic's time / corvane's):\n");
    ratio("first backup", first, rFirst, "faster");
    ratio("unchanged re-run", again, rAgain, "faster");
    ratio("restore", restore, rRestore, "faster");
    std::printf("  peak memory: first %.0f / %.0f MB, re-run %.0f / %.0f MB, restore %.0f / %.0f MB\n",
                first.peakKib / 1024.0, rFirst.peakKib / 1024.0, again.peakKib / 1024.0, rAgain.peakKib / 1024.0,
                restore.peakKib / 1024.0, rRestore.peakKib / 1024.0);
  } else {
    std::printf("restic is not installed; scripts/install-deps.sh installs it\n");
  }
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    (void)!std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]);
    std::fclose(f);
    std::printf("load average %.1f at the end (%u cores shared with other work)\n", load[0], cores);
  }
  return first.ok && again.ok && restore.ok ? 0 : 1;
}
