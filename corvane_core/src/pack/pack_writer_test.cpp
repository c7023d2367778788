/*
 * Checks that chunk bodies gathered into a pack and its index come out as the same bytes wherever
 * they were kept: in memory, in an unlinked spool file, or in a pack file that others write into.
 * The comparison tests feed the same bodies to a plain in-memory writer and to one set up to
 * spill, fail or reserve, then compare both outputs byte for byte. Spool failures come from a
 * wrapper round the real file, steered by a struct that the fixture owns and a test can change
 * while its writer is in use. Appends have to come first in a test, because building the index or
 * opening a stream closes the writer to more bodies.
 */
#include "pack/pack_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/errors.h"
#include "pack/pack_format.h"
#include "pack/pack_reader.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Bytes climb by 7 and wrap at 256, so two bodies of the same non-zero size differ whenever their
// seeds do. With size 0 the seed has no effect.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

Bytes digestOf(ByteSpan body) {
  auto d = sha256(body);
  return Bytes(d.begin(), d.end());
}

// Takes the stream by value and reads on from wherever it stands, so a partly read stream that is
// moved in yields only its remainder. The piece sizes show where the stream cut its blocks, which
// the joined bytes cannot.
Bytes drainBlocks(PackStream stream, std::vector<std::size_t>* pieceSizes = nullptr) {
  Bytes out;
  while (auto piece = stream.nextBlock()) {
    if (pieceSizes) pieceSizes->push_back(piece->size());
    out.insert(out.end(), piece->begin(), piece->end());
  }
  return out;
}

// A count of 0 is taken as the end of the stream, so capacity must be at least 1. A short read is
// fine, as only the n bytes delivered are kept.
Bytes drainRead(PackStream stream, std::size_t capacity) {
  Bytes out;
  Bytes buffer(capacity);
  while (std::size_t n = stream.read(buffer.data(), buffer.size())) out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  return out;
}

// A real spool file that can be told to fail: a write that stops half-way, or
// one failed read.
struct SpoolFaults {
  // The count in writes starts at 0, so -1 matches no call and leaves writing intact.
  int failWriteNumber = -1;  // 0-based number of the write call that fails
  bool failNextRead = false;
  int writes = 0;
};

// Owns the real spool but only borrows the faults, which must outlive it. Only the single-piece
// write is overridden; the base class's write of several pieces loops over that one, so there each
// piece counts as one write.
class FaultySpool : public SpoolFile {
 public:
  FaultySpool(std::unique_ptr<SpoolFile> real, SpoolFaults* faults) : real_(std::move(real)), faults_(faults) {}
  void writeAt(std::uint64_t offset, ByteSpan data) override {
    // The counter moves on even for the failing call, so the next write gets a new number and
    // succeeds.
    if (faults_->writes++ == faults_->failWriteNumber) {
      // Half of the data really lands in the file before the throw, so a test can prove that a
      // later body covers such leftovers.
      real_->writeAt(offset, data.first(data.size() / 2));
      throw FileSystemError("write of pack spool file failed", "fake", ENOSPC);
    }
    real_->writeAt(offset, data);
  }
  void readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (faults_->failNextRead) {
      // Cleared before the throw, which makes the fault one-shot: a retry reaches the real file. A
      // const method can do this because the flag lies behind a pointer.
      faults_->failNextRead = false;
      throw FileSystemError("read of pack spool file failed", "fake", EIO);
    }
    real_->readAt(offset, out);
  }

 private:
  std::unique_ptr<SpoolFile> real_;
  SpoolFaults* faults_;
};

class PackWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvane-pack-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so tmpl has to be a mutable
    // string and is copied to scratch_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    scratch_ = tmpl;
    setenv("PROGRAMDATA", (scratch_ / "programdata").c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch_ / "xdg").c_str(), 1);
    spoolDir_ = scratch_ / "spool";
    fs::create_directories(spoolDir_);
  }
  // Runs after the test body has returned, when the writers local to it are already destroyed.
  void TearDown() override { fs::remove_all(scratch_); }

  // The threshold limits the running total, not one body, and reaching it exactly still counts as
  // fitting: with 10, a first body of 10 stays in memory and a following one of 5 goes to the
  // spool. The default block of 4 MiB exceeds every body used here.
  PackWriterOptions spoolingOptions(std::size_t threshold, std::size_t blockSize = 4u << 20) {
    PackWriterOptions options;
    options.memoryThreshold = threshold;
    options.spoolFolder = spoolDir_;
    options.streamBlockSize = blockSize;
    return options;
  }

  PackWriterOptions faultyOptions(std::size_t threshold) {
    PackWriterOptions options = spoolingOptions(threshold);
    // Captures the fixture, so a writer with these options must not outlive it. Every spool opened
    // this way shares faults_, and its write count with it.
    options.openSpool = [this](const fs::path& folder) {
      return std::make_unique<FaultySpool>(openTempSpoolFile(folder), &faults_);
    };
    return options;
  }

  // Appends bodies of the given sizes, each with its own digest.
  static void appendAll(PackWriter& writer, const std::vector<std::size_t>& sizes) {
    // Body i always gets seed i, so two writers given the same sizes receive identical bodies, and
    // a test can rebuild body i as pattern(size, i).
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      Bytes body = pattern(sizes[i], static_cast<std::uint8_t>(i));
      // Has to be computed before the body is moved away in the next statement.
      Bytes hash = digestOf(body);
      writer.appendChunk(std::move(body), hash);
    }
  }

  fs::path scratch_;
  fs::path spoolDir_;
  SpoolFaults faults_;
};

TEST_F(PackWriterTest, EmptyWriterGivesHeaderOnlyFiles) {
  PackWriter writer;
  EXPECT_EQ(writer.chunkCount(), 0u);
  EXPECT_EQ(writer.totalPackSize(), 16);
  EXPECT_EQ(writer.totalChunkBytes(), 0);
  EXPECT_EQ(writer.buildIdxBytes(), buildIdxHeader(0));
  std::vector<std::size_t> pieces;
  EXPECT_EQ(drainBlocks(writer.streamPack(), &pieces), buildPackHeader());
  EXPECT_EQ(pieces, std::vector<std::size_t>{16});
  EXPECT_EQ(PackIndex::parse(writer.buildIdxBytes()).chunkCount(), 0u);
}

// Entry offsets count from the first body, not from the start of the file. The second body has
// offset 10, and the 16-byte header puts it at 26 in the file; the whole pack is 16 + 10 + 20 = 46
// bytes.
TEST_F(PackWriterTest, BodiesLieBackToBackAfterTheHeader) {
  PackWriter writer;
  Bytes first = pattern(10, 1), second = pattern(20, 2);
  PackEntry a = writer.appendChunk(first, digestOf(first), 100);
  PackEntry b = writer.appendChunk(second, digestOf(second));
  EXPECT_EQ(a.offset, 0);
  EXPECT_EQ(a.length, 10);
  EXPECT_EQ(b.offset, 10);
  EXPECT_EQ(b.length, 20);
  EXPECT_EQ(writer.totalPackSize(), 46);
  EXPECT_EQ(writer.totalChunkBytes(), 120);  // the plaintext size given, then the body length

  PackIndex index = PackIndex::parse(writer.buildIdxBytes());
  ASSERT_EQ(index.entries().size(), 2u);
  // Chunk ids in the index are the chunk ids of the bodies' plaintext.
  EXPECT_EQ(index.entries()[1].first, hashChunk(second));
  AbsoluteByteRange range = PackBodyReader::absoluteRangeFor(index.entries()[1].second);
  EXPECT_EQ(range, (AbsoluteByteRange{26, 20}));

  std::vector<std::size_t> pieces;
  Bytes pack = drainBlocks(writer.streamPack(), &pieces);
  EXPECT_EQ(pieces, (std::vector<std::size_t>{16, 10, 20}));
  ASSERT_EQ(pack.size(), 46u);
  EXPECT_EQ(Bytes(pack.begin(), pack.begin() + 16), buildPackHeader());
  EXPECT_EQ(Bytes(pack.begin() + 26, pack.begin() + 46), second);
}

