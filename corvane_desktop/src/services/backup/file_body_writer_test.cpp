#include "services/backup/file_body_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/errors.h"
#include "encryption/aes_gcm_encryptor.h"
#include "hashing/content_hasher.h"
#include "services/backup/backup_test_fixture.h"
#include "services/backup/file_version.h"

namespace corvane {
namespace {

using namespace backup_testing;

const Bytes kKey(32, 0x42);
constexpr std::uint64_t kOffset = 100;  // where the slot starts in the pack
constexpr std::size_t kMargin = 100;    // untouched bytes after the slot
constexpr std::size_t kPiece = 4096;    // small pieces: the ring turns many times

class FileBodyPipelineTest : public ::testing::Test {
 protected:
  ScratchFolder scratch_;

  // The file, no longer "changed just now": a file changed within the
  // clock's granularity is read twice to prove it did not change meanwhile
  // (file_version.h), and these tests count the pieces of one reading.
  fs::path source(const Bytes& content) {
    const fs::path p = scratch_.root() / "source.bin";
    writeBytes(p, content);
    const int fd = ::open(p.c_str(), O_RDONLY);
    const FileVersion written = fileVersionOf(fd, p.string());
    ::close(fd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (changedTooRecently(written, wallClockNs()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return p;
  }
  // A pack of 0xEE bytes with room for a body of `bodyLength` at kOffset.
  fs::path pack(std::size_t bodyLength) {
    const fs::path p = scratch_.root() / "pack";
    writeBytes(p, Bytes(kOffset + bodyLength + kMargin, 0xEE));
    return p;
  }
  static void expectOnlySlotTouched(const Bytes& after, std::size_t bodyLength) {
    ASSERT_EQ(after.size(), kOffset + bodyLength + kMargin);
    EXPECT_EQ(Bytes(after.begin(), after.begin() + kOffset), Bytes(kOffset, 0xEE));
    EXPECT_EQ(Bytes(after.end() - kMargin, after.end()), Bytes(kMargin, 0xEE));
  }
};

// One reading stores the same body a whole-file encryption would, with the
// id of exactly those bytes, for lengths at and around the piece size and
// for files that pass through the ring of pieces many times.
TEST_F(FileBodyPipelineTest, StoresTheBodyAndItsIdInOneReading) {
  const std::vector<std::size_t> sizes = {0, 1, kPiece - 1, kPiece, kPiece + 1,
                                          kPiece * kPipelinePieces * 3 + 17};
  for (bool keyed : {false, true}) {
    for (std::size_t size : sizes) {
      SCOPED_TRACE(std::string(keyed ? "keyed, " : "plain, ") + std::to_string(size) + " bytes");
      const Bytes content = patternBytes(size, static_cast<std::uint32_t>(size) + 1);
      const std::size_t bodyLength = static_cast<std::size_t>(storedBodyLength(static_cast<std::int64_t>(size), keyed));
      const fs::path p = source(content);
      const fs::path out = pack(bodyLength);
      int pieces = 0;
      const PipedBody body =
          pipeBodyIntoPack(p.string(), static_cast<std::int64_t>(size),
                           keyed ? std::optional<ByteSpan>(ByteSpan(kKey)) : std::nullopt,
                           PackFileTarget{out.string(), kOffset}, [&] { ++pieces; }, kPiece);
      EXPECT_TRUE(body.fits);
      EXPECT_EQ(body.hashHex, hashChunk(content));
      EXPECT_EQ(pieces, static_cast<int>((size + kPiece - 1) / kPiece));
      const Bytes after = readBytes(out);
      expectOnlySlotTouched(after, bodyLength);
      const Bytes stored(after.begin() + kOffset, after.end() - kMargin);
      EXPECT_EQ(keyed ? createAesGcmEncryptor(kKey)->decrypt(stored) : stored, content);
    }
  }
}

// One ring of pieces kept for file after file, a large file before smaller
// ones: each slot holds exactly its own file's body and id, never bytes a
// larger file left in the ring (a short last piece, fewer pieces than the
// ring holds), and the ring grows only for a file that needs more pieces.
TEST_F(FileBodyPipelineTest, AReusedRingStoresEachFileExactlyItsOwnBytes) {
  const std::vector<std::size_t> sizes = {kPiece * kPipelinePieces * 2 + 17, kPiece + 3, kPiece * 3,
                                          kPiece * kPipelinePieces + 1, 1, 0};
  for (bool keyed : {false, true}) {
    ScratchBuffer ring;
    for (std::size_t size : sizes) {
      SCOPED_TRACE(std::string(keyed ? "keyed, " : "plain, ") + std::to_string(size) + " bytes");
      const Bytes content = patternBytes(size, static_cast<std::uint32_t>(size) + 3);
      const std::size_t bodyLength = static_cast<std::size_t>(storedBodyLength(static_cast<std::int64_t>(size), keyed));
      const fs::path p = source(content);
      const fs::path out = pack(bodyLength);
      const std::optional<ByteSpan> key = keyed ? std::optional<ByteSpan>(ByteSpan(kKey)) : std::nullopt;
      const PipedBody body = pipeBodyIntoPack(p.string(), static_cast<std::int64_t>(size), key,
                                              PackFileTarget{out.string(), kOffset}, ring, {}, kPiece);
      EXPECT_TRUE(body.fits);
      EXPECT_EQ(body.hashHex, hashChunk(content));
      const Bytes after = readBytes(out);
      expectOnlySlotTouched(after, bodyLength);
      const Bytes stored(after.begin() + kOffset, after.end() - kMargin);
      EXPECT_EQ(keyed ? createAesGcmEncryptor(kKey)->decrypt(stored) : stored, content);
      EXPECT_LE(ring.capacity(), kPipelinePieces * kPipelinePieceSize) << "one ring, never one per file";

      // The second reading of a hashed file, through the same ring.
      const fs::path again = pack(bodyLength);
      writeBodyFromFile(p.string(), static_cast<std::int64_t>(size), hashChunk(content), key,
                        PackFileTarget{again.string(), kOffset}, ring);
      const Bytes written = readBytes(again);
      expectOnlySlotTouched(written, bodyLength);
      const Bytes storedAgain(written.begin() + kOffset, written.end() - kMargin);
      EXPECT_EQ(keyed ? createAesGcmEncryptor(kKey)->decrypt(storedAgain) : storedAgain, content);
    }
  }
}

// A file whose length is no longer the slot's is reported, not stored:
// the slot may hold part of it, nothing around it is touched.
TEST_F(FileBodyPipelineTest, AFileOfAnotherLengthDoesNotFit) {
  const std::size_t slotContent = kPiece * 5 + 3;
  for (const std::size_t actual : {slotContent - 1, slotContent + 1, std::size_t{0}, slotContent * 2}) {
    SCOPED_TRACE(std::to_string(actual) + " bytes in a slot for " + std::to_string(slotContent));
    const fs::path p = source(patternBytes(actual, 5));
    const std::size_t bodyLength = slotContent + AesGcmEncryptor::kOverhead;
    const fs::path out = pack(bodyLength);
    const PipedBody body = pipeBodyIntoPack(p.string(), static_cast<std::int64_t>(slotContent), ByteSpan(kKey),
                                            PackFileTarget{out.string(), kOffset}, {}, kPiece);
    EXPECT_FALSE(body.fits);
    EXPECT_TRUE(body.hashHex.empty());
    expectOnlySlotTouched(readBytes(out), bodyLength);
  }
}

// A cancellation between pieces and failures to read or write end the call
// with their own error once the helper threads have stopped.
TEST_F(FileBodyPipelineTest, FailuresAndCancellationPassThrough) {
  const Bytes content = patternBytes(kPiece * kPipelinePieces * 2, 7);
  const fs::path p = source(content);
  const fs::path out = pack(content.size());
  const PackFileTarget target{out.string(), kOffset};
  const auto length = static_cast<std::int64_t>(content.size());

  int pieces = 0;
  EXPECT_THROW(pipeBodyIntoPack(
                   p.string(), length, std::nullopt, target,
                   [&] {
                     if (++pieces == 3) throw BackupCancelledException("Backup cancelled by user");
                   },
                   kPiece),
               BackupCancelledException);
  EXPECT_EQ(pieces, 3);

  EXPECT_THROW(pipeBodyIntoPack((scratch_.root() / "missing").string(), length, std::nullopt, target, {}, kPiece),
               FileSystemError);
  EXPECT_THROW(pipeBodyIntoPack(p.string(), length, std::nullopt,
                                PackFileTarget{(scratch_.root() / "no-pack").string(), kOffset}, {}, kPiece),
               FileSystemError);
  // A pack opened for writing that refuses the bytes: the writing thread's
  // error reaches the caller while the reader waits for room.
  EXPECT_THROW(pipeBodyIntoPack(p.string(), length, std::nullopt, PackFileTarget{"/dev/full", 0}, {}, kPiece),
               FileSystemError);
}

// The second reading of a file hashed before must find the same bytes.
TEST_F(FileBodyPipelineTest, WriteBodyFromFileRefusesAFileThatChangedSinceItWasHashed) {
  const Bytes content = patternBytes(kPiece * 3, 9);
  const fs::path p = source(content);
  const fs::path out = pack(content.size());
  const auto length = static_cast<std::int64_t>(content.size());
  EXPECT_NO_THROW(writeBodyFromFile(p.string(), length, hashChunk(content), std::nullopt,
                                    PackFileTarget{out.string(), kOffset}));
  const Bytes after = readBytes(out);
  EXPECT_EQ(Bytes(after.begin() + kOffset, after.end() - kMargin), content);
  try {
    writeBodyFromFile(p.string(), length, hashChunk(patternBytes(kPiece * 3, 10)), std::nullopt,
                      PackFileTarget{out.string(), kOffset});
    ADD_FAILURE() << "no error";
  } catch (const StateError& e) {
    EXPECT_NE(std::string(e.what()).find("file changed while it was being backed up"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace corvane
