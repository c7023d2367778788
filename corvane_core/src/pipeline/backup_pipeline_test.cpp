/*
 * Drives BackupPipeline against an in-memory store and checks it from two sides: the counters
 * against what the store and the progress callback recorded, and the bytes by decrypting stored
 * bodies or restoring from the returned ids. The store and the progress list live as long as one
 * test, so a second run meets the chunks of the first, and a test clears the records it wants to
 * measure afresh.
 */
#include "pipeline/backup_pipeline.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "compression/gzip_compressor.h"
#include "hashing/content_hasher.h"
#include "pipeline/pipeline_test_util.h"
#include "pipeline/restore_pipeline.h"
#include "pipeline/testing_encryptor.h"

namespace corvane {
namespace {

using testing::MemoryStore;
using testing::randomBytes;
using testing::XorTestEncryptor;

// A type the pipeline does not know, so catching it shows that the error was neither wrapped nor
// translated.
struct UploadFailed : std::runtime_error {
  UploadFailed() : std::runtime_error("upload refused") {}
};

class BackupPipelineTest : public ::testing::Test {
 protected:
  BackupPipelineTest() {
    auto enc = std::make_unique<XorTestEncryptor>();
    // Kept before ownership moves into the pipeline, and valid as long as pipeline_ lives; tests
    // use it to count encryptions and open bodies.
    enc_ = enc.get();
    pipeline_ = std::make_unique<BackupPipeline>(std::move(enc));
  }

  BackupResult run(ByteSpan data) {
    return pipeline_->processFile(
        data, store_.existsFn(), [this](std::int64_t d, std::int64_t t) { progress_.emplace_back(d, t); },
        store_.uploadFn());
  }

  Bytes restore(const std::vector<std::string>& ids) {
    // Restoring uses an encryptor of its own, so a body must open without any state of the
    // instance that sealed it.
    RestorePipeline restorer(std::make_unique<XorTestEncryptor>());
    auto r = restorer.restoreFile(ids, store_.fetchFn());
    EXPECT_TRUE(r.ok);
    return r.bytes;
  }

  XorTestEncryptor* enc_;
  std::unique_ptr<BackupPipeline> pipeline_;
  MemoryStore store_;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress_;
};

TEST_F(BackupPipelineTest, EmptyDataGivesAnEmptyResultAndNoCallbacks) {
  // No chunk comes out, so the loop never runs and the counters keep their initial zeros.
  BackupResult r = run(Bytes{});
  EXPECT_TRUE(r.chunkHashes.empty());
  EXPECT_EQ(r.size, 0);
  EXPECT_EQ(r.uploadedBytes, 0);
  EXPECT_EQ(r.dedupedBytes, 0);
  EXPECT_EQ(r.chunkCount, 0);
  EXPECT_EQ(r.newChunkCount, 0);
  EXPECT_TRUE(store_.existsAsked.empty());
  EXPECT_TRUE(store_.uploaded.empty());
  EXPECT_TRUE(progress_.empty());
}

TEST_F(BackupPipelineTest, RepeatedByteIsStoredCompressedAndRestores) {
  Bytes data(200000, 0x5A);
  BackupResult r = run(data);
  ASSERT_GE(r.chunkCount, 1);
  // Every max-size chunk of one byte value is the same chunk: stored once.
  EXPECT_EQ(r.newChunkCount, static_cast<std::int64_t>(store_.bodies.size()));
  for (const auto& [id, body] : store_.bodies) {
    Bytes inner = enc_->decrypt(body);
    ASSERT_GE(inner.size(), 2u);
    // The gzip magic bytes appear once the encryption is taken off, which shows that the body was
    // compressed first and encrypted after.
    EXPECT_EQ(inner[0], 0x1f);
    EXPECT_EQ(inner[1], 0x8b);
  }
  EXPECT_LT(r.uploadedBytes, 2000);
  EXPECT_EQ(restore(r.chunkHashes), data);
}

TEST_F(BackupPipelineTest, RandomDataIsStoredAsEncryptedPlaintext) {
  Bytes data = randomBytes(300000, 11);
  BackupResult r = run(data);
  ASSERT_GT(r.chunkCount, 1);
  EXPECT_EQ(r.newChunkCount, r.chunkCount);
  EXPECT_EQ(r.size, static_cast<std::int64_t>(data.size()));
  // Random bytes do not shrink, so each body is its plaintext plus the 28 bytes encryption adds: 5
  // chunks, for example, would give 300000 + 140.
  EXPECT_EQ(r.uploadedBytes, r.size + 28 * r.chunkCount);
  std::size_t offset = 0;
  for (const auto& id : r.chunkHashes) {
    Bytes plain = enc_->decrypt(store_.bodies.at(id));
    ASSERT_EQ(hashChunk(plain), id);
    EXPECT_EQ(store_.bodies.at(id).size(), plain.size() + 28);
    // The plaintexts, laid end to end in the order of the ids, must match the input without gap or
    // overlap; the check after the loop catches a missing tail.
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), data.begin() + static_cast<std::ptrdiff_t>(offset)));
    offset += plain.size();
  }
  EXPECT_EQ(offset, data.size());
  EXPECT_EQ(restore(r.chunkHashes), data);
}