// Each finaliser gets a fresh writer, because one writer can be closed only once. The refused
// 3-byte body must leave one chunk and 16 + 5 = 21 bytes.
TEST_F(PackWriterTest, FinalisingOperationsCloseTheWriterForGood) {
  const char* const finalisers[] = {"buildIdxBytes", "streamPack"};
  for (std::string finaliser : finalisers) {
    PackWriter writer;
    appendAll(writer, {5});
    if (finaliser == "buildIdxBytes") {
      writer.buildIdxBytes();
    } else {
      // Creating the stream finalises it, so its length can no longer change.
      PackStream stream = writer.streamPack();
      EXPECT_EQ(stream.totalSize(), 21);
    }
    Bytes body(3, 9);
    try {
      writer.appendChunk(body, digestOf(body));
      ADD_FAILURE() << finaliser << ": append succeeded";
    } catch (const StateError& e) {
      EXPECT_STREQ(e.what(), "PackWriter has already been finalised") << finaliser;
    }
    EXPECT_EQ(writer.chunkCount(), 1u) << finaliser;
    EXPECT_EQ(writer.totalPackSize(), 21) << finaliser;
  }
}

TEST_F(PackWriterTest, IndexIsBuiltOnceAndStreamsRepeat) {
  PackWriter writer;
  appendAll(writer, {3, 4});
  // A copy on purpose: a reference would make the next check compare the cached index with itself.
  Bytes first = writer.buildIdxBytes();
  EXPECT_EQ(writer.buildIdxBytes(), first);
  // Equal addresses prove that later calls return the same stored buffer rather than an equal
  // rebuilt one.
  EXPECT_EQ(&writer.buildIdxBytes(), &writer.buildIdxBytes());
  EXPECT_EQ(first.size(), 16u + 2 * 48);
  EXPECT_EQ(drainBlocks(writer.streamPack()), drainBlocks(writer.streamPack()));
}

// Both copies take space, 16 + 8 + 8 = 32 bytes, and both count as chunks. The parsed index keeps
// one entry per hash, and the later copy at offset 8 wins.
TEST_F(PackWriterTest, DuplicateHashesAreStoredTwice) {
  PackWriter writer;
  Bytes body = pattern(8, 3);
  writer.appendChunk(body, digestOf(body));
  writer.appendChunk(body, digestOf(body));
  EXPECT_EQ(writer.chunkCount(), 2u);
  EXPECT_EQ(writer.totalPackSize(), 32);
  PackIndex index = PackIndex::parse(writer.buildIdxBytes());
  EXPECT_EQ(index.chunkCount(), 2u);
  ASSERT_EQ(index.entries().size(), 1u);
  EXPECT_EQ(index.entries()[0].second, (ChunkLocation{8, 8}));
}

TEST_F(PackWriterTest, BadHashIsRefusedAndChangesNothing) {
  PackWriter writer;
  appendAll(writer, {4});
  // Covers an empty hash, one byte to either side of the required 32, and double the length. Had a
  // refused append counted its plaintext size of 5, the total of 4 checked below would have grown.
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    try {
      writer.appendChunk(Bytes(5, 1), Bytes(size, 1), 5);
      ADD_FAILURE() << size << ": append succeeded";
    } catch (const InvalidArgumentError& e) {
      EXPECT_EQ(e.name(), "hash.length");
      EXPECT_EQ(std::string(e.what()),
                "Invalid argument (hash.length): must be exactly 32 bytes (raw SHA-256): " + std::to_string(size));
    }
  }
  EXPECT_EQ(writer.chunkCount(), 1u);
  EXPECT_EQ(writer.totalPackSize(), 20);
  EXPECT_EQ(writer.totalChunkBytes(), 4);
  EXPECT_FALSE(writer.isFinalized());
}

