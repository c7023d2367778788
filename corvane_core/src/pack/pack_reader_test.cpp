/*
 * Checks how raw index bytes become chunk locations, which malformed inputs raise FormatError, and
 * how a location becomes a byte range of the pack. The parse tests build an index by hand with
 * idxFile() and compare ids against hashChunk(), which ties the raw digest in a record to the hex
 * id. Error tests go through formatErrorOf(), so they compare the whole message. The last tests
 * call absoluteRangeFor() directly, without an index.
 */
#include "pack/pack_reader.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/errors.h"
#include "hashing/content_hasher.h"
#include "pack/pack_format.h"

namespace corvane {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

Bytes digestOf(const std::string& text) {
  auto d = sha256(toBytes(text));
  return Bytes(d.begin(), d.end());
}

// An index file from raw records (digest, offset, length as unsigned).
Bytes idxFile(std::uint32_t count, const std::vector<std::tuple<Bytes, std::uint64_t, std::uint64_t>>& records) {
  // The count goes into the header as given and is not compared with the records, so a test can
  // announce 2 chunks and add none.
  Bytes out = buildIdxHeader(count);
  for (const auto& [hash, offset, length] : records) {
    // The layout parse() reads: digest in bytes 0 to 31, offset at 32, length at 40.
    Bytes record(48, 0);
    std::copy(hash.begin(), hash.end(), record.begin());
    putUint64Le(record.data() + 32, offset);
    putUint64Le(record.data() + 40, length);
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

// A parse that succeeds yields a marker string, so a missing exception shows up as a failed
// comparison; exceptions of other types escape and fail the test.
std::string formatErrorOf(ByteSpan bytes) {
  try {
    PackIndex::parse(bytes);
  } catch (const FormatError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(PackIndexParse, ReadsRecordsInOrderWithChunkIdsOfTheDigests) {
  Bytes idx = idxFile(3, {{digestOf("a"), 0, 10}, {digestOf("b"), 10, 20}, {digestOf("c"), 30, 0}});
  PackIndex index = PackIndex::parse(idx);
  EXPECT_EQ(index.chunkCount(), 3u);
  ASSERT_EQ(index.entries().size(), 3u);
  EXPECT_EQ(index.entries()[0], (PackIndex::Entry{hashChunk(toBytes("a")), {0, 10}}));
  EXPECT_EQ(index.entries()[1], (PackIndex::Entry{hashChunk(toBytes("b")), {10, 20}}));
  EXPECT_EQ(index.entries()[2], (PackIndex::Entry{hashChunk(toBytes("c")), {30, 0}}));
  ASSERT_NE(index.find(hashChunk(toBytes("b"))), nullptr);
  EXPECT_EQ(*index.find(hashChunk(toBytes("b"))), (ChunkLocation{10, 20}));
  EXPECT_EQ(index.find(hashChunk(toBytes("z"))), nullptr);
}

TEST(PackIndexParse, ChunkIdsKeepLeadingZerosInLowerCase) {
  Bytes digest(32, 0);
  digest[1] = 0x0A;
  digest[31] = 0xF0;
  PackIndex index = PackIndex::parse(idxFile(1, {{digest, 0, 1}}));
  // Bytes 2 to 30 are zero: 29 bytes give 58 digits, and with the 4 before and 2 after them the id
  // has 64.
  EXPECT_EQ(index.entries()[0].first, "000a" + std::string(58, '0') + "f0");
}

TEST(PackIndexParse, DuplicateDigestKeepsFirstPositionAndLastRange) {
  Bytes idx = idxFile(3, {{digestOf("x"), 0, 5}, {digestOf("y"), 5, 6}, {digestOf("x"), 11, 7}});
  PackIndex index = PackIndex::parse(idx);
  // The header's count of 3 stays, while the second x only overwrites the range of the first,
  // leaving two entries.
  EXPECT_EQ(index.chunkCount(), 3u);
  ASSERT_EQ(index.entries().size(), 2u);
  EXPECT_EQ(index.entries()[0], (PackIndex::Entry{hashChunk(toBytes("x")), {11, 7}}));
  EXPECT_EQ(index.entries()[1].first, hashChunk(toBytes("y")));

  PackIndex twice = PackIndex::parse(idxFile(2, {{digestOf("x"), 0, 5}, {digestOf("x"), 5, 9}}));
  EXPECT_EQ(twice.chunkCount(), 2u);
  ASSERT_EQ(twice.entries().size(), 1u);
  EXPECT_EQ(twice.entries()[0].second, (ChunkLocation{5, 9}));
}

TEST(PackIndexParse, SizeMismatchReportsExpectedSize) {
  Bytes twoRecords = idxFile(2, {});
  // Lies between the sizes for one record (64) and two (16 + 48 * 2 = 112), so the last record is
  // cut short.
  twoRecords.resize(100, 0);
  EXPECT_EQ(formatErrorOf(twoRecords),
            "idx body size mismatch: header says 2 chunks (expected 112 bytes total), got 100 bytes");

  // One byte too many is as wrong as one too few.
  Bytes oneRecord = idxFile(1, {{digestOf("a"), 0, 1}});
  oneRecord.push_back(0);
  EXPECT_EQ(formatErrorOf(oneRecord),
            "idx body size mismatch: header says 1 chunks (expected 64 bytes total), got 65 bytes");

  // The largest count must not wrap the expected size (16 + 48 * (2^32 - 1)).
  EXPECT_EQ(formatErrorOf(idxFile(0xFFFFFFFFu, {})),
            "idx body size mismatch: header says 4294967295 chunks (expected 206158430176 bytes total), got 16 bytes");
}

TEST(PackIndexParse, HeaderErrorsPassThrough) {
  EXPECT_EQ(formatErrorOf(Bytes(15, 0)), "idx header truncated: got 15 bytes, need 16");
  // 64 bytes are enough for a header and one record, so it is the zeroed magic that fails.
  EXPECT_EQ(formatErrorOf(Bytes(64, 0)), "not an idx file (magic mismatch)");
  Bytes v2 = idxFile(0, {});
  // Byte 4 changes the version the header reports: a higher one is refused, while 0 below still
  // parses.
  v2[4] = 2;
  EXPECT_EQ(formatErrorOf(v2),
            "idx file format version 2 is newer than supported (1). Upgrade Corvane to read this idx.");
  Bytes v0 = idxFile(1, {{digestOf("a"), 3, 4}});
  v0[4] = 0;
  EXPECT_EQ(PackIndex::parse(v0).entries()[0].second, (ChunkLocation{3, 4}));
}

TEST(PackIndexParse, RecordsThatCannotLieInAnyPackAreFormatErrors) {
  const std::uint64_t max = static_cast<std::uint64_t>(kMax);
  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
  };
  const Case bad[] = {
      {max + 1, 0},          // offset not representable as signed 64-bit
      {0, max + 1},          // length not representable
      {~0ull, ~0ull},        // both at the top of the unsigned range
      {max - 16, 1},         // the end, 16 + offset + length, passes 2^63 - 1
      {max / 2, max / 2},    // sum fits, plus the header does not
  };
  for (const auto& c : bad) {
    // The bad record comes second, so the message must name the zero-based index 1.
    Bytes idx = idxFile(2, {{digestOf("ok"), 0, 1}, {digestOf("bad"), c.offset, c.length}});
    EXPECT_EQ(formatErrorOf(idx), "idx record 1 has an offset or length out of range (offset " +
                                      std::to_string(c.offset) + ", length " + std::to_string(c.length) + ")");
  }
  // The largest range that still ends at a representable file position.
  PackIndex edge = PackIndex::parse(idxFile(1, {{digestOf("edge"), max - 16 - 5, 5}}));
  // Offset plus length is max - 16, exactly the limit; adding the header gives start max - 5, and
  // the body ends at max.
  EXPECT_EQ(PackBodyReader::absoluteRangeFor(edge.entries()[0].second), (AbsoluteByteRange{kMax - 5, 5}));
}

TEST(PackBodyReader, AddsThePackHeaderToTheOffset) {
  EXPECT_EQ(PackBodyReader::absoluteRangeFor({0, 10}), (AbsoluteByteRange{16, 10}));
  EXPECT_EQ(PackBodyReader::absoluteRangeFor({10, 20}), (AbsoluteByteRange{26, 20}));
  EXPECT_EQ(PackBodyReader::absoluteRangeFor({7, 0}), (AbsoluteByteRange{23, 0}));
}

TEST(PackBodyReader, RefusesLocationsNoIndexCouldHold) {
  struct Case {
    ChunkLocation location;
    std::string name;
  };
  // The limit for offset + length is kMax - 16. The last two cases both add up to kMax - 15, one
  // past it.
  const Case cases[] = {
      {{-1, 5}, "location.offset"},
      {{0, -1}, "location.length"},
      {{kMax, 0}, "location"},
      {{kMax - 16, 1}, "location"},
      {{1, kMax - 16}, "location"},
  };
  for (const auto& c : cases) {
    try {
      PackBodyReader::absoluteRangeFor(c.location);
      // Without this, a call that returned normally would let the case pass unnoticed.
      ADD_FAILURE() << c.name << ": no error for " << c.location.offset << "/" << c.location.length;
    } catch (const InvalidArgumentError& e) {
      EXPECT_EQ(e.name(), c.name);
    }
  }
}

}  // namespace
}  // namespace corvane
