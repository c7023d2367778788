// Destination benchmark: uploads and downloads 64 MiB objects to each local
// peer on loopback (a folder, the S3 server, Azurite) and prints MB/s.
// Then, on each, what a backup without a data key reads of a set's earlier
// restore points before it stores anything in clear (its look for an
// encrypted past over K manifests of M MiB each), timed and counted in bytes,
// beside what reading each of those manifests whole costs.
// Needs the npm peers installed by scripts/install-deps.sh.
//
//   corvane_storage_bench [--mib N] [--rounds R] [--points K] [--manifest-mib M]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_data.h"
#include "net/byte_source.h"
#include "runtime/run_log.h"
#include "services/housekeeping/backup_run_start.h"
#include "services/storage/azure_blob_backend.h"
#include "services/storage/local_backend.h"
#include "services/storage/peers_test_fixture.h"
#include "services/storage/s3_compatible_backend.h"

using namespace corvane;
using namespace corvane::testpeers;

namespace {

// Feeds a buffer already in memory to putStream, so the streamed upload is timed without any disk
// reading. It keeps a reference, not a copy: the buffer must outlive the source and must not
// change while it is read.
class BytesSource : public ByteSource {
 public:
  explicit BytesSource(const Bytes& data) : data_(data) {}
  std::uint64_t size() const override { return data_.size(); }
  std::size_t read(std::uint8_t* out, std::size_t capacity) override {
    // Near the end this clamps to what is left: with 100 bytes remaining and a capacity of 4096 it
    // gives 100, and the next call gives 0, which marks the end. pos_ never passes data_.size(),
    // so the subtraction can't wrap.
    std::size_t n = std::min(capacity, data_.size() - pos_);
    if (n) std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Going back to the start always works here because the whole buffer stays in memory.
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

// Each round times put, putStream and get separately and adds to three sums, so the printed rates
// are averages over all rounds. A failed transfer throws, which stops the benchmark rather than
// letting a bad figure into the average.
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
    // Checked after the clock has stopped; it compares the length only, so the contents are not
    // verified here.
    if (!back || back->size() != data.size()) throw std::runtime_error(std::string(label) + ": get returned other bytes");
    // Both objects go before the next round, outside the timings, so at most one round's pair is
    // stored at a time.
    backend.remove(key);
    backend.remove(key + ".stream");
  }
  // MB here is 10^6 bytes while the object size is given in MiB: 64 MiB over 3 rounds is 201.3 MB,
  // so 2 s of put time prints as 100.7 MB/s.
  const double mb = static_cast<double>(data.size()) * rounds / 1e6;
  std::printf("%-12s put %8.1f MB/s   putStream %8.1f MB/s   get %8.1f MB/s\n", label, mb / putSecs, mb / streamSecs,
              mb / getSecs);
  std::fflush(stdout);
}

// Counts the bytes every read of a destination gives.
class ReadCounter : public BackupBackend {
 public:
  explicit ReadCounter(BackupBackend& inner) : inner_(inner) {}
  std::uint64_t bytes = 0;
  int requests = 0;

  std::string name() const override { return inner_.name(); }
  // Listings, like objectSize below, pass through uncounted; the totals cover object reads alone.
  KeyListing listChecked(const std::string& prefix) override { return inner_.listChecked(prefix); }
  ObjectRead read(const std::string& key) override { return counted(inner_.read(key)); }
  ObjectRead readRange(const std::string& key, std::int64_t offset, std::int64_t length) override {
    return counted(inner_.readRange(key, offset, length));
  }
  ObjectStart readStart(const std::string& key, std::int64_t maxBytes) override {
    ObjectStart start = inner_.readStart(key, maxBytes);
    // The read is taken out, counted and put back, so the rest of the start reaches the caller as
    // the inner backend gave it.
    start.read = counted(std::move(start.read));
    return start;
  }
  std::optional<std::int64_t> objectSize(const std::string& key) override { return inner_.objectSize(key); }
  bool put(const std::string& key, ByteSpan data) override { return inner_.put(key, data); }
  bool remove(const std::string& key) override { return inner_.remove(key); }

 private:
  // A read that brings no bytes still counts as a request.
  ObjectRead counted(ObjectRead read) {
    ++requests;
    bytes += read.bytes.size();
    return read;
  }
  BackupBackend& inner_;
};

// A plaintext file manifest of about `bytes`, its file list after its head.
Bytes plainManifest(std::size_t bytes) {
  std::string text = R"({"version":1,"backup_set_id":"bench-set","backup_set_name":"Bench","user_id":"u",)"
                     R"("started_at":"2026-12-01T10:00:00.000","run_complete":true,"files":[)";
  // The size is tested before each entry, so the text ends past `bytes` by less than one entry
  // plus the closing "]}". A target smaller than the head gives an empty file list, still
  // well-formed JSON.
  for (int i = 0; text.size() < bytes; ++i) {
    if (i) text += ',';
    text += R"({"relative_path":"docs/file-)" + std::to_string(i) +
            R"(.txt","hash":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","size":1000})";
  }
  text += "]}";
  return Bytes(text.begin(), text.end());
}

