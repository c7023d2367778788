// Streaming pipeline benchmark: the per-file pipeline of a large file, run in
// its worker as the image and virtual-machine runners run it, over 1 GiB of
// real files (from /usr/lib and /usr/share), every chunk new and encrypted.
// It compares compression on one thread with compression on every core, with
// zlib and with libdeflate, and prints MB/s and the peak resident memory of
// each run (which must not grow with the file). With --file it runs over that
// file instead, with compression on every core, once with every chunk new and
// once with every chunk already stored (a rerun: only reading, chunking and
// hashing are left).
//
//   corvane_streaming_bench [--mib N] [--uploads N] [--file PATH]   (defaults 1024 and 4)

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "pipeline/streaming_pipeline_worker.h"

using namespace corvane;

namespace {

// Copies real files into one file of `budget` bytes without holding them in memory.
std::uint64_t writeRealDataFile(const std::filesystem::path& out, std::uint64_t budget) {
  std::ofstream file(out, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  std::uint64_t written = 0;
  for (const char* root : {"/usr/lib", "/usr/share"}) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator() && written < budget; it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      while (in && written < budget) {
        in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(buffer.size(), budget - written)));
        file.write(buffer.data(), in.gcount());
        written += static_cast<std::uint64_t>(in.gcount());
      }
    }
  }
  return written;
}

// The peak resident set since the last reset, in MiB (Linux: VmHWM, reset
// by writing 5 to clear_refs).
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peakMemoryMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// User plus system time of the whole process so far.
double cpuSeconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void run(const char* label, const std::string& path, std::uint64_t size, StreamingEncoderOptions encoder, int uploads,
         bool known = false) {
  std::atomic<std::uint64_t> stored{0};
  StreamingWorkerRequest request;
  request.filePath = path;
  request.fileSize = static_cast<std::int64_t>(size);
  request.keyBytes = Bytes(32, 0x42);
  request.maxConcurrentUploads = uploads;
  request.chunkExists = [known](const std::string&) { return known; };
  request.upload = [&](const std::string&, Bytes body) { stored += body.size(); };
  request.encoder = encoder;
  resetPeakMemory();
  const double cpu0 = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  StreamingBackupResult r = processStreamIsolated(std::move(request));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuSeconds() - cpu0;
  std::printf("%-46s %9.1f MB/s  %6.1f%% stored  peak RSS %7.1f MiB  cpu %5.2f s (%4.1f cores)  (%lld chunks)\n",
              label, static_cast<double>(size) / 1e6 / secs,
              100.0 * static_cast<double>(stored) / static_cast<double>(size), peakMemoryMiB(), cpu, cpu / secs,
              static_cast<long long>(r.chunkCount));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = 1024;
  int uploads = 4;
  std::string file;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--uploads") == 0) uploads = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--file") == 0) file = argv[i + 1];
  }
  if (!file.empty()) {
    const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(file));
    const unsigned cores = StreamingEncoderOptions::defaultThreads();
    std::printf("Corvane streaming pipeline worker over %s (%.1f MiB), %u cores\n\n", file.c_str(),
                static_cast<double>(size) / (1024.0 * 1024.0), cores);
    run("libdeflate, every chunk new", file, size, {cores, ChunkCompressor::libdeflate}, uploads);
    run("libdeflate, every chunk already stored", file, size, {cores, ChunkCompressor::libdeflate}, uploads, true);
    return 0;
  }
  auto dir = std::filesystem::temp_directory_path() / ("corvane-streaming-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "real.bin").string();
  const std::uint64_t size = writeRealDataFile(path, mib << 20);
  const unsigned cores = StreamingEncoderOptions::defaultThreads();
  std::printf("Corvane streaming pipeline worker: %.1f MiB of real data, %u cores, %d uploads in flight, "
              "AES-256-GCM on, every chunk new (1 MB = 10^6 bytes)\n\n",
              static_cast<double>(size) / (1024.0 * 1024.0), cores, uploads);
  char label[96];
  for (ChunkCompressor compressor : {ChunkCompressor::zlib, ChunkCompressor::libdeflate}) {
    const char* name = compressor == ChunkCompressor::zlib ? "zlib level 6" : "libdeflate level 6";
    std::snprintf(label, sizeof label, "%s, compression on 1 thread", name);
    run(label, path, size, {0, compressor}, uploads);
    std::snprintf(label, sizeof label, "%s, compression on %u threads", name, cores);
    run(label, path, size, {cores, compressor}, uploads);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