// Bodies of mixed sizes, some empty, written once in memory and again past
// thresholds that spill at different points, read back in different block
// sizes: the files must not depend on where the bodies were kept.
TEST_F(PackWriterTest, SpoolingGivesByteIdenticalFiles) {
  // The running totals are 10, 10, 30, 63, 64, 64, 128 and 135, and these decide which body first
  // passes a threshold.
  const std::vector<std::size_t> sizes = {10, 0, 20, 33, 1, 0, 64, 7};
  PackWriter reference;
  appendAll(reference, sizes);
  const Bytes idx = reference.buildIdxBytes();
  const Bytes pack = drainBlocks(reference.streamPack());
  ASSERT_EQ(pack.size(), 16u + 135);

  struct Case {
    std::size_t threshold;
    std::size_t blockSize;
  };
  // Threshold 0 spills from the first non-empty body, 15 at the body of 20, 30 at the body of 33
  // since 30 itself still fits, and 100 at the body of 64. With 135 everything stays in memory.
  for (Case c : {Case{0, 4u << 20}, Case{0, 1}, Case{15, 7}, Case{30, 16}, Case{100, 3}, Case{135, 1}}) {
    SCOPED_TRACE("threshold " + std::to_string(c.threshold) + ", block " + std::to_string(c.blockSize));
    PackWriter writer(spoolingOptions(c.threshold, c.blockSize));
    appendAll(writer, sizes);
    EXPECT_EQ(writer.totalPackSize(), reference.totalPackSize());
    EXPECT_EQ(writer.buildIdxBytes(), idx);
    std::vector<std::size_t> pieces;
    EXPECT_EQ(drainBlocks(writer.streamPack(), &pieces), pack);
    // Starts at 1 because the 16-byte header is one piece even when the block size is 1. The bound
    // allows 64, the largest body, so that a body held in memory may come out whole.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      EXPECT_LE(pieces[i], std::max<std::size_t>(c.blockSize, 64));
    }
    // The capacities go from one byte up to more than the whole pack of 151 bytes, so reads both
    // split pieces and span several of them.
    for (std::size_t capacity : {1u, 5u, 16u, 1000u}) {
      EXPECT_EQ(drainRead(writer.streamPack(), capacity), pack) << "capacity " << capacity;
    }
  }
}

// Threshold 12 keeps the body of 10 in memory and spills the one of 20, so the stream crosses from
// one place to the other. After 10 of the 16 header bytes are read, nextBlock must give the other
// 6, and the moved stream must go on from there.
TEST_F(PackWriterTest, ReadAndNextBlockShareOnePosition) {
  PackWriter writer(spoolingOptions(12, 8));
  appendAll(writer, {10, 20, 5});
  const Bytes pack = drainBlocks(writer.streamPack());
  PackStream stream = writer.streamPack();
  EXPECT_EQ(stream.totalSize(), 51);
  Bytes out(10);
  ASSERT_EQ(stream.read(out.data(), 10), 10u);  // inside the header, which is one piece
  auto rest = stream.nextBlock();               // the rest of that piece
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 6u);
  out.insert(out.end(), rest->begin(), rest->end());
  Bytes tail = drainRead(std::move(stream), 3);
  out.insert(out.end(), tail.begin(), tail.end());
  EXPECT_EQ(out, pack);
}

TEST_F(PackWriterTest, SpoolFileLeavesNothingInItsFolder) {
  {
    PackWriter writer(spoolingOptions(0));
    appendAll(writer, {100, 200});
    // The spool is unlinked as soon as it exists: a crash leaves nothing.
    EXPECT_TRUE(fs::is_empty(spoolDir_));
    EXPECT_EQ(drainBlocks(writer.streamPack()).size(), 316u);
  }
  EXPECT_TRUE(fs::is_empty(spoolDir_));
}

TEST_F(PackWriterTest, DefaultSpoolFolderIsTheSystemTemporaryFolder) {
  const char* old = std::getenv("TMPDIR");
  // Copied because the setenv below may invalidate the pointer from getenv. After that, old serves
  // only as a flag for whether the variable was set.
  std::string saved = old ? old : "";
  fs::path tmp = scratch_ / "tmp";
  fs::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  PackWriterOptions options;
  options.memoryThreshold = 0;
  fs::path seen;
  options.openSpool = [&seen](const fs::path& folder) {
    seen = folder;
    return openTempSpoolFile(folder);
  };
  PackWriter writer(options);
  appendAll(writer, {4});
  // Restored only after the append, since the folder may be looked up as late as when the spool is
  // opened. Threshold 0 makes the 4-byte body open it.
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  EXPECT_EQ(seen, tmp);
}

