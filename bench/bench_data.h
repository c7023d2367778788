#pragma once
// Inputs for the benchmarks: real files from the system folders, read into
// memory (up to a byte budget), and random bytes.

#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>

#include "common/bytes.h"

namespace corvane::bench {

inline Bytes realData(std::size_t budget) {
  Bytes out;
  out.reserve(budget);
  for (const char* root : {"/usr/lib", "/usr/share"}) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      if (!in) continue;
      std::size_t want = std::min<std::size_t>(budget - out.size(), static_cast<std::size_t>(it->file_size(ec)));
      std::size_t at = out.size();
      out.resize(at + want);
      in.read(reinterpret_cast<char*>(out.data() + at), static_cast<std::streamsize>(want));
      out.resize(at + static_cast<std::size_t>(in.gcount()));
      if (out.size() >= budget) return out;
    }
  }
  return out;
}

inline Bytes randomData(std::size_t size) {
  Bytes out(size);
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    auto v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// The processor time this process has used so far (all its threads): user
// and system seconds.
inline std::pair<double, double> processorSeconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const struct timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// Runs `fn` (which processes `bytes` bytes) until at least `minSeconds` have
// passed and prints MB/s on one core, with the wall time and the processor
// time (user and system) the rounds took.
template <typename Fn>
double measure(const char* label, const char* dataLabel, std::size_t bytes, Fn&& fn, double minSeconds = 1.0) {
  using clock = std::chrono::steady_clock;
  const auto [userBefore, systemBefore] = processorSeconds();
  auto start = clock::now();
  std::size_t total = 0;
  int rounds = 0;
  do {
    fn();
    total += bytes;
    ++rounds;
  } while (std::chrono::duration<double>(clock::now() - start).count() < minSeconds);
  double secs = std::chrono::duration<double>(clock::now() - start).count();
  const auto [userAfter, systemAfter] = processorSeconds();
  double mbps = static_cast<double>(total) / 1e6 / secs;
  std::printf("%-44s %-8s %10.1f MB/s  (%d rounds, %.2f s wall, user %.2f s, sys %.2f s)\n", label, dataLabel, mbps,
              rounds, secs, userAfter - userBefore, systemAfter - systemBefore);
  std::fflush(stdout);
  return mbps;
}

}  // namespace corvane::bench
