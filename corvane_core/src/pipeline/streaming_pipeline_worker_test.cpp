#include "pipeline/streaming_pipeline_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/errors.h"
#include "hashing/content_hasher.h"
#include "pipeline/pipeline_test_util.h"
#include "pipeline/stored_chunk.h"

namespace corvane {
namespace {

using testing::MemorySource;
using testing::randomBytes;

const Bytes kKey = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// Random bytes with long stretches drawn from 16 letters only, so some
// chunks compress and others do not, and no two chunks are alike (so the
// store's answers cannot depend on when an upload lands).
Bytes mixedBytes(std::size_t n, std::uint32_t seed) {
  Bytes out = randomBytes(n, seed);
  for (std::size_t at = 0; at < n; at += 300000) {
    for (std::size_t i = at; i < std::min(n, at + 150000); ++i) out[i] = static_cast<std::uint8_t>('a' + out[i] % 16);
  }
  return out;
}

// The callbacks' side of a run: a thread-safe chunk store that records every call.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Bytes> stored;
  std::vector<std::string> asked;
  std::vector<std::string> uploaded;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  int inFlight = 0;
  int maxInFlight = 0;

  bool exists(const std::string& id) {
    std::lock_guard lock(mu);
    asked.push_back(id);
    return stored.count(id) != 0;
  }
  void upload(const std::string& id, Bytes body) {
    std::lock_guard lock(mu);
    uploaded.push_back(id);
    stored[id] = std::move(body);
  }
  std::size_t askedCount() {
    std::lock_guard lock(mu);
    return asked.size();
  }
};

class StreamingPipelineWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-spw-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    scratch_ = tmpl;
    ::setenv("PROGRAMDATA", scratch_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch_ / "app").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }

  std::string writeFile(const std::string& name, const Bytes& data) {
    auto path = scratch_ / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return path.string();
  }

  StreamingWorkerRequest requestFor(const std::string& path, std::int64_t size, Recorder& rec) {
    StreamingWorkerRequest r;
    r.filePath = path;
    r.fileSize = size;
    r.keyBytes = kKey;
    r.maxConcurrentUploads = 4;
    r.chunkExists = [&rec](const std::string& id) { return rec.exists(id); };
    r.upload = [&rec](const std::string& id, Bytes body) { rec.upload(id, std::move(body)); };
    r.progress = [&rec](std::int64_t done, std::int64_t total) {
      std::lock_guard lock(rec.mu);
      rec.progress.emplace_back(done, total);
    };
    return r;
  }

  // What the single-threaded pipeline stores for the same data.
  struct Reference {
    StreamingBackupResult result;
    std::vector<std::string> uploaded;
    std::map<std::string, Bytes> bodies;
  };
  static Reference reference(const Bytes& data, bool encrypted) {
    Reference ref;
    StreamingBackupPipeline pipeline(FastCDCConfig::largeFiles(), encrypted ? createAesGcmEncryptor(kKey) : nullptr);
    MemorySource source(data);
    ref.result = pipeline.processStream(
        source, "f", static_cast<std::int64_t>(data.size()),
        [&](const std::string& id) { return ref.bodies.count(id) != 0; },
        [&](const std::string& id, Bytes body) {
          ref.uploaded.push_back(id);
          ref.bodies[id] = std::move(body);
        },
        nullptr);
    return ref;
  }

  std::filesystem::path scratch_;
};