// The first body fills the threshold of 10 exactly and needs no spool, so the missing folder goes
// unnoticed until the second one. That append must fail alone and leave a writer that can still be
// finalised.
TEST_F(PackWriterTest, MissingSpoolFolderFailsTheAppendOnly) {
  PackWriterOptions options = spoolingOptions(10);
  options.spoolFolder = scratch_ / "does-not-exist";
  PackWriter writer(options);
  appendAll(writer, {10});
  Bytes big = pattern(5, 9);
  EXPECT_THROW(writer.appendChunk(big, digestOf(big)), FileSystemError);
  EXPECT_EQ(writer.chunkCount(), 1u);
  EXPECT_EQ(writer.totalPackSize(), 26);
  EXPECT_EQ(writer.totalChunkBytes(), 10);

  PackWriter reference;
  appendAll(reference, {10});
  EXPECT_EQ(writer.buildIdxBytes(), reference.buildIdxBytes());
  EXPECT_EQ(drainBlocks(writer.streamPack()), drainBlocks(reference.streamPack()));
}

TEST_F(PackWriterTest, FailedSpoolWriteLeavesNoPartialEntry) {
  faults_.failWriteNumber = 1;  // the second body that reaches the spool
  PackWriter writer(faultyOptions(15));
  appendAll(writer, {10, 20});  // 10 in memory, 20 spooled
  // Write 0 carried the body of 20. Write 1 is this one, and 20 of its 40 bytes reach the file
  // before the throw. Neither its length nor the plaintext size of 999 may show in the totals.
  Bytes lost = pattern(40, 0xAA);
  EXPECT_THROW(writer.appendChunk(lost, digestOf(lost), 999), FileSystemError);
  EXPECT_EQ(writer.chunkCount(), 2u);
  EXPECT_EQ(writer.totalPackSize(), 46);
  EXPECT_EQ(writer.totalChunkBytes(), 30);

  // The next body takes the failed one's place, over its half-written bytes.
  Bytes next = pattern(30, 3);
  PackEntry entry = writer.appendChunk(next, digestOf(next));
  // The offset is 10 + 20, as if the failed append had never taken place.
  EXPECT_EQ(entry.offset, 30);

  PackWriter reference;
  appendAll(reference, {10, 20});
  reference.appendChunk(next, digestOf(next));
  EXPECT_EQ(writer.buildIdxBytes(), reference.buildIdxBytes());
  EXPECT_EQ(drainBlocks(writer.streamPack()), drainBlocks(reference.streamPack()));
}

