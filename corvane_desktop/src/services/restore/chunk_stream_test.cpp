#include "services/restore/chunk_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "common/errors.h"
#include "encryption/aes_gcm_portable.h"
#include "hashing/content_hasher.h"
#include "services/keys/keys_test_fixture.h"
#include "services/restore/restore_test_fixture.h"
#include "services/storage/local_backend.h"

namespace corvane {
namespace {

using testing_support::patternBytes;

class CollectingSink : public ByteSink {
 public:
  void write(ByteSpan bytes) override { data.insert(data.end(), bytes.begin(), bytes.end()); }
  Bytes data;
};

struct Stored {
  StoredChunkRange range;
  std::string id;
};

class ChunkStreamTest : public ::testing::Test {
 protected:
  ChunkStreamTest() : backend_(scratch_.root(), "Local PC") {}

  // Stores the body between 5 bytes of padding on either side, as a body
  // sits among others in a pack.
  Stored store(const Bytes& plain, bool encrypted) {
    Bytes body = encrypted ? PortableAesGcmEncryptor(key_).encrypt(plain) : plain;
    Bytes pack(body.size() + 10, 0xEE);
    std::copy(body.begin(), body.end(), pack.begin() + 5);
    EXPECT_TRUE(backend_.put("p.pack", pack));
    return {{"p.pack", 5, static_cast<std::int64_t>(body.size())}, hashChunk(plain)};
  }

  void flipStoredByte(std::int64_t at) {
    Bytes pack = *backend_.get("p.pack");
    pack[static_cast<std::size_t>(at)] ^= 0x40;
    ASSERT_TRUE(backend_.put("p.pack", pack));
  }

  testing_support::ScratchDirs scratch_;
  LocalBackend backend_;
  Bytes key_ = patternBytes(32, 9);
};

TEST_F(ChunkStreamTest, GivesThePlaintextWhateverThePieceSize) {
  // Piece sizes that cut inside the IV, at its end, inside the tag, and
  // pieces larger than the body.
  for (bool encrypted : {false, true}) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{70000}}) {
      const Bytes plain = patternBytes(size, 3);
      const Stored s = store(plain, encrypted);
      for (std::int64_t piece : {1, 7, 12, 13, 17, 4096, 1 << 20}) {
        SCOPED_TRACE((encrypted ? "encrypted " : "plain ") + std::to_string(size) + " bytes, pieces of " +
                     std::to_string(piece));
        CollectingSink sink;
        auto written = streamStoredChunk(backend_, s.range, s.id, encrypted ? &key_ : nullptr, sink, piece);
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(*written, static_cast<std::int64_t>(size));
        EXPECT_TRUE(sink.data == plain);
      }
    }
  }
}

// One pool of pieces serves chunk after chunk, larger ones before smaller
// ones: each stream gives exactly its own plaintext, never what a longer
// chunk left in the pieces, whether its last piece is short or it fits in
// fewer pieces; and the pool never holds more pieces than one stream used.
TEST_F(ChunkStreamTest, ReusedPiecesGiveEachChunkOnlyItsOwnBytes) {
  constexpr std::int64_t kPiece = 4096;
  for (bool encrypted : {false, true}) {
    ScratchPool pieces(ScratchBuffer::kScratchGranule);
    for (std::size_t size : {std::size_t{kPiece * kStreamPiecesAhead * 3 + 100}, std::size_t{kPiece * 2 + 1},
                             std::size_t{kPiece * kStreamPiecesAhead + 5}, std::size_t{kPiece - 1}, std::size_t{1},
                             std::size_t{0}}) {
      SCOPED_TRACE((encrypted ? "encrypted " : "plain ") + std::to_string(size) + " bytes");
      const Bytes plain = patternBytes(size, static_cast<std::uint8_t>(size % 251));
      const Stored s = store(plain, encrypted);
      CollectingSink sink;
      auto written = streamStoredChunk(backend_, s.range, s.id, encrypted ? &key_ : nullptr, sink, pieces, kPiece);
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(*written, static_cast<std::int64_t>(size));
      EXPECT_TRUE(sink.data == plain);
      EXPECT_LE(pieces.idleBuffers(), kStreamPiecesAhead);
    }
  }
}