// Stores the same plaintext manifest under `points` keys, runs encryptedSetLook through a
// ReadCounter, then reads every manifest whole through the same counter for comparison. Storing
// and removing go straight to the backend and are not timed.
void look(const char* label, BackupBackend& backend, int points, std::size_t manifestBytes) {
  // A set id of its own keeps other manifests out of the listing; the count check below relies on
  // that.
  const std::string setId = uniqueName("look");
  const std::string prefix = "users/u/sets/" + setId + "/manifests/";
  const Bytes manifest = plainManifest(manifestBytes);
  std::vector<std::string> keys;
  for (int i = 0; i < points; ++i) {
    // The names lie 1000 apart, 1767300000000.json then 1767300001000.json, so each point has its
    // own key.
    keys.push_back(prefix + std::to_string(1767300000000 + i * 1000) + ".json");
    if (!backend.put(keys.back(), manifest)) throw std::runtime_error(std::string(label) + ": put failed");
  }
  ReadCounter counted(backend);
  RunLogger quiet(nullptr, "", systemClock());
  auto t = std::chrono::steady_clock::now();
  const EncryptedSetLook found = encryptedSetLook(counted, "u", setId, label, quiet);
  const double lookSecs = seconds(t);
  // Every manifest stored is plaintext, so a refusal or a different count means the look did not
  // cover all the points and its time would mislead.
  if (found.refusal || found.manifestsInClear.size() != keys.size()) {
    throw std::runtime_error(std::string(label) + ": the look did not find every point in clear");
  }
  // The counter runs on through the whole reads below, so the look's share is saved now and
  // subtracted from the final total.
  const std::uint64_t lookBytes = counted.bytes;
  const int lookReads = counted.requests;
  t = std::chrono::steady_clock::now();
  for (const std::string& key : keys) (void)counted.read(key);
  const double wholeSecs = seconds(t);
  std::printf("%-12s look over %d points of %.1f MiB: %7.3f s, %d reads, %8.1f KiB   (reading them whole: %7.3f s, "
              "%8.1f MiB)\n",
              label, points, static_cast<double>(manifest.size()) / (1 << 20), lookSecs, lookReads,
              static_cast<double>(lookBytes) / 1024, wholeSecs,
              static_cast<double>(counted.bytes - lookBytes) / (1 << 20));
  std::fflush(stdout);
  for (const std::string& key : keys) backend.remove(key);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 64;
  int rounds = 3;
  int points = 30;
  double manifestMib = 4;
  // The bound leaves room for a value after each flag: a flag that comes last is ignored and its
  // default stays. Unknown words are skipped one at a time.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mib") mib = static_cast<std::size_t>(std::atoll(argv[++i]));
    else if (a == "--rounds") rounds = std::atoi(argv[++i]);
    else if (a == "--points") points = std::atoi(argv[++i]);
    else if (a == "--manifest-mib") manifestMib = std::atof(argv[++i]);
  }
  // Multiplied before the cast, so fractions work: 0.5 gives 524288 bytes.
  const auto manifestBytes = static_cast<std::size_t>(manifestMib * (1 << 20));
  const Bytes data = bench::randomData(mib << 20);
  std::printf("Corvane destination benchmark: %zu MiB objects, %d rounds, peers on 127.0.0.1\n", mib, rounds);
  try {
    auto scratch = scratchFolder("bench-local");
    LocalBackend local(scratch / "root", "Local PC");
    run("folder", local, data, rounds);

    S3CompatibleBackend s3(s3Settings(), std::nullopt);
    run("S3 server", s3, data, rounds);

    const std::string container = uniqueName("bench");
    // The container has to exist before the backend uploads into it; 201 is HTTP's Created.
    if (createAzureContainer(container) != 201) throw std::runtime_error("Azurite: container not created");
    AzureBlobBackend azure(azureSettings(container, std::nullopt));
    run("Azurite", azure, data, rounds);

    look("folder", local, points, manifestBytes);
    look("S3 server", s3, points, manifestBytes);
    look("Azurite", azure, points, manifestBytes);
    std::filesystem::remove_all(scratch);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "storage bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
