// Engine benchmark: prints, for this machine, the throughput on one core of
// each stage of the chunk store engine and of the whole pipelines, on real
// files (from /usr/lib and /usr/share) and on random data, each with the wall
// time and the processor time (user and system) its rounds took.
//
//   corvane_bench [--mib N]     N MiB of each data set (default 128)

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "bench_data.h"
#include "chunking/fastcdc_engine.h"
#include "compression/gzip_compressor.h"
#include "encryption/aes_gcm_encryptor.h"
#include "encryption/aes_gcm_portable.h"
#include "encryption/native/bcrypt_windows.h"
#include "hashing/content_hasher.h"
#include "pipeline/backup_pipeline.h"
#include "pipeline/restore_pipeline.h"
#include "pipeline/streaming_backup_pipeline.h"

using namespace corvane;
using namespace corvane::bench;

namespace {

// Times each engine stage by itself and then the whole pipelines over one in-memory buffer, once
// for real data and once for random data. Chunks cut once with the large-file set feed the
// hashing, compression and encryption timings, and the slowest noted stage becomes the yardstick
// for the streaming pipeline. SpanSource lets that pipeline read the buffer as a stream. The
// restore timing needs a filled store, so an untimed backup runs just before it and leaves the
// chunk bodies and their ordered ids in memory.
class SpanSource : public ChunkSource {
 public:
  explicit SpanSource(ByteSpan data) : data_(data) {}
  std::size_t read(std::uint8_t* out, std::size_t capacity) override {
    // Clamping to what is left makes the last read short and later ones return 0: 10 bytes read
    // with a capacity of 4 give 4, 4, 2, then 0.
    std::size_t n = std::min(capacity, data_.size() - pos_);
    if (n) std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  ByteSpan data_;
  std::size_t pos_ = 0;
};

struct StageFigures {
  // Starts far above any real throughput, so the first noted figure always replaces it.
  double slowestStage = 1e30;
  void note(double mbps) { slowestStage = std::min(slowestStage, mbps); }
};

void benchData(const char* label, const Bytes& data) {
  const Bytes key(32, 0x42);
  StageFigures stages;
  std::printf("\n-- %s data: %.1f MiB\n", label, static_cast<double>(data.size()) / (1024.0 * 1024.0));

  for (auto [name, cfg] : {std::pair{"chunking (default set)", FastCDCConfig::defaults()},
                           std::pair{"chunking (large-file set)", FastCDCConfig::largeFiles()}}) {
    FastCDCEngine eng(cfg);
    double v = measure(name, label, data.size(), [&] {
      auto chunks = eng.chunk(data);
      if (chunks.empty() && !data.empty()) std::abort();
    });
    // Only the large-file set counts towards the slowest stage, because the streaming pipeline
    // below runs with that set; the two are told apart by their maximum chunk size.
    if (cfg.chunkerMaxSize == FastCDCConfig::largeFiles().chunkerMaxSize) stages.note(v);
  }

  // Stages per chunk of the large-file set, as the streaming pipeline sees them.
  FastCDCEngine large(FastCDCConfig::largeFiles());
  auto chunks = large.chunk(data);
  stages.note(measure("chunk ids (SHA-256)", label, data.size(), [&] {
    for (auto& c : chunks) (void)sha256(c.data);
  }));
  stages.note(measure("gzip-if-smaller (zlib level 6)", label, data.size(), [&] {
    for (auto& c : chunks) (void)gzipIfSmaller(c.data);
  }));

  // Without a native layer this is null: the row says why, and encryption then adds no figure to
  // the slowest stage.
  auto native = BCryptAesGcm::tryCreate(key);
  if (native) {
    stages.note(measure("AES-256-GCM encrypt (native layer)", label, data.size(), [&] {
      for (auto& c : chunks) (void)native->encrypt(c.data);
    }));
  } else {
    std::printf("%-44s %-8s   unavailable (%s)\n", "AES-256-GCM encrypt (native layer)", label, nativeStatus().c_str());
  }
  PortableAesGcmEncryptor portable(key);
  // Printed for comparison only; its figure is not noted, so it cannot become the slowest stage.
  measure("AES-256-GCM encrypt (portable)", label, data.size(), [&] {
    for (auto& c : chunks) (void)portable.encrypt(c.data);
  });

  BackupPipeline inMemory(createAesGcmEncryptor(key));
  measure("in-memory backup pipeline (all new)", label, data.size(), [&] {
    // Answering false for every id makes each chunk count as new, and the empty store callback
    // drops the bodies, so no storage cost is timed.
    inMemory.processFile(data, [](const std::string&) { return false; }, nullptr, [](const std::string&, Bytes) {});
  });

  StreamingBackupPipeline streaming(FastCDCConfig::largeFiles(), createAesGcmEncryptor(key));
  double pipe = measure("streaming backup pipeline (all new)", label, data.size(), [&] {
    // Built anew in each round, since a source that has been read to its end would give the next
    // round no data.
    SpanSource src(data);
    streaming.processStream(src, "bench", static_cast<std::int64_t>(data.size()),
                            [](const std::string&) { return false; }, [](const std::string&, Bytes) {}, nullptr);
  });
  // With a slowest stage of 400 MB/s and a pipeline at 300 MB/s this prints 75 %.
  std::printf("%-44s %-8s %10.0f %%  of the slowest single stage\n", "streaming pipeline vs slowest stage", label,
              100.0 * pipe / stages.slowestStage);

  // Restore of the chunks just stored, through the same decode step.
  std::unordered_map<std::string, Bytes> store;
  std::vector<std::string> ids;
  {
    StreamingBackupPipeline once(FastCDCConfig::largeFiles(), createAesGcmEncryptor(key));
    SpanSource src(data);
    auto r = once.processStream(
        src, "bench", static_cast<std::int64_t>(data.size()),
        [&](const std::string& id) { return store.count(id) > 0; },
        [&](const std::string& id, Bytes body) { store.emplace(id, std::move(body)); }, nullptr);
    ids = r.chunkHashes;
  }
  RestorePipeline restore(createAesGcmEncryptor(key));
  measure("restore pipeline", label, data.size(), [&] {
    // The map's at() throws on an unknown id, so a chunk absent from the store cannot pass
    // unnoticed.
    restore.restoreFile(ids, [&](const std::string& id) { return store.at(id); });
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 128;
  for (int i = 1; i < argc; ++i) {
    // The value is consumed together with its flag; a trailing --mib with no value leaves the
    // default in place.
    if (std::string(argv[i]) == "--mib" && i + 1 < argc) mib = static_cast<std::size_t>(std::atoll(argv[++i]));
  }
  std::printf("Corvane engine benchmark: MB/s on one core (1 MB = 10^6 bytes)\n");
  auto real = realData(mib << 20);
  benchData("real", real);
  auto random = randomData(mib << 20);
  benchData("random", random);
  return 0;
}
