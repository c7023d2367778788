/*
 * Exercises restores against an in-memory store that a real backup has filled, with a test
 * encryptor in place of AES-GCM. The fixture keeps the original bytes, the chunk ids and the
 * store. Tests then replace or alter stored bodies, or pass their own fetch callback, and check
 * which error reaches the caller. Each test gets a fresh fixture, so damage done to the store does
 * not carry over.
 */
#include "pipeline/restore_pipeline.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "hashing/content_hasher.h"
#include "pipeline/backup_pipeline.h"
#include "pipeline/pipeline_test_util.h"
#include "pipeline/testing_encryptor.h"

namespace corvane {
namespace {

using testing::MemoryStore;
using testing::randomBytes;
using testing::XorTestEncryptor;

// A type the pipeline does not know, so catching it proves that the callback's error was not
// wrapped or translated.
struct FetchFailed : std::runtime_error {
  FetchFailed() : std::runtime_error("object missing") {}
};

class RestorePipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = randomBytes(150000, 31);
    // A run of one letter inside random data, so that the stored bodies include compressible
    // content.
    std::fill_n(data_.begin() + 50000, 30000, 'a');
    BackupPipeline backup(std::make_unique<XorTestEncryptor>());
    ids_ = backup.processFile(data_, store_.existsFn(), nullptr, store_.uploadFn()).chunkHashes;
    // Tests index up to ids_[2], so fewer chunks would make them read past the end.
    ASSERT_GE(ids_.size(), 3u);
  }

  RestoreResult restore(const std::vector<std::string>& ids) {
    RestorePipeline p(std::make_unique<XorTestEncryptor>());
    return p.restoreFile(ids, store_.fetchFn());
  }

  Bytes data_;
  std::vector<std::string> ids_;
  MemoryStore store_;
};

TEST_F(RestorePipelineTest, JoinsTheChunksInOrder) {
  RestoreResult r = restore(ids_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, data_);

  // Repeats and any order: the file is whatever the id list says.
  Bytes a = restore({ids_[0]}).bytes;
  Bytes b = restore({ids_[1]}).bytes;
  EXPECT_EQ(hashChunk(a), ids_[0]);
  EXPECT_EQ(hashChunk(b), ids_[1]);
  // The expected file is b, a, b: a repeated id is fetched and appended again, not skipped.
  Bytes expected = b;
  expected.insert(expected.end(), a.begin(), a.end());
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(restore({ids_[1], ids_[0], ids_[1]}).bytes, expected);
}

TEST_F(RestorePipelineTest, EmptyListGivesAnEmptyFileWithoutFetching) {
  RestorePipeline p(std::make_unique<XorTestEncryptor>());
  int fetches = 0;
  RestoreResult r = p.restoreFile({}, [&](const std::string&) {
    ++fetches;
    return Bytes{};
  });
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.bytes.empty());
  EXPECT_EQ(fetches, 0);
}

TEST_F(RestorePipelineTest, AlteredBodyFailsInDecryption) {
  Bytes& body = store_.bodies.at(ids_[1]);
  // The reference points into the store, so the next fetch returns the changed byte.
  body[body.size() / 2] ^= 0x04;
  EXPECT_THROW(restore(ids_), StateError);  // the encryptor's own error
}

TEST_F(RestorePipelineTest, BodyOfAnotherChunkFailsWithHashMismatch) {
  // Correctly encrypted under the right key, but it is chunk 2's body.
  store_.bodies.at(ids_[0]) = store_.bodies.at(ids_[2]);
  // Chunk 2's own entry is untouched, so it restores under its own id and supplies the hash the
  // message must report.
  Bytes other = RestorePipeline(std::make_unique<XorTestEncryptor>()).restoreFile({ids_[2]}, store_.fetchFn()).bytes;
  try {
    restore(ids_);
    FAIL() << "restore accepted a foreign chunk";
  } catch (const IntegrityError& e) {
    EXPECT_EQ(e.message(), "Chunk hash mismatch: expected " + ids_[0] + ", got " + hashChunk(other));
  }
}

TEST_F(RestorePipelineTest, ErrorsOfTheFetchCallbackPassThroughAndStopTheRestore) {
  RestorePipeline p(std::make_unique<XorTestEncryptor>());
  std::vector<std::string> asked;
  EXPECT_THROW(p.restoreFile(ids_,
                             [&](const std::string& id) -> Bytes {
                               asked.push_back(id);
                               // The second fetch fails, so asked must end with two ids; a third
                               // would mean the loop went on after the error.
                               if (asked.size() == 2) throw FetchFailed();
                               return store_.fetch(id);
                             }),
               FetchFailed);
  EXPECT_EQ(asked, (std::vector<std::string>{ids_[0], ids_[1]}));
}

TEST_F(RestorePipelineTest, AHostileCompressedBodyIsRefusedWithinTheBound) {
  // A correctly encrypted gzip bomb under some id: refused by the bound, then
  // by the plain-hash check.
  XorTestEncryptor enc;
  Bytes bomb = encodeStoredChunk(Bytes(16 * 1024 * 1024, 0), &enc);
  // Proves that the 16777216 zero bytes were stored compressed; a body stored plain would not
  // exercise the inflation bound.
  ASSERT_LT(bomb.size(), 100000u);
  store_.bodies.at(ids_[0]) = bomb;
  // Once inflation is refused, the hash of the gzip bytes themselves is compared with the id, and
  // that mismatch raises the error.
  EXPECT_THROW(restore(ids_), IntegrityError);
}

TEST(RestorePipelineArguments, EncryptorAndFetchAreRequired) {
  EXPECT_THROW(RestorePipeline(nullptr), InvalidArgumentError);
  RestorePipeline p(std::make_unique<XorTestEncryptor>());
  // The list is not empty, yet the error must be about the argument, raised before any id is
  // looked at.
  EXPECT_THROW(p.restoreFile({"x"}, nullptr), InvalidArgumentError);
}

}  // namespace
}  // namespace corvane