TEST_F(PackWriterTest, FailedSpoolReadCanBeRetried) {
  PackWriter writer(faultyOptions(0));
  appendAll(writer, {10, 20});
  PackStream stream = writer.streamPack();
  ASSERT_EQ(stream.nextBlock()->size(), 16u);
  // Set only after the header has been taken, so the fault strikes the first body. With threshold
  // 0 both bodies lie in the spool.
  faults_.failNextRead = true;
  EXPECT_THROW(stream.nextBlock(), FileSystemError);
  // The failed call must not have moved the position: the retry still yields all of 10 + 20 bytes,
  // and the second body starts at byte 10 of them.
  Bytes rest = drainBlocks(std::move(stream));
  EXPECT_EQ(rest.size(), 30u);
  EXPECT_EQ(Bytes(rest.begin() + 10, rest.end()), pattern(20, 1));
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// Pack file mode: entries reserved, written by someone else into the file,
// then committed or aborted in any order. The finished file must be exactly
// the pack a plain writer builds from the committed bodies alone, whichever
// entries were dropped and wherever they lay.
class PackFileModeTest : public PackWriterTest {
 protected:
  PackWriterOptions packFileOptions(std::size_t blockSize = 4u << 20) {
    PackWriterOptions options = spoolingOptions(0, blockSize);
    // No file of this name may exist when the writer creates its own, because it refuses to take
    // over an existing one.
    options.packFile = scratch_ / "run.pack.tmp";
    options.writebackStep = 8;
    return options;
  }

  // Writes through a handle of its own, as an outside producer would. The mode r+b keeps what the
  // file already holds, where wb would empty it, so wb is used only for a file that does not exist
  // yet. Closing flushes the bytes, so they are in the file before any commit.
  static void writeAt(const fs::path& path, std::uint64_t offset, ByteSpan bytes) {
    FILE* f = std::fopen(path.c_str(), fs::exists(path) ? "r+b" : "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, static_cast<long>(offset), SEEK_SET), 0);
    if (!bytes.empty()) {
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
  }

  // A file that cannot be opened gives no bytes, which cannot pass for a pack, since even an empty
  // pack has its header.
  static Bytes fileBytes(const fs::path& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    Bytes out;
    if (!f) return out;
    std::uint8_t buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
  }
};

TEST_F(PackFileModeTest, FinishedFileIsThePackOfTheCommittedBodies) {
  // Each step: 'a' appends through the writer, 'r' reserves (and writes the
  // body into the file at once), 'c'/'x' commit/abort the reservation number
  // `which` of the case (counted from 0), 'p' reserves and leaves it pending;
  // 'u' reserves without the chunk id, which its commit then gives.
  struct Step {
    char op;
    std::size_t size = 0;
    std::size_t which = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Reservation numbers count 'r', 'p' and 'u' steps alike. In the third case bodies of 12, 30, 7,
  // 9 and 3 are laid down and the 30 is aborted, so the finished file must hold the 12 at 16, the
  // 7 at 28, the 9 at 35 and the 3 at 44, and end at 47.
  const std::vector<Case> cases = {
      {"all committed", {{'r', 10}, {'a', 5}, {'c', 0, 0}, {'r', 0}, {'c', 0, 1}, {'r', 33}, {'c', 0, 2}}},
      {"aborted at the end is cut off", {{'a', 4}, {'r', 20}, {'x', 0, 0}, {'a', 6}}},
      {"aborted in the middle is moved over",
       {{'r', 12}, {'r', 30}, {'a', 7}, {'r', 9}, {'x', 0, 1}, {'c', 0, 2}, {'c', 0, 0}, {'a', 3}}},
      {"dropped in the middle, then the tail behind it",
       {{'r', 5}, {'r', 6}, {'r', 7}, {'r', 8}, {'x', 0, 2}, {'c', 0, 0}, {'x', 0, 3}, {'c', 0, 1}, {'r', 4},
        {'c', 0, 4}, {'a', 2}}},
      {"pending at the end is dropped", {{'a', 11}, {'r', 9}, {'c', 0, 0}, {'p', 14}, {'a', 1}}},
      {"pending in the middle is dropped", {{'r', 3}, {'p', 14}, {'r', 6}, {'c', 0, 2}, {'c', 0, 0}}},
      {"nothing kept", {{'r', 8}, {'x', 0, 0}}},
      {"named at commit, one moved over an aborted one",
       {{'u', 10}, {'a', 5}, {'u', 7}, {'r', 3}, {'c', 0, 0}, {'x', 0, 1}, {'c', 0, 2}, {'u', 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Does nothing when the file is absent; a leftover would make the next writer fail to create
    // its own.
    fs::remove(scratch_ / "run.pack.tmp");
    PackWriter reference;
    PackWriter writer(packFileOptions(5));
    std::vector<std::pair<PackReservation, Bytes>> reserved;  // with the body each stands for
    std::vector<int> settled;                                 // per reservation: 0 open, 1 commit, 2 abort
    std::vector<bool> unnamed;                                // per reservation: reserved without its id
    std::uint8_t seed = 1;
    std::vector<std::pair<std::size_t, Bytes>> order;         // pack order of bodies: (reservation or npos, body)
    for (const Step& s : c.steps) {
      if (s.op == 'a' || s.op == 'r' || s.op == 'p' || s.op == 'u') {
        Bytes body = pattern(s.size, seed++);
        const Bytes hash = digestOf(body);
        if (s.op == 'a') {
          // SIZE_MAX marks a body appended directly, which has no reservation to look up and is
          // always kept.
          order.emplace_back(SIZE_MAX, body);
          writer.appendChunk(body, hash);
        } else {
          const PackReservation r = writer.reserveEntry(s.op == 'u' ? Bytes() : hash,
                                                        static_cast<std::int64_t>(body.size()), std::nullopt);
          unnamed.push_back(s.op == 'u');
          // Done for pending and later aborted entries as well, so the file really holds bytes
          // that finishing has to cut off or move over.
          writeAt(writer.packFilePath(), r.fileOffset, body);
          // Must come before reserved grows, since its size at this point is the number the new
          // reservation will get.
          order.emplace_back(reserved.size(), body);
          reserved.emplace_back(r, body);
          settled.push_back(0);
        }
      } else {
        if (s.op == 'c') {
          const Bytes& body = reserved[s.which].second;
          // An empty id means that the reservation already named the entry; only a 'u' entry gets
          // its digest here.
          writer.commitEntry(reserved[s.which].first.entry, unnamed[s.which] ? digestOf(body) : Bytes());
        }
        else writer.abortEntry(reserved[s.which].first.entry);
        settled[s.which] = s.op == 'c' ? 1 : 2;
      }
    }
    // Follows the order in which places were taken in the file, not the order of the commits. A
    // reservation still at 0, never settled, is left out just like an aborted one.
    for (const auto& [which, body] : order) {
      if (which == SIZE_MAX || settled[which] == 1) reference.appendChunk(body, digestOf(body));
    }
    // Until the file is finished, pending entries still count as chunks while aborted ones do not.
    // Finishing drops the pending ones, so the two counts then agree.
    EXPECT_EQ(writer.chunkCount(), reference.chunkCount() + writer.pendingCount());
    const fs::path path = writer.finishPackFile();
    EXPECT_EQ(writer.pendingCount(), 0u);
    EXPECT_EQ(writer.chunkCount(), reference.chunkCount());
    EXPECT_EQ(writer.totalPackSize(), reference.totalPackSize());
    EXPECT_EQ(writer.buildIdxBytes(), reference.buildIdxBytes());
    const Bytes pack = drainBlocks(reference.streamPack());
    EXPECT_EQ(fileBytes(path), pack);
    EXPECT_EQ(drainRead(writer.streamPack(), 7), pack);
    EXPECT_THROW(writer.reserveEntry(digestOf({}), 1, std::nullopt), StateError);
  }
}

// Bodies appended together make the same pack as one by one, however many
// (more than one system call takes) and however small; a bad id anywhere in
// the batch appends none of them.
TEST_F(PackFileModeTest, BodiesAppendedTogetherMakeTheSamePack) {
  PackWriter reference;
  PackWriter writer(packFileOptions());
  // Puts one body in front, so the batch starts at 23 in the file instead of right after the
  // header.
  writer.appendChunk(pattern(7, 1), digestOf(pattern(7, 1)));
  reference.appendChunk(pattern(7, 1), digestOf(pattern(7, 1)));
  std::vector<Bytes> hashes;
  std::vector<PackWriter::ChunkToAppend> batch;
  // Every third body is empty, and so are the multiples of 41. That leaves 1626 bodies with bytes,
  // more than the 1024 pieces the spool file passes to one pwritev. The plaintext size is i, so
  // totalChunkBytes differs from the stored length.
  for (std::size_t i = 0; i < 2500; ++i) {
    const Bytes body = pattern(i % 3 == 0 ? 0 : i % 41, static_cast<std::uint8_t>(i));
    hashes.push_back(digestOf(body));
    reference.appendChunk(body, hashes.back(), static_cast<std::int64_t>(i));
  }
  for (std::size_t i = 0; i < 2500; ++i) {
    batch.push_back({pattern(i % 3 == 0 ? 0 : i % 41, static_cast<std::uint8_t>(i)), hashes[i],
                     static_cast<std::int64_t>(i)});
  }
  writer.appendChunks(batch);

  std::vector<PackWriter::ChunkToAppend> bad;
  // The entry with the full-length id comes first, so checking ids only while appending would
  // already have stored it and raised the count above 2501.
  bad.push_back({pattern(5, 2), hashes[0], std::nullopt});
  bad.push_back({pattern(5, 3), ByteSpan(hashes[1]).first(31), std::nullopt});
  EXPECT_THROW(writer.appendChunks(bad), InvalidArgumentError);

  EXPECT_EQ(writer.chunkCount(), reference.chunkCount());
  EXPECT_EQ(writer.totalPackSize(), reference.totalPackSize());
  EXPECT_EQ(writer.totalChunkBytes(), reference.totalChunkBytes());
  EXPECT_EQ(writer.buildIdxBytes(), reference.buildIdxBytes());
  EXPECT_EQ(fileBytes(writer.finishPackFile()), drainBlocks(reference.streamPack()));
}

TEST_F(PackFileModeTest, ReservationsAreCheckedAndTheFileGoesWithTheWriter) {
  fs::path path;
  {
    PackWriter writer(packFileOptions());
    path = writer.packFilePath();
    const Bytes hash = digestOf(pattern(3, 1));
    EXPECT_THROW(writer.reserveEntry(Bytes(31), 1, std::nullopt), InvalidArgumentError);
    EXPECT_THROW(writer.reserveEntry(hash, -1, std::nullopt), InvalidArgumentError);
    // The offset of 16 shows that the two refused reservations took no space. The plaintext size
    // of 100 is what the total counts after the commit, not the 3 stored bytes.
    const PackReservation r = writer.reserveEntry(hash, 3, 100);
    EXPECT_EQ(r.fileOffset, 16u);
    writer.commitEntry(r.entry);
    EXPECT_EQ(writer.totalChunkBytes(), 100);
    EXPECT_THROW(writer.commitEntry(r.entry), StateError);  // settled already
    EXPECT_THROW(writer.abortEntry(r.entry), StateError);
    EXPECT_THROW(writer.abortEntry(7), StateError);         // never reserved

    // A commit names an entry reserved without its id, and only that: the
    // entry stays reserved when the id is missing or is not the reserved one.
    const PackReservation unnamed = writer.reserveEntry(Bytes(), 2, std::nullopt);
    EXPECT_THROW(writer.commitEntry(unnamed.entry), InvalidArgumentError);
    EXPECT_THROW(writer.commitEntry(unnamed.entry, Bytes(31)), InvalidArgumentError);
    const PackReservation named = writer.reserveEntry(hash, 4, std::nullopt);
    EXPECT_THROW(writer.commitEntry(named.entry, digestOf(pattern(4, 9))), InvalidArgumentError);
    // All three refused commits left their entries open, so both can still be settled below.
    // Repeating the reserved id at commit is allowed.
    EXPECT_EQ(writer.pendingCount(), 2u);
    writer.commitEntry(named.entry, hash);
    writer.commitEntry(unnamed.entry, digestOf(pattern(2, 2)));
    EXPECT_EQ(writer.pendingCount(), 0u);
    EXPECT_TRUE(fs::exists(path));
  }
  // The writer was never finished, and destroying it removed the file.
  EXPECT_FALSE(fs::exists(path));

  // Outside pack file mode nothing can be reserved, and an existing file is
  // never taken over.
  PackWriter plain(spoolingOptions(0));
  // Hash and size are valid here, so the missing pack file mode is the only reason to refuse.
  EXPECT_THROW(plain.reserveEntry(digestOf({}), 0, std::nullopt), StateError);
  EXPECT_THROW(plain.finishPackFile(), StateError);
  writeAt(scratch_ / "taken", 0, Bytes{1});
  PackWriterOptions options = packFileOptions();
  options.packFile = scratch_ / "taken";
  // Construction succeeds although the name is taken; the clash shows at the first append, which
  // needs the file.
  PackWriter clash(options);
  EXPECT_THROW(clash.appendChunk(Bytes{1}, digestOf(Bytes{1})), FileSystemError);
  EXPECT_EQ(clash.chunkCount(), 0u);
}

}  // namespace
}  // namespace corvane
