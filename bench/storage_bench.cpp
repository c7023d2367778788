// Destination benchmark: uploads and downloads 64 MiB objects to each local
// peer on loopback (a folder, the S3 server, Azurite) and prints MB/s.
// Needs the npm peers installed by scripts/install-deps.sh.
//
//   corvane_storage_bench [--mib N] [--rounds R]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_data.h"
#include "net/byte_source.h"
#include "services/storage/azure_blob_backend.h"
#include "services/storage/local_backend.h"
#include "services/storage/peers_test_fixture.h"
#include "services/storage/s3_compatible_backend.h"

using namespace corvane;
using namespace corvane::testpeers;

namespace {

class BytesSource : public ByteSource {
 public:
  explicit BytesSource(const Bytes& data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  std::size_t read(std::uint8_t* out, std::size_t capacity) override {
    std::size_t n = std::min(capacity, data_.size() - pos_);
    if (n) std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  const Bytes& data_;
  std::size_t pos_ = 0;
};

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void run(const char* label, BackupBackend& backend, const Bytes& data, int rounds) {
  double putSecs = 0, streamSecs = 0, getSecs = 0;
  for (int r = 0; r < rounds; ++r) {
    const std::string key = "bench/object-" + std::to_string(r) + ".bin";
    auto t = std::chrono::steady_clock::now();
    if (!backend.put(key, data)) throw std::runtime_error(std::string(label) + ": put failed");
    putSecs += seconds(t);
    BytesSource source(data);
    t = std::chrono::steady_clock::now();
    if (!backend.putStream(key + ".stream", source)) throw std::runtime_error(std::string(label) + ": putStream failed");
    streamSecs += seconds(t);
    t = std::chrono::steady_clock::now();
    auto back = backend.get(key);
    getSecs += seconds(t);
    if (!back || back->size() != data.size()) throw std::runtime_error(std::string(label) + ": get returned other bytes");
    backend.remove(key);
    backend.remove(key + ".stream");
  }
  const double mb = static_cast<double>(data.size()) * rounds / 1e6;
  std::printf("%-12s put %8.1f MB/s   putStream %8.1f MB/s   get %8.1f MB/s\n", label, mb / putSecs, mb / streamSecs,
              mb / getSecs);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 64;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mib") mib = static_cast<std::size_t>(std::atoll(argv[++i]));
    else if (a == "--rounds") rounds = std::atoi(argv[++i]);
  }
  const Bytes data = bench::randomData(mib << 20);
  std::printf("Corvane destination benchmark: %zu MiB objects, %d rounds, peers on 127.0.0.1\n", mib, rounds);
  try {
    auto scratch = scratchFolder("bench-local");
    LocalBackend local(scratch / "root", "Local PC");
    run("folder", local, data, rounds);
    std::filesystem::remove_all(scratch);

    S3CompatibleBackend s3(s3Settings(), std::nullopt);
    run("S3 server", s3, data, rounds);

    const std::string container = uniqueName("bench");
    if (createAzureContainer(container) != 201) throw std::runtime_error("Azurite: container not created");
    AzureBlobBackend azure(azureSettings(container, std::nullopt));
    run("Azurite", azure, data, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "storage bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
