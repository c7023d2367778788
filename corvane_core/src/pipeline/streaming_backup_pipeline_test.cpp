/*
 * Checks the streaming backup by comparing it with the in-memory pipeline, restoring its output
 * and counting its callbacks. Sources and stores live in memory, so a test can see how far the
 * input was read and which ids were uploaded. Running a second stream against an already filled
 * store exercises deduplication. The error tests use an upload callback and a source that fail on
 * purpose, to show where the loop stops.
 */
#include "pipeline/streaming_backup_pipeline.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "hashing/content_hasher.h"
#include "pipeline/backup_pipeline.h"
#include "pipeline/pipeline_test_util.h"
#include "pipeline/restore_pipeline.h"
#include "pipeline/stored_chunk.h"
#include "pipeline/testing_encryptor.h"

namespace corvane {
namespace {

using testing::MemorySource;
using testing::MemoryStore;
using testing::randomBytes;
using testing::XorTestEncryptor;

// A distinct type, so the test can tell the callback's own error from one raised by the pipeline.
struct UploadFailed : std::runtime_error {
  UploadFailed() : std::runtime_error("upload refused") {}
};

// Random data with long runs of one byte, so some chunks compress and others do not.
Bytes mixedBytes(std::size_t n, std::uint32_t seed) {
  Bytes out = randomBytes(n, seed);
  // The condition keeps each run inside the buffer. With n = 300000 the runs start at 0 and
  // 150000; the next start, 300000, fails the test and the loop ends.
  for (std::size_t at = 0; at + 40000 < n; at += 150000) std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), 40000, 0);
  return out;
}

