// Local pack benchmark: how much room a backup to a local folder takes on
// its way. One large file (a disk image's worth of incompressible bytes) is
// backed up to a folder destination, once without an upload limit and once
// with one, while a sampler walks the destination and the spool folder every
// few milliseconds. It prints, per run, the final pack's size, the peak of
// the temporary files (a pack or manifest staged under a temporary name, a
// spool) and the peak of everything on disk beyond what the run leaves. A
// pack built on the destination's own file system is moved into place, so
// neither run should hold more than one pack's size beyond the final store.
//
//   corvane_local_pack_bench [--mib N] [--limit-mbps L] [--scratch DIR]
//
// Defaults: 64 MiB (the full figure: --mib 4096), a limit that paces the
// limited run's store over about two seconds, a fresh scratch folder under
// the system's temporary folder.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_flags.h"
#include "bench_runs.h"
#include "bench_scratch.h"
#include "services/backup/real_backup_runner.h"
#include "services/database/database_factory.h"
#include "services/storage/local_backend.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::bench;

namespace {

struct Args {
  std::int64_t mib = 64;
  std::optional<std::int64_t> limitMbps;  // none: about two seconds for the store
  std::optional<fs::path> scratch;
};

Args parseArgs(int argc, char** argv) {
  Args a;
  parseBenchFlags(argc, argv,
                  {{"--mib", [&](const std::string& v) { a.mib = std::max<std::int64_t>(1, std::stoll(v)); }},
                   {"--limit-mbps", [&](const std::string& v) { a.limitMbps = std::max<std::int64_t>(1, std::stoll(v)); }},
                   {"--scratch", [&](const std::string& v) { a.scratch = fs::path(v); }}});
  return a;
}

// Incompressible bytes (xorshift), written a MiB at a time.
void writeImage(const fs::path& file, std::int64_t mib) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::int64_t i = 0; i < mib; ++i) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

bool isTemporary(const std::string& name) {
  return name.find(".tmp-") != std::string::npos || name.ends_with(".spool");
}

struct Sizes {
  std::int64_t temporaries = 0;
  std::int64_t total = 0;
};

Sizes sizesBelow(const std::vector<fs::path>& folders) {
  Sizes s;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      s.total += st.st_size;
      if (isTemporary(it->path().filename().string())) s.temporaries += st.st_size;
    }
  }
  return s;
}

struct Figures {
  bool ok = false;
  std::string note;
  double seconds = 0;
  std::int64_t pack = 0;         // the stored pack's size
  std::int64_t finalTotal = 0;   // everything the run left
  Sizes peak;                    // the largest of each seen while it ran
};

Figures backupOnce(const fs::path& root, const fs::path& image, std::int64_t limitBytesPerSecond) {
  const fs::path dest = root / "dest", spool = root / "spool";
  fs::remove_all(dest);
  fs::remove_all(spool);
  fs::create_directories(dest);
  fs::create_directories(spool);

  BenchKeys keys;  // not set up: the run stores plain chunks
  auto backend = std::make_shared<LocalBackend>(dest, "Local Folder");
  if (limitBytesPerSecond > 0) backend->setUploadLimiter(std::make_shared<RateLimiter>(limitBytesPerSecond));
  RealBackupRunnerOptions options;
  options.keys = &keys.keys;
  options.packWriter.writer.spoolFolder = spool;
  options.refsCacheFolder = root / "refs";
  RealBackupRunner runner(BackupSet(BackupSetFields{.id = "bench-set",
                                                    .name = "Disk",
                                                    .includePaths = {image.parent_path().string()},
                                                    .destinationId = std::string("local_pc"),
                                                    .destinationPath = dest.string()}),
                          "bench-user", backend, options);

  Figures f;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      const Sizes now = sizesBelow({dest, spool});
      f.peak.temporaries = std::max(f.peak.temporaries, now.temporaries);
      f.peak.total = std::max(f.peak.total, now.total);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  try {
    const RunnerResult result = runner.run({}, 2);
    f.ok = result.success;
    f.note = result.errorMessage.value_or("");
  } catch (const std::exception& e) {
    f.note = e.what();
  }
  f.seconds = msSince(t0) / 1000.0;
  done = true;
  sampler.join();
  f.finalTotal = sizesBelow({dest, spool}).total;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".pack") f.pack += static_cast<std::int64_t>(fs::file_size(it->path(), ec));
  }
  return f;
}

double mib(std::int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

void print(const char* label, const Figures& f) {
  const std::int64_t beyond = std::max<std::int64_t>(0, f.peak.total - f.finalTotal);
  std::printf("%-10s %s in %.1f s: pack %.1f MiB, peak temporaries %.1f MiB, peak beyond the final store %.1f MiB"
              " (%s one pack)%s%s\n",
              label, f.ok ? "stored" : "FAILED", f.seconds, mib(f.pack), mib(f.peak.temporaries), mib(beyond),
              beyond <= f.pack ? "within" : "MORE THAN", f.note.empty() ? "" : ": ", f.note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parseArgs(argc, argv);
  BenchScratch scratch("corvane-local-pack-bench-");
  const fs::path root = args.scratch ? *args.scratch : scratch.path();
  installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>());

  const fs::path image = root / "source" / "disk.img";
  writeImage(image, args.mib);
  const std::int64_t size = args.mib * 1048576;
  // A limit that paces the store over about two seconds, unless one is given.
  const std::int64_t limit = args.limitMbps ? *args.limitMbps * 125000 : std::max<std::int64_t>(1, size / 2);

  std::printf("image %.0f MiB, limited run at %.1f Mbit/s\n", mib(size), static_cast<double>(limit) / 125000.0);
  const Figures unlimited = backupOnce(root, image, 0);
  print("unlimited", unlimited);
  const Figures limited = backupOnce(root, image, limit);
  print("limited", limited);
  return unlimited.ok && limited.ok ? 0 : 1;
}