TEST_F(StreamingPipelineWorkerTest, StoresWhatTheSingleThreadedPipelineStores) {
  const Bytes data = mixedBytes(9 * 1024 * 1024 + 123, 5);  // three read blocks
  const std::string path = writeFile("disk.vhdx", data);
  struct Case {
    const char* name;
    StreamingEncoderOptions encoder;
    bool encrypted;
    int uploadLimit;
  };
  const std::vector<Case> cases = {
      {"zlib, one thread, encrypted, one upload at a time", {0, ChunkCompressor::zlib}, true, 1},
      {"zlib, four threads, encrypted, one upload at a time", {4, ChunkCompressor::zlib}, true, 1},
      {"zlib, four threads, encrypted", {4, ChunkCompressor::zlib}, true, 4},
      {"zlib, four threads, plain", {4, ChunkCompressor::zlib}, false, 4},
      {"libdeflate, four threads, encrypted", {4, ChunkCompressor::libdeflate}, true, 4},
  };
  for (bool encrypted : {true, false}) {
    const Reference ref = reference(data, encrypted);
    auto decrypt = [&](const Bytes& body) { return encrypted ? createAesGcmEncryptor(kKey)->decrypt(body) : body; };
    for (const auto& c : cases) {
      if (c.encrypted != encrypted) continue;
      SCOPED_TRACE(c.name);
      Recorder rec;
      StreamingWorkerRequest request = requestFor(path, static_cast<std::int64_t>(data.size()), rec);
      if (!encrypted) request.keyBytes.reset();
      request.encoder = c.encoder;
      request.maxConcurrentUploads = c.uploadLimit;
      StreamingBackupResult got = processStreamIsolated(std::move(request));

      EXPECT_EQ(got.filePath, path);
      EXPECT_EQ(got.chunkHashes, ref.result.chunkHashes);
      EXPECT_EQ(got.chunkCount, ref.result.chunkCount);
      EXPECT_EQ(got.newChunkCount, ref.result.newChunkCount);
      EXPECT_EQ(got.dedupedChunkCount, ref.result.dedupedChunkCount);
      EXPECT_EQ(got.dedupSavedBytes, ref.result.dedupSavedBytes);
      EXPECT_EQ(got.originalSize, static_cast<std::int64_t>(data.size()));
      EXPECT_EQ(rec.asked, ref.result.chunkHashes);  // every chunk asked, in file order
      if (c.uploadLimit == 1) {
        EXPECT_EQ(rec.uploaded, ref.uploaded);  // new chunks handed over in file order
      } else {
        // Concurrent upload callbacks may record in any order.
        std::vector<std::string> a = rec.uploaded, b = ref.uploaded;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b);
      }
      ASSERT_EQ(rec.stored.size(), ref.bodies.size());
      std::int64_t storedTotal = 0;
      for (const auto& [id, body] : rec.stored) {
        storedTotal += static_cast<std::int64_t>(body.size());
        if (c.encoder.compressor == ChunkCompressor::zlib) {
          EXPECT_EQ(decrypt(body), decrypt(ref.bodies.at(id))) << id;
        } else {
          auto encryptor = createAesGcmEncryptor(kKey);
          EXPECT_EQ(decodeStoredChunk(body, id, encryptor.get()),
                    decodeStoredChunk(ref.bodies.at(id), id, encryptor.get()))
              << id;
        }
      }
      EXPECT_EQ(got.uploadedBytes, storedTotal);
      if (c.encoder.compressor == ChunkCompressor::zlib) {
        EXPECT_EQ(got.uploadedBytes, ref.result.uploadedBytes);
      }
      EXPECT_LT(got.uploadedBytes, static_cast<std::int64_t>(data.size()));  // the runs were compressed
      ASSERT_EQ(rec.progress.size(), ref.result.chunkHashes.size());
      EXPECT_EQ(rec.progress.back(), std::make_pair(got.originalSize, got.originalSize));
      EXPECT_TRUE(std::is_sorted(rec.progress.begin(), rec.progress.end()));
    }
  }
}