TEST_F(BackupPipelineTest, AGzipStreamThatDoesNotShrinkIsStoredAndRestoredUnchanged) {
  // A gzip stream whose deflate data is mostly random bytes does not shrink
  // again; under the chunker's minimum size, it is one chunk.
  Bytes inner = randomBytes(1500, 16);
  // The 3000 zeros shrink to almost nothing and the 1500 random bytes do not, so one gzip pass
  // gains and a second has nothing left to win.
  inner.resize(4500, 0);
  auto first = gzipIfSmaller(inner);
  ASSERT_TRUE(first.compressed);
  Bytes gz = first.bytes;
  ASSERT_LT(gz.size(), 2048u);
  ASSERT_FALSE(gzipIfSmaller(gz).compressed);
  BackupResult r = run(gz);
  ASSERT_EQ(r.chunkCount, 1);
  EXPECT_EQ(enc_->decrypt(store_.bodies.at(r.chunkHashes[0])), gz);
  // This plaintext starts with the gzip magic although the pipeline did not compress it; a restore
  // that unpacked it would return inner instead of gz.
  EXPECT_EQ(restore(r.chunkHashes), gz);
}

TEST_F(BackupPipelineTest, ChunksTheStoreHoldsAreNeitherCompressedNorEncryptedNorUploaded) {
  Bytes data = randomBytes(200000, 12);
  BackupResult first = run(data);
  int encryptsBefore = enc_->encryptCalls;
  // Emptying this record must not make the store forget the chunks: the second run expects to find
  // them all.
  store_.uploaded.clear();
  progress_.clear();

  BackupResult again = run(data);
  EXPECT_EQ(again.chunkHashes, first.chunkHashes);
  EXPECT_TRUE(store_.uploaded.empty());
  EXPECT_EQ(enc_->encryptCalls, encryptsBefore);
  EXPECT_EQ(again.uploadedBytes, 0);
  EXPECT_EQ(again.newChunkCount, 0);
  // Each chunk adds its plaintext length, and the chunks together cover the input, so the sum is
  // the full size.
  EXPECT_EQ(again.dedupedBytes, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(again.chunkCount, first.chunkCount);
}

TEST_F(BackupPipelineTest, RepeatedChunksAreListedEachTimeAndCountedOnce) {
  // The same 100000 random bytes three times: the chunker finds the same cuts
  // inside each copy, so ids repeat while the store receives each once.
  Bytes part = randomBytes(100000, 13);
  Bytes data;
  for (int i = 0; i < 3; ++i) data.insert(data.end(), part.begin(), part.end());
  BackupResult r = run(data);
  EXPECT_EQ(static_cast<std::int64_t>(r.chunkHashes.size()), r.chunkCount);
  EXPECT_EQ(r.newChunkCount, static_cast<std::int64_t>(store_.bodies.size()));
  // Chunks that span a join between copies may be new, so the test asks only for fewer new chunks
  // than chunks, not for exactly a third.
  EXPECT_LT(r.newChunkCount, r.chunkCount);
  EXPECT_GT(r.dedupedBytes, 0);
  EXPECT_EQ(restore(r.chunkHashes), data);
}

TEST_F(BackupPipelineTest, ProgressIsReportedOncePerChunkEndingWithNOfN) {
  Bytes data = randomBytes(250000, 14);
  BackupResult r = run(data);
  ASSERT_EQ(static_cast<std::int64_t>(progress_.size()), r.chunkCount);
  for (std::size_t i = 0; i < progress_.size(); ++i) {
    EXPECT_EQ(progress_[i].first, static_cast<std::int64_t>(i + 1));
    // The total is right from the first call on, because chunking finishes before the first
    // callback.
    EXPECT_EQ(progress_[i].second, r.chunkCount);
  }
}

TEST_F(BackupPipelineTest, CallbackErrorsPassThroughUnchangedAndStopTheRun) {
  Bytes data = randomBytes(200000, 15);
  int uploads = 0;
  EXPECT_THROW(pipeline_->processFile(
                   data, store_.existsFn(), [this](std::int64_t d, std::int64_t t) { progress_.emplace_back(d, t); },
                   [&](const std::string&, Bytes) {
                     if (++uploads == 2) throw UploadFailed();
                   }),
               UploadFailed);
  // The first chunk is asked about, uploaded and reported; the second is asked about and refused,
  // which skips its progress call. Hence two questions, two uploads and one report.
  EXPECT_EQ(uploads, 2);
  EXPECT_EQ(store_.existsAsked.size(), 2u);
  EXPECT_EQ(progress_.size(), 1u);

  EXPECT_THROW(pipeline_->processFile(
                   data, [](const std::string&) -> bool { throw FormatError("index unreadable"); }, nullptr,
                   store_.uploadFn()),
               FormatError);
  // The question fails before anything is encoded, and the upload callback of the first part never
  // touched the store.
  EXPECT_TRUE(store_.uploaded.empty());
}

TEST(BackupPipelineArguments, EncryptorAndCallbacksAreRequired) {
  EXPECT_THROW(BackupPipeline(nullptr), InvalidArgumentError);
  BackupPipeline p(std::make_unique<XorTestEncryptor>());
  MemoryStore store;
  // Each of these two calls leaves out one required callback and supplies the other, so the error
  // can only come from the missing one.
  EXPECT_THROW(p.processFile(Bytes(10, 1), nullptr, nullptr, store.uploadFn()), InvalidArgumentError);
  EXPECT_THROW(p.processFile(Bytes(10, 1), store.existsFn(), nullptr, nullptr), InvalidArgumentError);
  // Progress is optional.
  EXPECT_EQ(p.processFile(Bytes(10, 1), store.existsFn(), nullptr, store.uploadFn()).chunkCount, 1);
}

}  // namespace
}  // namespace corvane
