// Shared by the window benchmark's restore runs (restore_window_cases.h,
// server_restore_window_cases.h): the sizes the flags set, the GUI thread's
// loop run until a condition, the free-space check, the removal of a
// restored copy, trees of unique blocks, and the comparison of a restore
// through a page with its runner alone. Not a test: it prints figures.
#pragma once

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace bench_restore {

// The sizes and rounds of the restore-run cases (flags of window_bench).
struct RestoreRunSizes {
  std::uint64_t folderBytes = 2ULL << 30;  // --restore-mib
  std::uint64_t hypervBytes = 4ULL << 30;  // --hyperv-mib
  int rounds = 5;                          // --rounds
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs the GUI thread's loop as the window's own loop runs it, sleeping
// until an event comes (a 20-ms timer looks at `done` meanwhile), until
// `done` holds or `seconds` passed; false when the time ran out. (With a
// time limit processEvents returns at once when nothing is pending, and
// the loop would spin a core the runs under test need.)
inline bool pumpUntil(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  QTimer tick;
  tick.start(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Free space under `folder` against what a case needs (with 1 GiB to
// spare for the rest of the machine); says so and returns false when short.
inline bool roomFor(const std::filesystem::path& folder, std::uint64_t needed, const char* label) {
  std::error_code ec;
  const std::uintmax_t available = std::filesystem::space(folder, ec).available;
  const std::uint64_t wanted = needed + (1ULL << 30);
  std::printf("%s: %.1f GiB free under %s, %.1f GiB wanted\n", label, available / double(1ULL << 30),
              folder.c_str(), wanted / double(1ULL << 30));
  if (!ec && available >= wanted) return true;
  std::printf("%s: skipped for want of disk space (a smaller size: --restore-mib / --hyperv-mib)\n", label);
  return false;
}

// Removes a restored copy and lets the disk write back what the last run
// left dirty, so the next timed run does not pay for it.
inline void dropOutput(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  ::sync();
}

struct TreeTotals {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  bool operator==(const TreeTotals&) const = default;
};

inline TreeTotals totalsOf(const std::filesystem::path& root) {
  TreeTotals t;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    ++t.files;
    t.bytes += static_cast<std::int64_t>(it->file_size(ec));
  }
  return t;
}

// User and system seconds of this process so far, all its threads.
inline double processCpuSeconds() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What a run through a page measured inside it: the seconds of the
// runner's call, and the GUI thread's processor seconds from the press to
// the painted end.
struct PageRunParts {
  double runnerCall = 0;
  double guiCpu = 0;
};

// Processor seconds of the calling thread so far.
inline double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A restore through a page against its runner alone, in turns: one
// untimed warm-up run of the runner first (it brings the stored data into
// the page cache, as it is for every later run), then `rounds` pairs, the
// order alternating. `restore(viaPage, out, parts)` restores into `out`
// and gives its seconds (negative after saying what failed) and, for the
// page, what it measured inside; `check(out)` names
// what is wrong with a restored copy (empty: whole). Each copy is removed
// before the next run. Prints each run, the medians and the overhead.
inline void compareRuns(const char* label, std::uint64_t bytes, int rounds, const std::filesystem::path& root,
                        const std::function<double(bool viaPage, const std::filesystem::path& out,
                                                   PageRunParts& parts)>& restore,
                        const std::function<std::string(const std::filesystem::path& out)>& check) {
  std::vector<double> page, inside, own, gui, runner, pageCpu, runnerCpu;
  PageRunParts unused;
  const std::filesystem::path warm = root / "out-warm-up";
  dropOutput(warm);
  const double warmUp = restore(false, warm, unused);
  dropOutput(warm);
  if (warmUp < 0) return;
  std::printf("  warm-up with the runner %.2f s (not counted)\n", warmUp);
  std::fflush(stdout);
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool viaPage = (round + turn) % 2 == 0;
      const std::filesystem::path out = root / (viaPage ? "out-page" : "out-runner");
      dropOutput(out);
      PageRunParts parts;
      const double cpu0 = processCpuSeconds();
      const double seconds = restore(viaPage, out, parts);
      const double cpu = processCpuSeconds() - cpu0;
      const std::string problem = seconds < 0 ? std::string() : check(out);
      dropOutput(out);
      if (seconds < 0) continue;
      if (!problem.empty()) {
        std::printf("  round %d %s: %s\n", round + 1, viaPage ? "through the page" : "with the runner",
                    problem.c_str());
        continue;
      }
      if (viaPage) {
        page.push_back(seconds);
        inside.push_back(parts.runnerCall);
        own.push_back(seconds - parts.runnerCall);
        gui.push_back(parts.guiCpu);
        pageCpu.push_back(cpu);
        std::printf("  round %d: page   %.2f s (the runner's call in it %.2f s), %.2f s cpu (the GUI thread %.0f ms)\n",
                    round + 1, seconds, parts.runnerCall, cpu, parts.guiCpu * 1000);
      } else {
        runner.push_back(seconds);
        runnerCpu.push_back(cpu);
        std::printf("  round %d: runner %.2f s, %.2f s cpu\n", round + 1, seconds, cpu);
      }
      std::fflush(stdout);
    }
  }
  if (page.empty() || runner.empty()) return;
  const double p = median(page), r = median(runner);
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%s, %.2f GiB: through the page %.2f s (%.0f MB/s), the runner alone %.2f s (%.0f MB/s), medians of "
              "%zu and %zu: the page %+.1f %% (target at most 5); the page's own part (outside the runner's call) "
              "median %.0f ms, %.1f %% of the runner alone; the runner's call inside the page median %.2f s; "
              "processor time (all threads) median %.2f s through the page (the GUI thread's %.0f ms), %.2f s "
              "alone\n",
              label, bytes / double(1ULL << 30), p, mb / std::max(p, 1e-9), r, mb / std::max(r, 1e-9), page.size(),
              runner.size(), r > 0 ? (p / r - 1) * 100 : 0.0, median(own) * 1000, r > 0 ? median(own) / r * 100 : 0.0,
              median(inside), median(pageCpu), median(gui) * 1000, median(runnerCpu));
  std::fflush(stdout);
}

// Fast seeded bytes (splitmix64) for trees and disks of unique blocks.
struct BlockBytes {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A 64 KiB block of kind `kind % 4`: incompressible (two in four),
  // letters (about half compressible) or mostly zeros with a mark each
  // 512 bytes; every block differs from every other.
  void fill(char* out, std::size_t size, std::uint64_t kind) {
    if (kind % 4 == 3) {
      std::memset(out, 0, size);
      for (std::size_t i = 0; i + 8 <= size; i += 512) {
        const std::uint64_t v = next();
        std::memcpy(out + i, &v, 8);
      }
      return;
    }
    for (std::size_t i = 0; i < size; i += 8) {
      std::uint64_t v = next();
      if (kind % 4 == 2) v = (v & 0x0f0f0f0f0f0f0f0fULL) | 0x6060606060606060ULL;
      std::memcpy(out + i, &v, std::min<std::size_t>(8, size - i));
    }
  }
};

// A tree of `bytes` in 16 folders: per round eight 4 KiB files, four of
// 64 KiB, two of 1 MiB and one of 16 MiB (the last file cut to fit).
inline TreeTotals writeRunTree(const std::filesystem::path& root, std::uint64_t bytes) {
  static constexpr std::uint64_t kSizes[] = {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096,
                                             65536, 65536, 65536, 65536, 1 << 20, 1 << 20, 16 << 20};
  BlockBytes random{0x5eed};
  std::vector<char> block(64 * 1024);
  TreeTotals totals;
  std::uint64_t written = 0, blockNo = 0;
  for (std::uint64_t i = 0; written < bytes; ++i) {
    const std::uint64_t size = std::min<std::uint64_t>(kSizes[i % std::size(kSizes)], bytes - written);
    const std::filesystem::path folder = root / ("Folder " + std::to_string(i % 16));
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / ("file-" + std::to_string(i) + ".bin"), std::ios::binary);
    for (std::uint64_t done = 0; done < size;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
      random.fill(block.data(), n, blockNo++);
      out.write(block.data(), static_cast<std::streamsize>(n));
      done += n;
    }
    written += size;
    ++totals.files;
  }
  totals.bytes = static_cast<std::int64_t>(written);
  return totals;
}

}  // namespace bench_restore