TEST_F(StreamingPipelineWorkerTest, DeduplicatesAgainstTheStoreButNotWithinTheFile) {
  // The same megabyte twice: the worker keeps no record of ids it has seen, so
  // a store that answers false both times receives the repeated chunks twice.
  Bytes once = randomBytes(1024 * 1024, 8);
  Bytes twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  const std::string path = writeFile("twice.bin", twice);
  Recorder rec;
  StreamingWorkerRequest request = requestFor(path, static_cast<std::int64_t>(twice.size()), rec);
  request.chunkExists = [&rec](const std::string& id) {
    rec.exists(id);
    return false;
  };
  StreamingBackupResult first = processStreamIsolated(request);
  std::map<std::string, int> seen;
  for (const auto& id : first.chunkHashes) ++seen[id];
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](auto& kv) { return kv.second == 2; }));
  EXPECT_EQ(rec.uploaded.size(), first.chunkHashes.size());

  // Everything stored already: nothing is uploaded and every byte counts as saved.
  Recorder again;
  for (const auto& id : first.chunkHashes) again.stored[id] = {};
  StreamingBackupResult second = processStreamIsolated(requestFor(path, first.originalSize, again));
  EXPECT_TRUE(again.uploaded.empty());
  EXPECT_EQ(second.uploadedBytes, 0);
  EXPECT_EQ(second.newChunkCount, 0);
  EXPECT_EQ(second.dedupedChunkCount, second.chunkCount);
  EXPECT_EQ(second.dedupSavedBytes, static_cast<std::int64_t>(twice.size()));

  // An empty file: no chunk, no callback, the size as passed in.
  Recorder empty;
  StreamingBackupResult none = processStreamIsolated(requestFor(writeFile("empty", {}), 42, empty));
  EXPECT_EQ(none.chunkCount, 0);
  EXPECT_EQ(none.originalSize, 42);
  EXPECT_TRUE(empty.asked.empty());
  EXPECT_TRUE(empty.progress.empty());
}

TEST_F(StreamingPipelineWorkerTest, RepeatedChunksAreAskedAboutAfterTheirEarlierCopy) {
  // Runs of zeros (one maximum-size chunk after another, all alike) and a
  // random stretch that comes back: a store that claims an id when it first
  // answers false says yes to every later copy, so each id is stored once,
  // whatever the questions sent ahead.
  Bytes data = randomBytes(1024 * 1024, 14);
  data.insert(data.end(), 3 * 1024 * 1024, 0);
  const Bytes again(data.begin(), data.begin() + 1024 * 1024);
  data.insert(data.end(), again.begin(), again.end());
  data.insert(data.end(), 2 * 1024 * 1024 + 5, 0);
  const std::string path = writeFile("repeats.bin", data);
  const Reference ref = reference(data, true);
  std::map<std::string, int> copies;
  for (const auto& id : ref.result.chunkHashes) ++copies[id];
  ASSERT_GT(ref.result.chunkHashes.size(), copies.size() + 8);  // the fixture does repeat
  for (int uploadLimit : {1, 4}) {
    SCOPED_TRACE(uploadLimit);
    Recorder rec;
    std::set<std::string> claimed;
    StreamingWorkerRequest request = requestFor(path, static_cast<std::int64_t>(data.size()), rec);
    request.maxConcurrentUploads = uploadLimit;
    request.chunkExists = [&](const std::string& id) {
      rec.exists(id);
      return !claimed.insert(id).second;
    };
    StreamingBackupResult got = processStreamIsolated(std::move(request));
    EXPECT_EQ(got.chunkHashes, ref.result.chunkHashes);
    EXPECT_EQ(rec.asked, ref.result.chunkHashes);
    EXPECT_EQ(got.newChunkCount, static_cast<std::int64_t>(copies.size()));
    EXPECT_EQ(got.dedupedChunkCount, got.chunkCount - got.newChunkCount);
    EXPECT_EQ(rec.uploaded.size(), copies.size());
    EXPECT_EQ(rec.stored.size(), copies.size());
    EXPECT_EQ(rec.progress.size(), ref.result.chunkHashes.size());
  }
}

