/*
 * Runs real worker threads against files in a scratch folder and compares what comes back with
 * hashes and decryptions computed separately in the test. The reading helpers and id parsing are
 * checked directly; whole requests then go through spawned workers, plain and keyed, with the
 * wantBody and placeBody callbacks deciding where a body goes. Two tests replace or wrap the
 * worker's body to force message orders that ordinary requests do not produce.
 */
#include "services/backup/backup_file_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <future>
#include <thread>

#include "common/errors.h"
#include "encryption/aes_gcm_encryptor.h"
#include "hashing/content_hasher.h"
#include "services/backup/backup_file_worker_pool.h"
#include "services/backup/backup_test_fixture.h"
#include "services/backup/file_content_reader.h"

namespace corvane {
namespace {

using namespace backup_testing;

// Thirty-two bytes make a usable key; the five-byte one in FailuresCrossAsText is refused.
const Bytes kKey(32, 0x42);

class BackupFileWorkerTest : public ::testing::Test {
 protected:
  ScratchFolder scratch_;
  // Writing the same name again replaces the earlier content, which the loop over placed bodies
  // relies on.
  fs::path file(const std::string& name, const Bytes& content) {
    const fs::path p = scratch_.root() / "files" / name;
    writeBytes(p, content);
    return p;
  }
};

TEST_F(BackupFileWorkerTest, PoolSizeMustBePositive) {
  try {
    BackupFileWorkerPool::spawn(std::nullopt, 0);
    FAIL() << "no error";
  } catch (const InvalidArgumentError& e) {
    EXPECT_EQ(e.name(), "size");
    EXPECT_EQ(e.message(), "must be >= 1");
  }
  auto pool = BackupFileWorkerPool::spawn(std::nullopt, 3);
  EXPECT_EQ(pool->workers().size(), 3u);
  pool->shutdownAll();
}

TEST_F(BackupFileWorkerTest, ReadWayDoesNotChangeIdOrPlainPayload) {
  auto pool = BackupFileWorkerPool::spawn(std::nullopt, 1);
  // The sizes lie on either side of the switch: exactly kWholeReadLimit bytes are read whole, one
  // byte more is read in pieces.
  for (std::int64_t size : {kWholeReadLimit, kWholeReadLimit + 1}) {
    const Bytes content = patternBytes(static_cast<std::size_t>(size), 7);
    const fs::path p = file("f" + std::to_string(size), content);
    EXPECT_EQ(readAndHashFile(p.string(), size).readInPieces, size > kWholeReadLimit);
    BackupFileWorkResult r = pool->workers()[0]->processFile(p.string(), size);
    EXPECT_EQ(r.hash, hashChunk(content));
    ASSERT_TRUE(r.payload);
    EXPECT_EQ(*r.payload, content);
    EXPECT_EQ(r.size, size);
  }
  // The reading way follows the requested size, not the size on disk.
  const Bytes small = patternBytes(100, 1);
  const fs::path p = file("small", small);
  // A 100-byte file announced as kWholeReadLimit + 1 still yields its own 100 bytes, so an
  // outdated size neither pads nor cuts the content.
  FileContent asLarge = readAndHashFile(p.string(), kWholeReadLimit + 1);
  EXPECT_TRUE(asLarge.readInPieces);
  EXPECT_EQ(asLarge.bytes, small);
  EXPECT_EQ(asLarge.hashHex, hashChunk(small));
}

TEST(ChunkIdTest, IdsReadIntoPlaceAsChunkIdBytesReadsThemAndRefuseTheSame) {
  const std::string id = hashChunk(Bytes{1, 2, 3, 4});
  Sha256Digest into{};
  chunkIdInto(id, into);
  EXPECT_EQ(Bytes(into.begin(), into.end()), chunkIdBytes(id));
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  chunkIdInto(upper, into);
  EXPECT_EQ(Bytes(into.begin(), into.end()), chunkIdBytes(id));
  // In turn: 63 digits, 66 digits, 64 characters of which two are not hex, and an empty id.
  for (const std::string& bad : {id.substr(1), id + "00", std::string("zz") + id.substr(2), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(chunkIdBytes(bad), InvalidArgumentError);
    EXPECT_THROW(chunkIdInto(bad, into), InvalidArgumentError);
  }
}

// One buffer reused for file after file (larger, smaller, empty, and one
// that needs the buffer to grow) reads each as readAndHashFile does, from its
// offset on, the bytes before it untouched: a smaller file after a larger one
// is exactly its own length and id, whatever the larger one left behind.
TEST_F(BackupFileWorkerTest, ReusedBufferReadsEachFileWhole) {
  ScratchBuffer buffer;
  for (std::size_t offset : {std::size_t{0}, std::size_t{12}}) {
    for (std::size_t size : {std::size_t{70000}, std::size_t{300}, std::size_t{0}, std::size_t{70001},
                             std::size_t{200000}, std::size_t{5}}) {
      SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(size));
      // The seed follows the size, 70000 giving 222 and 70001 giving 223, so bytes left over from
      // an earlier file would not match the pattern expected now.
      const Bytes content = patternBytes(size, static_cast<std::uint32_t>(size % 251));
      const fs::path p = file("f" + std::to_string(size), content);
      // Marks the bytes in front of the offset before the read. With offset 12 the count below
      // must find all 12 markers; with offset 0 there are none to find.
      const std::span<std::uint8_t> head = buffer.grow(offset, 0);
      std::fill(head.begin(), head.end(), std::uint8_t{0xEE});
      const WholeRead read = readAndHashInto(p.string(), buffer, offset);
      EXPECT_EQ(read.length, size);
      EXPECT_EQ(read.hashHex, readAndHashFile(p.string(), static_cast<std::int64_t>(size)).hashHex);
      EXPECT_EQ(Bytes(buffer.data() + offset, buffer.data() + offset + size), content);
      EXPECT_EQ(std::count(buffer.data(), buffer.data() + offset, 0xEE), static_cast<std::ptrdiff_t>(offset));
    }
  }
  // A missing file raises instead of reading as length 0, which is what an existing empty file
  // gives above.
  EXPECT_THROW(readAndHashInto((scratch_.root() / "missing").string(), buffer, 0), FileSystemError);
}

TEST_F(BackupFileWorkerTest, EmptyFileWithAndWithoutKey) {
  const fs::path p = file("empty", {});
  auto plain = BackupFileWorker::spawn(std::nullopt);
  BackupFileWorkResult r = plain->processFile(p.string(), 0);
  EXPECT_EQ(r.hash, hashChunk(Bytes{}));
  // The payload is present with zero bytes. An absent one would mean that the body was not wanted
  // or was placed in a pack.
  EXPECT_EQ(r.payload->size(), 0u);

  auto keyed = BackupFileWorker::spawn(ByteSpan(kKey));
  BackupFileWorkResult e = keyed->processFile(p.string(), 0);
  EXPECT_EQ(e.hash, hashChunk(Bytes{}));
  // Encryption adds 28 bytes even to nothing; the placed bodies below count on the same overhead,
  // 70000 bytes becoming 70028.
  ASSERT_EQ(e.payload->size(), 28u);
  EXPECT_TRUE(createAesGcmEncryptor(kKey)->decrypt(*e.payload).empty());
}

TEST_F(BackupFileWorkerTest, HashFirstEncryptsOnlyWhatIsWanted) {
  const Bytes content = patternBytes(5000, 3);
  const fs::path p = file("a", content);
  auto worker = BackupFileWorker::spawn(ByteSpan(kKey));
  std::string asked;
  BackupFileWorkResult skipped = worker->processFile(p.string(), 5000, [&](const std::string& h) {
    asked = h;
    return false;
  });
  EXPECT_EQ(asked, hashChunk(content));
  EXPECT_EQ(skipped.hash, asked);
  EXPECT_FALSE(skipped.payload);

  // The same worker takes the same file again, showing that a skipped body does not stop it from
  // serving the next request.
  BackupFileWorkResult stored = worker->processFile(p.string(), 5000, [](const std::string&) { return true; });
  ASSERT_TRUE(stored.payload);
  EXPECT_EQ(createAesGcmEncryptor(kKey)->decrypt(*stored.payload), content);
}

// A body placed in a pack file slot is the same blob the worker would send
// back; a file that changes between its hashing and its storing fails, and
// nothing outside its slot is touched.
TEST_F(BackupFileWorkerTest, PlacedBodiesAndFilesChangedBeforeTheyAreStored) {
  // Above the whole-read limit the worker reads the file once for the hash and again for the body,
  // which leaves a gap in which the file can change.
  const std::int64_t large = kWholeReadLimit + 1000;
  struct Case {
    const char* name;
    std::int64_t size;
    bool keyed;
    int change;  // 0 none, 1 same length other bytes, 2 one byte longer, 3 one byte shorter
  };
  const std::vector<Case> cases = {
      {"small, read whole, plain", 70000, false, 0},  {"small, read whole, keyed", 70000, true, 0},
      {"large, streamed, plain", large, false, 0},    {"large, streamed, keyed", large, true, 0},
      {"large, other bytes", large, true, 1},         {"large, grew", large, true, 2},
      {"large, shrank", large, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes content = patternBytes(static_cast<std::size_t>(c.size), 9);
    const fs::path p = file("placed", content);
    const fs::path pack = scratch_.root() / "pack";
    const std::int64_t bodyLength = c.size + (c.keyed ? 28 : 0);
    const std::uint64_t offset = 100;
    // The slot sits between two guards of 100 bytes, all prefilled with 0xEE. For the small keyed
    // case the pack is 100 + 70028 + 100 = 70228 bytes long.
    writeBytes(pack, Bytes(static_cast<std::size_t>(offset + bodyLength + 100), 0xEE));
    auto worker = c.keyed ? BackupFileWorker::spawn(ByteSpan(kKey)) : BackupFileWorker::spawn(std::nullopt);
    // Stays -1 when placeBody is not asked, so the comparison after the request also proves that
    // it was.
    std::int64_t askedLength = -1;
    auto run = [&] {
      return worker->processFile(
          p.string(), c.size,
          [&](const std::string&) {
            // wantBody runs after the first reading and before the body is read again, so
            // rewriting the source here puts the change between the two.
            Bytes changed = content;
            // Flipping one bit keeps the length, so only the content can reveal this change.
            if (c.change == 1) changed[changed.size() / 2] ^= 1;
            if (c.change == 2) changed.push_back(7);
            if (c.change == 3) changed.pop_back();
            if (c.change != 0) writeBytes(p, changed);
            return true;
          },
          [&](const std::string&, std::int64_t length) -> std::optional<PackFileTarget> {
            askedLength = length;
            return PackFileTarget{pack.string(), offset};
          });
    };
    if (c.change != 0) {
      try {
        run();
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        // Said in words: the read went well, no system error belongs here.
        EXPECT_NE(std::string(e.what()).find("file changed while it was being backed up"), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("not stored this time"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("errno"), std::string::npos) << e.what();
      }
    } else {
      BackupFileWorkResult r = run();
      EXPECT_EQ(r.hash, hashChunk(content));
      EXPECT_FALSE(r.payload);
      ASSERT_TRUE(r.placedLength);
      EXPECT_EQ(*r.placedLength, bodyLength);
    }
    // Holds for the changed files too: placeBody is given the length from the first reading, so a
    // file that has since grown by a byte still asks for the original slot size.
    EXPECT_EQ(askedLength, bodyLength);
    // The total length and both guards are checked after failures as well, when the slot itself
    // may hold garbage. A grown file must not spill its extra byte into the guard behind the slot.
    const Bytes after = readBytes(pack);
    ASSERT_EQ(after.size(), offset + bodyLength + 100);
    EXPECT_EQ(Bytes(after.begin(), after.begin() + offset), Bytes(offset, 0xEE));
    EXPECT_EQ(Bytes(after.end() - 100, after.end()), Bytes(100, 0xEE));
    if (c.change == 0) {
      const Bytes body(after.begin() + offset, after.end() - 100);
      EXPECT_EQ(c.keyed ? createAesGcmEncryptor(kKey)->decrypt(body) : body, content);
    }
  }
}

TEST_F(BackupFileWorkerTest, FailuresCrossAsText) {
  auto worker = BackupFileWorker::spawn(std::nullopt);
  try {
    worker->processFile((scratch_.root() / "missing").string(), 3);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // Only the text of the worker's error reaches the caller, so the system's wording is looked
    // for in what() rather than in an error type or code.
    EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
  }
  // A bad key makes every file fail, never a plaintext payload.
  auto badKey = BackupFileWorker::spawn(ByteSpan(Bytes(5, 1)));
  const fs::path p = file("x", patternBytes(10, 1));
  try {
    // Spawning with the five-byte key succeeded; the encryptor's error shows up only with a
    // request. A worker that started is therefore no proof of a usable key.
    badKey->processFile(p.string(), 10);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // rfind() limited to position 0 is a prefix test: it returns 0 only when the text starts with
    // this phrase, and whatever follows the colon is left open.
    EXPECT_EQ(std::string(e.what()).rfind("BackupFileWorker: failed to construct encryptor: ", 0), 0u) << e.what();
  }
}

TEST_F(BackupFileWorkerTest, CancelAndShutdown) {
  const fs::path p = file("x", patternBytes(10, 1));
  auto pool = BackupFileWorkerPool::spawn(std::nullopt, 2);
  pool->cancelAll();
  EXPECT_THROW(pool->workers()[0]->processFile(p.string(), 10), BackupFileWorkerCancelled);
  pool->shutdownAll();
  // Repeating the shutdown must do no harm, since the pool's destructor calls it once more.
  pool->shutdownAll();
  try {
    // This worker is both cancelled and shut down by now; getting StateError shows that the
    // shutdown takes precedence over the cancellation.
    pool->workers()[1]->processFile(p.string(), 10);
    FAIL() << "no error";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "BackupFileWorker is already shut down");
  }
  EXPECT_STREQ(BackupFileWorkerCancelled().what(), "BackupFileWorkerCancelled");
}

TEST_F(BackupFileWorkerTest, WorkerCancelledBeforeTakingARequestAnswersCancelled) {
  // A worker that has received "cancel" answers later requests "cancelled",
  // even when the handle did not refuse them itself.
  auto body = [](WorkerContext& c, BackupFileWorkerBootstrap& b) {
    // Queued before the production loop starts, so the worker reads it ahead of any request. The
    // handle's own cancel() is not called, which leaves the refusal to the worker's answer.
    c.inbox().send(Message{{"type", "cancel"}});
    backupFileWorkerEntry(c, b);
  };
  auto worker = BackupFileWorker::spawnWithBody(std::nullopt, body);
  const fs::path p = file("x", patternBytes(10, 1));
  EXPECT_THROW(worker->processFile(p.string(), 10), BackupFileWorkerCancelled);
}

TEST_F(BackupFileWorkerTest, ShutdownFailsTheRequestInFlightAndStrayRepliesAreIgnored) {
  // Declared before the worker, whose thread holds a reference to it: locals are destroyed in
  // reverse order, so the worker ends first.
  std::promise<void> requestSeen;
  auto body = [&requestSeen](WorkerContext& c, BackupFileWorkerBootstrap&) {
    c.send(Message{{"type", "reply"}, {"id", 99}, {"hash", "stray"}});  // before ready: held back
    c.send(Message{{"type", "ready"}});
    while (auto m = c.inbox().receive()) {
      if (textField(*m, "type") == "process") {
        // Neither message answers the request: the first carries an id nobody awaits, the second
        // is not a map. If either were accepted, the request would end before the shutdown and
        // inFlight would not report the cancellation.
        c.send(Message{{"type", "reply"}, {"id", 1234}, {"hash", "stray"}});
        c.send(Message("not a map"));
        requestSeen.set_value();
      }
      // No true reply is ever sent, so the request can end only through shutdown(); returning here
      // lets the thread finish by itself.
      if (textField(*m, "type") == "shutdown") return;
    }
  };
  auto worker = BackupFileWorker::spawnWithBody(std::nullopt, body);
  // processFile() blocks until the shutdown below, so it needs a thread of its own.
  auto inFlight = std::async(std::launch::async, [&] { return worker->processFile("/nowhere", 1); });
  // Without this wait the shutdown could come before the request, which would then raise
  // StateError instead of the cancellation.
  requestSeen.get_future().wait();
  worker->shutdown();
  EXPECT_THROW(inFlight.get(), BackupFileWorkerCancelled);
  worker->shutdown();
}

}  // namespace
}  // namespace corvane
