// The pipelines with the real AES-256-GCM encryptors, as the agent runs them:
// the other suites use a stand-in so they can look inside the blobs.

#include <gtest/gtest.h>

#include "common/errors.h"
#include "hashing/content_hasher.h"
#include "pipeline/backup_pipeline.h"
#include "pipeline/pipeline_test_util.h"
#include "pipeline/restore_pipeline.h"
#include "pipeline/streaming_backup_pipeline.h"

namespace corvane {
namespace {

using testing::MemorySource;
using testing::MemoryStore;
using testing::randomBytes;

// Thirty-two bytes, the key length AES-256 needs. Each encryptor below is built separately, so a
// restore shares only key bytes with the backup.
const Bytes kKey = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// The fixed seed makes the content, and so the chunk ids, the same in every run. Random bytes do
// not shrink under gzip while the run of spaces does, so both stored forms occur.
Bytes sampleData() {
  Bytes data = randomBytes(700000, 41);
  std::fill_n(data.begin() + 100000, 200000, 0x20);  // a stretch that compresses
  return data;
}

TEST(PipelinesWithAesGcm, BackupThenRestoreWithAFreshEncryptorForTheSameKey) {
  Bytes data = sampleData();
  MemoryStore store;
  BackupPipeline backup(createAesGcmEncryptor(kKey));
  BackupResult r = backup.processFile(data, store.existsFn(), nullptr, store.uploadFn());
  ASSERT_GT(r.newChunkCount, 3);
  // Encryption adds 28 bytes to a body, so the total stays below the file size only when
  // compression saves more than that overhead.
  EXPECT_LT(r.uploadedBytes, r.size);  // the compressible stretch was compressed

  RestorePipeline restore(createAesGcmEncryptor(kKey));
  EXPECT_EQ(restore.restoreFile(r.chunkHashes, store.fetchFn()).bytes, data);

  // Incompressible chunks are stored as the encrypted plaintext: 28 bytes more.
  auto plainChunks = FastCDCEngine().chunk(data);
  std::size_t sameSizePlus28 = 0;
  for (const Chunk& c : plainChunks) {
    // The lookup throws if this separate chunking yields an id the backup did not store, so the
    // loop also relies on both cutting alike.
    if (store.bodies.at(hashChunk(c.data)).size() == c.data.size() + 28) ++sameSizePlus28;
  }
  EXPECT_GT(sameSizePlus28, 0u);
}

TEST(PipelinesWithAesGcm, StreamingBackupRestoresAndAlteredOrForeignBodiesFail) {
  Bytes data = sampleData();
  MemoryStore store;
  StreamingBackupPipeline streaming(FastCDCConfig::defaults(), createAesGcmEncryptor(kKey));
  MemorySource source(data);
  auto r = streaming.processStream(source, "in.bin", static_cast<std::int64_t>(data.size()), store.existsFn(),
                                   store.uploadFn(), nullptr);
  RestorePipeline restore(createAesGcmEncryptor(kKey));
  ASSERT_EQ(restore.restoreFile(r.chunkHashes, store.fetchFn()).bytes, data);

  Bytes otherKey = kKey;
  // One changed key bit is enough for the tag check to fail, so the error is the encryptor's
  // StateError and no hash is compared.
  otherKey[0] ^= 1;
  RestorePipeline wrongKey(createAesGcmEncryptor(otherKey));
  EXPECT_THROW(wrongKey.restoreFile(r.chunkHashes, store.fetchFn()), StateError);

  MemoryStore altered = store;
  altered.bodies.at(r.chunkHashes[1]).back() ^= 0x80;
  EXPECT_THROW(restore.restoreFile(r.chunkHashes, altered.fetchFn()), StateError);

  MemoryStore swapped = store;
  // This body decrypts correctly under the key, so only the comparison with the chunk id can catch
  // the swap.
  swapped.bodies.at(r.chunkHashes[0]) = store.bodies.at(r.chunkHashes[2]);
  try {
    restore.restoreFile(r.chunkHashes, swapped.fetchFn());
    FAIL() << "a foreign chunk was accepted";
  } catch (const IntegrityError& e) {
    EXPECT_EQ(e.message(), "Chunk hash mismatch: expected " + r.chunkHashes[0] + ", got " + r.chunkHashes[2]);
  }
}

}  // namespace
}  // namespace corvane