TEST_F(StreamingPipelineWorkerTest, UploadsInFlightNeverExceedTheLimit) {
  const Bytes data = randomBytes(3 * 1024 * 1024, 9);
  const std::string path = writeFile("random.bin", data);
  const std::size_t newChunks = reference(data, true).uploaded.size();
  ASSERT_GT(newChunks, 9u);
  for (int limit : {1, 4}) {
    SCOPED_TRACE(limit);
    Recorder rec;
    std::size_t started = 0;
    StreamingWorkerRequest request = requestFor(path, static_cast<std::int64_t>(data.size()), rec);
    request.maxConcurrentUploads = limit;
    request.upload = [&](const std::string& id, Bytes body) {
      std::unique_lock lock(rec.mu);
      ++started;
      rec.maxInFlight = std::max(rec.maxInFlight, ++rec.inFlight);
      rec.cv.notify_all();
      // Hold every upload until the limit is reached (or no more can come),
      // so the worker has every chance to overrun it.
      rec.cv.wait_for(lock, std::chrono::seconds(10), [&] { return rec.inFlight >= limit || started == newChunks; });
      --rec.inFlight;
      rec.uploaded.push_back(id);
      rec.stored[id] = std::move(body);
    };
    StreamingBackupResult r = processStreamIsolated(std::move(request));
    EXPECT_EQ(rec.maxInFlight, limit);
    EXPECT_EQ(rec.uploaded.size(), newChunks);
    EXPECT_EQ(r.newChunkCount, static_cast<std::int64_t>(newChunks));
  }
}

TEST_F(StreamingPipelineWorkerTest, AFailedUploadSurfacesAfterTheWholeFile) {
  const Bytes data = randomBytes(2 * 1024 * 1024, 10);
  const std::string path = writeFile("random.bin", data);
  const Reference ref = reference(data, true);
  Recorder rec;
  StreamingWorkerRequest request = requestFor(path, static_cast<std::int64_t>(data.size()), rec);
  std::atomic<int> calls{0};
  request.upload = [&](const std::string& id, Bytes body) {
    if (calls++ == 0) throw StateError("disk full");
    rec.upload(id, std::move(body));
  };
  try {
    processStreamIsolated(std::move(request));
    FAIL() << "expected the upload failure";
  } catch (const StateError& e) {
    EXPECT_EQ(std::string(e.what()), "disk full\n");
  }
  EXPECT_EQ(rec.asked, ref.result.chunkHashes);  // every chunk was still asked about
  EXPECT_EQ(calls.load(), static_cast<int>(ref.uploaded.size()));  // and offered
  EXPECT_EQ(rec.progress.size(), ref.result.chunkHashes.size());
}