TEST(StreamingBackupPipeline, GivesTheSameChunkIdsAsTheInMemoryPipeline) {
  struct Case {
    const char* name;
    FastCDCConfig config;
    std::size_t size;
  };
  // Sizes around the 4 MiB read block, where the carry between reads matters.
  std::vector<Case> cases = {
      {"default set", FastCDCConfig::defaults(), 300000},
      {"large-file set, 4 MiB + 1", FastCDCConfig::largeFiles(), 4 * 1024 * 1024 + 1},
      {"large-file set, 9 MiB", FastCDCConfig::largeFiles(), 9 * 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = mixedBytes(c.size, 21);
    MemoryStore memStore;
    BackupPipeline inMemory(std::make_unique<XorTestEncryptor>(), c.config);
    BackupResult expected = inMemory.processFile(data, memStore.existsFn(), nullptr, memStore.uploadFn());

    // A separate store, because sharing the first would make every chunk look known and leave
    // nothing to upload.
    MemoryStore streamStore;
    StreamingBackupPipeline streaming(c.config, std::make_unique<XorTestEncryptor>());
    // At 100000 bytes a read, filling one 4194304-byte block takes 42 reads, so a short read must
    // not be taken for the end of the stream.
    MemorySource source(data, 100000);  // short reads, as pipes and network shares give
    StreamingBackupResult got = streaming.processStream(source, "/data/disk.vhdx", static_cast<std::int64_t>(c.size),
                                                        streamStore.existsFn(), streamStore.uploadFn(), nullptr);
    EXPECT_EQ(got.chunkHashes, expected.chunkHashes);
    EXPECT_EQ(got.chunkCount, expected.chunkCount);
    EXPECT_EQ(got.newChunkCount, expected.newChunkCount);
    EXPECT_EQ(got.uploadedBytes, expected.uploadedBytes);
    // The two result types name this differently, but both must count the same plaintext bytes.
    EXPECT_EQ(got.dedupSavedBytes, expected.dedupedBytes);
    EXPECT_EQ(got.originalSize, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(got.filePath, "/data/disk.vhdx");

    RestorePipeline restorer(std::make_unique<XorTestEncryptor>());
    // Equal ids alone would not show that the uploaded bodies are right, so the file is also
    // rebuilt from them.
    EXPECT_EQ(restorer.restoreFile(got.chunkHashes, streamStore.fetchFn()).bytes, data);
  }
}

TEST(StreamingBackupPipeline, WithoutAnEncryptorBodiesAreStoredUnencrypted) {
  Bytes data = mixedBytes(600000, 22);
  MemoryStore store;
  StreamingBackupPipeline p(FastCDCConfig::defaults());
  MemorySource source(data);
  auto r = p.processStream(source, "f", static_cast<std::int64_t>(data.size()), store.existsFn(), store.uploadFn(),
                           nullptr);
  ASSERT_GT(r.newChunkCount, 2);
  bool sawCompressed = false;
  bool sawPlain = false;
  for (const auto& id : r.chunkHashes) {
    const Bytes& body = store.bodies.at(id);
    // Without encryption a body is either the plaintext, which hashes to the id, or its gzip form,
    // which does not.
    if (hashChunk(body) == id) {
      sawPlain = true;
    } else {
      sawCompressed = true;
      // The first byte of the gzip magic number.
      EXPECT_EQ(body[0], 0x1f);
    }
    EXPECT_EQ(hashChunk(decodeStoredChunk(body, id, nullptr)), id);
  }
  EXPECT_TRUE(sawCompressed);
  EXPECT_TRUE(sawPlain);
}

TEST(StreamingBackupPipeline, EmptyStreamGivesAnEmptyResultAndNoCallbacks) {
  Bytes empty;
  MemorySource source(empty);
  StreamingBackupPipeline p(FastCDCConfig::largeFiles(), std::make_unique<XorTestEncryptor>());
  int calls = 0;
  // The comma expression counts the call and then answers false, so a chunk, if there were one,
  // would also reach the upload callback.
  auto r = p.processStream(
      source, "empty.bin", 0, [&](const std::string&) { return ++calls, false; },
      [&](const std::string&, Bytes) { ++calls; }, [&](std::int64_t, std::int64_t) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(r.chunkHashes.empty());
  // None of these counters can go below zero, so a zero sum means that each one is zero.
  EXPECT_EQ(r.chunkCount + r.newChunkCount + r.dedupedChunkCount + r.uploadedBytes + r.dedupSavedBytes, 0);
  EXPECT_EQ(r.filePath, "empty.bin");
}

TEST(StreamingBackupPipeline, CountsDedupedChunksAndReportsBytesDone) {
  Bytes data = randomBytes(400000, 23);
  MemoryStore store;
  StreamingBackupPipeline p(FastCDCConfig::defaults(), std::make_unique<XorTestEncryptor>());
  MemorySource first(data);
  auto r1 = p.processStream(first, "f", 400000, store.existsFn(), store.uploadFn(), nullptr);

  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  MemorySource second(data);
  // Clears only the record of uploads. The bodies stay, so the second run finds every chunk
  // present.
  store.uploaded.clear();
  auto r2 = p.processStream(second, "f", 400000, store.existsFn(), store.uploadFn(),
                            [&](std::int64_t done, std::int64_t size) { progress.emplace_back(done, size); });
  EXPECT_TRUE(store.uploaded.empty());
  EXPECT_EQ(r2.dedupedChunkCount, r1.chunkCount);
  // With every chunk known, the saved plaintext lengths add up to the whole file.
  EXPECT_EQ(r2.dedupSavedBytes, 400000);
  EXPECT_EQ(r2.uploadedBytes, 0);
  ASSERT_EQ(static_cast<std::int64_t>(progress.size()), r2.chunkCount);
  std::int64_t previous = 0;
  for (const auto& [done, size] : progress) {
    // Strictly greater, because every chunk holds at least one byte; a repeated value would mean a
    // chunk was reported twice.
    EXPECT_GT(done, previous);
    EXPECT_EQ(size, 400000);
    previous = done;
  }
  EXPECT_EQ(previous, 400000);
}

TEST(StreamingBackupPipeline, ErrorsPassThroughUnchangedAndStopReading) {
  // Twelve MiB is three read blocks, so reading on after the failure would show in the source's
  // position.
  Bytes data = randomBytes(12 * 1024 * 1024, 24);
  StreamingBackupPipeline p(FastCDCConfig::largeFiles(), std::make_unique<XorTestEncryptor>());

  MemorySource source(data);
  int uploads = 0;
  EXPECT_THROW(p.processStream(
                   source, "f", static_cast<std::int64_t>(data.size()), [](const std::string&) { return false; },
                   [&](const std::string&, Bytes) {
                     ++uploads;
                     throw UploadFailed();
                   },
                   nullptr),
               UploadFailed);
  // The store is said to hold nothing, so a loop that went on after the error would call upload
  // again.
  EXPECT_EQ(uploads, 1);
  // Only the first 4 MiB block was read.
  EXPECT_EQ(source.pos, FastCDCEngine::kReadBlockSize);

  class FailingSource : public ChunkSource {
   public:
    std::size_t read(std::uint8_t* out, std::size_t capacity) override {
      // The first call succeeds and every later one fails, which places the error after data has
      // already been delivered.
      if (served_ > 0) throw FileSystemError("read failed", "/data/disk.vhdx", EIO);
      std::fill_n(out, capacity, 0);
      served_ += capacity;
      return capacity;
    }

   private:
    std::size_t served_ = 0;
  } failing;
  MemoryStore store;
  // The size of 1 GiB is only passed along; the stream's length is decided by the source, which
  // fails long before that.
  EXPECT_THROW(p.processStream(failing, "/data/disk.vhdx", 1 << 30, store.existsFn(), store.uploadFn(), nullptr),
               FileSystemError);
  // The chunks of the first block were handed on before the failed read.
  EXPECT_FALSE(store.uploaded.empty());
}

}  // namespace
}  // namespace corvane