TEST_F(ChunkStreamTest, RefusesAlteredBodiesAndWrongKeys) {
  const Bytes plain = patternBytes(50000, 4);
  struct Case {
    const char* name;
    bool encrypted;
    std::int64_t flipAt;  // within the stored body, or -1
    bool wrongKey;
    std::string expected;  // text the error holds
  };
  const std::vector<Case> cases = {
      {"plain body", false, 20000, false, "Chunk hash mismatch: expected "},
      {"ciphertext", true, 20000, false, "AES-GCM authentication failed"},
      {"IV", true, 3, false, "AES-GCM authentication failed"},
      {"tag", true, -2, false, "AES-GCM authentication failed"},
      {"wrong key", true, -1, true, "AES-GCM authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stored s = store(plain, c.encrypted);
    if (c.flipAt >= 0) flipStoredByte(s.range.start + c.flipAt);
    if (c.flipAt == -2) flipStoredByte(s.range.start + s.range.length - 1);
    Bytes key = c.wrongKey ? patternBytes(32, 10) : key_;
    CollectingSink sink;
    try {
      streamStoredChunk(backend_, s.range, s.id, c.encrypted ? &key : nullptr, sink, 4096);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
  // Right bytes, wrong id: the id check holds for encrypted bodies too.
  const Stored s = store(plain, true);
  CollectingSink sink;
  EXPECT_THROW(streamStoredChunk(backend_, s.range, hashChunk(toBytes("other")), &key_, sink), IntegrityError);
}

TEST_F(ChunkStreamTest, APackThatEndsInsideTheBodyIsMissingNotAnError) {
  const Stored s = store(patternBytes(10000, 5), true);
  for (std::int64_t keep : {std::int64_t{0}, std::int64_t{10}, s.range.start + s.range.length - 1}) {
    SCOPED_TRACE(keep);
    Bytes pack = *backend_.get("p.pack");
    pack.resize(static_cast<std::size_t>(keep));
    ASSERT_TRUE(backend_.put("p.pack", pack));
    CollectingSink sink;
    EXPECT_FALSE(streamStoredChunk(backend_, s.range, s.id, &key_, sink, 4096).has_value());
  }
  CollectingSink sink;
  EXPECT_FALSE(streamStoredChunk(backend_, {"gone.pack", 0, 100}, s.id, nullptr, sink).has_value());
}

// A local destination whose ranged reads can be counted and made to fail.
class CountingBackend : public LocalBackend {
 public:
  using LocalBackend::LocalBackend;
  ObjectRead readRangeInto(const std::string& key, std::int64_t offset, std::span<std::uint8_t> out) override {
    const int call = ++reads;
    if (call == failAtRead) return ObjectRead::failed("the destination stopped answering");
    return LocalBackend::readRangeInto(key, offset, out);
  }
  std::atomic<int> reads{0};
  int failAtRead = 0;  // 1-based; 0: never
};

// Fails its `failAt`-th write (1-based).
class FailingSink : public ByteSink {
 public:
  explicit FailingSink(int failAt) : failAt_(failAt) {}
  void write(ByteSpan bytes) override {
    if (++writes == failAt_) throw FileSystemError("write failed", "restored.bin", ENOSPC);
    received += bytes.size();
  }
  int writes = 0;
  std::size_t received = 0;

 private:
  int failAt_;
};

TEST_F(ChunkStreamTest, AFailureInAnyStageStopsTheOthersAndPassesOn) {
  // 200 pieces of 4 KiB: a failure part-way must stop the reading ahead
  // (not read the rest of the body) and raise, not hang or report success.
  const Bytes plain = patternBytes(200 * 4096, 6);
  const Stored s = store(plain, true);
  CountingBackend backend(scratch_.root(), "Local PC");
  {
    SCOPED_TRACE("the sink fails at its third piece");
    FailingSink sink(3);
    EXPECT_THROW(streamStoredChunk(backend, s.range, s.id, &key_, sink, 4096), FileSystemError);
    EXPECT_EQ(sink.received, 2u * 4096 - AesGcmEncryptor::kIvSize);
    EXPECT_LT(backend.reads.load(), 40);
  }
  {
    SCOPED_TRACE("the fifth read fails");
    backend.reads = 0;
    backend.failAtRead = 5;
    FailingSink sink(0);
    EXPECT_THROW(streamStoredChunk(backend, s.range, s.id, &key_, sink, 4096), StorageError);
    EXPECT_LE(sink.received, 4u * 4096);
    EXPECT_EQ(backend.reads.load(), 5);
  }
}

// Records how far the reads had gone each time it was handed a piece.
class ReadsSeenSink : public ByteSink {
 public:
  explicit ReadsSeenSink(const CountingBackend& backend) : backend_(backend) {}
  void write(ByteSpan bytes) override {
    readsAtWrite.push_back(backend_.reads.load());
    data.insert(data.end(), bytes.begin(), bytes.end());
  }
  std::vector<int> readsAtWrite;
  Bytes data;

 private:
  const CountingBackend& backend_;
};

TEST_F(ChunkStreamTest, ReadingStaysABoundedNumberOfPiecesAheadOfTheSink) {
  // Many times more pieces than the stream keeps: the slots are reused
  // round and round, and however slow the sink, the reads never run more
  // than kStreamPiecesAhead pieces ahead of it (the stream's memory bound).
  const std::size_t pieces = 10 * kStreamPiecesAhead;
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    const Bytes plain = patternBytes(pieces * 512 - (encrypted ? 28 : 0), 8);
    const Stored s = store(plain, encrypted);
    CountingBackend backend(scratch_.root(), "Local PC");
    ReadsSeenSink sink(backend);
    ASSERT_TRUE(streamStoredChunk(backend, s.range, s.id, encrypted ? &key_ : nullptr, sink, 512).has_value());
    EXPECT_TRUE(sink.data == plain);
    EXPECT_EQ(backend.reads.load(), static_cast<int>(pieces));
    ASSERT_EQ(sink.readsAtWrite.size(), pieces);
    for (std::size_t written = 0; written < pieces; ++written) {
      EXPECT_LE(sink.readsAtWrite[written], static_cast<int>(written + kStreamPiecesAhead)) << "piece " << written;
    }
  }
}

}  // namespace
}  // namespace corvane