TEST_F(StreamingPipelineWorkerTest, FailuresCarryTheirExactMessages) {
  const Bytes data = randomBytes(1024 * 1024, 11);
  const std::string path = writeFile("random.bin", data);
  struct Case {
    const char* name;
    std::function<void(StreamingWorkerRequest&)> change;
    std::string message;
  };
  const std::string missing = (scratch_ / "missing.vhdx").string();
  const std::vector<Case> cases = {
      {"dedup callback fails: the pipeline stops",
       [](StreamingWorkerRequest& r) {
         r.chunkExists = [](const std::string&) -> bool { throw StateError("catalog unavailable"); };
       },
       "catalog unavailable\n"},
      {"file cannot be opened",
       [&](StreamingWorkerRequest& r) { r.filePath = missing; },
       "Cannot open file, path = '" + missing + "' (OS Error: No such file or directory, errno = 2)\n"},
      {"key of the wrong length", [](StreamingWorkerRequest& r) { r.keyBytes = Bytes(16, 1); },
       "Key must be 32 bytes (256 bits)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    StreamingWorkerRequest request = requestFor(path, static_cast<std::int64_t>(data.size()), rec);
    c.change(request);
    try {
      processStreamIsolated(std::move(request));
      ADD_FAILURE() << "expected a failure";
    } catch (const StateError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_TRUE(rec.uploaded.empty());
  }

  // A store that fails partway through the file: the failure ends the run
  // with its own text, and the store is asked about nothing after it, though
  // questions about later chunks were already on their way.
  {
    const Bytes longer = randomBytes(6 * 1024 * 1024, 15);
    const std::string longPath = writeFile("longer.bin", longer);
    ASSERT_GT(reference(longer, true).result.chunkHashes.size(), 40u);
    Recorder rec;
    StreamingWorkerRequest request = requestFor(longPath, static_cast<std::int64_t>(longer.size()), rec);
    int calls = 0;  // the caller's thread only
    request.chunkExists = [&](const std::string& id) -> bool {
      if (++calls == 40) throw StateError("catalog went away");
      rec.exists(id);
      return false;
    };
    try {
      processStreamIsolated(std::move(request));
      ADD_FAILURE() << "expected the store's failure";
    } catch (const StateError& e) {
      EXPECT_EQ(std::string(e.what()), "catalog went away\n");
    }
    EXPECT_EQ(calls, 40);
    EXPECT_EQ(rec.askedCount(), 39u);
  }

  Recorder rec;
  StreamingWorkerRequest bad = requestFor(path, 1, rec);
  bad.maxConcurrentUploads = 0;
  EXPECT_THROW(processStreamIsolated(bad), InvalidArgumentError);
}

TEST_F(StreamingPipelineWorkerTest, CancelBeforeTheWorkerIsReadyIsKept) {
  const Bytes data = randomBytes(2 * 1024 * 1024, 12);
  Recorder rec;
  StreamingWorkerRequest request = requestFor(writeFile("random.bin", data), 1, rec);
  CancellationToken token;
  token.cancel();
  request.cancelSignal = token;
  EXPECT_THROW(processStreamIsolated(std::move(request)), BackupCancelledException);
  EXPECT_TRUE(rec.asked.empty());  // the file was never chunked
}

TEST_F(StreamingPipelineWorkerTest, CancelMidFileStopsAtTheNextChunk) {
  const Bytes data = randomBytes(8 * 1024 * 1024, 13);
  const std::string path = writeFile("random.bin", data);
  const std::size_t total = reference(data, true).result.chunkHashes.size();

  // Cancelled while the worker waits for the third dedup answer.
  {
    Recorder rec;
    CancellationToken token;
    StreamingWorkerRequest request = requestFor(path, static_cast<std::int64_t>(data.size()), rec);
    request.cancelSignal = token;
    request.chunkExists = [&](const std::string& id) {
      rec.exists(id);
      if (rec.askedCount() == 3) token.cancel();
      return false;
    };
    EXPECT_THROW(processStreamIsolated(std::move(request)), BackupCancelledException);
    EXPECT_EQ(rec.asked.size(), 3u);
  }

  // Cancelled from another thread while the only upload slot is taken and
  // the upload does not end until the cancel: the worker stops waiting for
  // the slot, and the call returns once the running upload has returned.
  {
    Recorder rec;
    CancellationToken token;
    StreamingWorkerRequest request = requestFor(path, static_cast<std::int64_t>(data.size()), rec);
    request.cancelSignal = token;
    request.maxConcurrentUploads = 1;
    std::atomic<bool> uploadRunning{false};
    std::atomic<int> uploads{0};
    request.upload = [&](const std::string&, Bytes) {
      ++uploads;
      uploadRunning = true;
      token.waitFor(std::chrono::seconds(10));
    };
    std::thread canceller([&] {
      while (!uploadRunning) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      token.cancel();
    });
    EXPECT_THROW(processStreamIsolated(std::move(request)), BackupCancelledException);
    canceller.join();
    // Dedup questions run ahead of the uploads, so all of a small file's
    // chunks may have been asked about before the cancel; what must hold is
    // that the worker stopped handing chunks over at the cancel (every chunk
    // is new: a worker that went on would upload them all).
    EXPECT_LT(uploads.load(), static_cast<int>(total));
  }
}

}  // namespace
}  // namespace corvane
