#include "pipeline/stored_chunk.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "compression/gzip_compressor.h"
#include "hashing/content_hasher.h"
#include "pipeline/pipeline_test_util.h"
#include "pipeline/testing_encryptor.h"

namespace corvane {
namespace {

using testing::randomBytes;
using testing::XorTestEncryptor;

Bytes gzipped(ByteSpan plain) {
  auto r = gzipIfSmaller(plain);
  EXPECT_TRUE(r.compressed);
  return r.bytes;
}

// Runs every case with and without encryption: the decode rules are the same,
// only the outer layer differs.
class StoredChunk : public ::testing::TestWithParam<bool> {
 protected:
  AesGcmEncryptor* encryptor() { return GetParam() ? &enc_ : nullptr; }
  Bytes seal(ByteSpan inner) { return GetParam() ? enc_.encrypt(inner) : Bytes(inner.begin(), inner.end()); }

  XorTestEncryptor enc_;
};

TEST_P(StoredChunk, EncodeThenDecodeGivesThePlaintextBack) {
  for (const Bytes& plain : {Bytes{}, Bytes(1, 7), Bytes(65536, 0x11), randomBytes(524288, 3)}) {
    SCOPED_TRACE(plain.size());
    Bytes body = encodeStoredChunk(plain, encryptor());
    EXPECT_EQ(decodeStoredChunk(body, hashChunk(plain), encryptor()), plain);
  }
}

TEST_P(StoredChunk, AcceptsTheDecodedOrThePlainFormWhicheverMatchesTheId) {
  Bytes inner = Bytes(30000, 'z');
  Bytes gz = gzipped(inner);
  Bytes bombPlain(10 * 1024 * 1024, 0);
  Bytes bomb = gzipped(bombPlain);
  struct Case {
    const char* name;
    Bytes stored;    // what lies inside the encryption layer
    Bytes expected;  // the chunk's plaintext
  };
  std::vector<Case> cases = {
      {"compressed body", gz, inner},
      // A plaintext that is itself a gzip stream and did not shrink: stored
      // as it is, and restored as it is, not decoded.
      {"gzip stream stored plain", gz, gz},
      // A plain chunk that is a gzip stream inflating past the bound: the
      // decoder gives up, and the plain form still matches.
      {"gzip bomb stored plain", bomb, bomb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeStoredChunk(seal(c.stored), hashChunk(c.expected), encryptor()), c.expected);
  }
}

TEST_P(StoredChunk, MismatchNamesTheIdAndTheComputedHash) {
  Bytes inner = Bytes(30000, 'q');
  Bytes gz = gzipped(inner);
  Bytes other = randomBytes(4000, 9);
  const std::string id = hashChunk(toBytes("some other chunk"));
  Bytes bomb = gzipped(Bytes(10 * 1024 * 1024, 0));
  struct Case {
    const char* name;
    Bytes stored;
    std::string computed;  // the hash the message reports
  };
  std::vector<Case> cases = {
      {"plain body of another chunk", other, hashChunk(other)},
      {"compressed body of another chunk", gz, hashChunk(inner)},
      // Refused by the bound, so it counts as not decoded.
      {"gzip bomb", bomb, hashChunk(bomb)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decodeStoredChunk(seal(c.stored), id, encryptor());
      FAIL() << "no IntegrityError";
    } catch (const IntegrityError& e) {
      EXPECT_EQ(e.message(), "Chunk hash mismatch: expected " + id + ", got " + c.computed);
      EXPECT_EQ(std::string(e.what()), "IntegrityError: " + e.message());
    }
  }
}

TEST_P(StoredChunk, TheBoundIsAParameter) {
  Bytes inner(100000, 'b');
  Bytes body = seal(gzipped(inner));
  EXPECT_EQ(decodeStoredChunk(body, hashChunk(inner), encryptor(), inner.size()), inner);
  EXPECT_THROW(decodeStoredChunk(body, hashChunk(inner), encryptor(), inner.size() - 1), IntegrityError);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutEncryption, StoredChunk, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

TEST(StoredChunkEncrypted, EncryptorErrorsPassThroughUnchanged) {
  XorTestEncryptor enc;
  Bytes plain(5000, 'x');
  Bytes body = encodeStoredChunk(plain, &enc);
  Bytes altered = body;
  altered[20] ^= 0x01;
  EXPECT_THROW(decodeStoredChunk(altered, hashChunk(plain), &enc), StateError);
  try {
    decodeStoredChunk(Bytes(27, 0), hashChunk(plain), &enc);
    FAIL() << "short blob accepted";
  } catch (const InvalidArgumentError& e) {
    EXPECT_EQ(e.message(), "Data too short to contain IV and auth tag");
  }
}

TEST(StoredChunkEncrypted, StoredLengthIsTheInnerLengthPlus28) {
  XorTestEncryptor enc;
  Bytes random = randomBytes(8192, 5);
  EXPECT_EQ(encodeStoredChunk(random, &enc).size(), random.size() + 28);
  Bytes repeated(8192, 0);
  EXPECT_EQ(encodeStoredChunk(repeated, &enc).size(), gzipIfSmaller(repeated).bytes.size() + 28);
}

}  // namespace
}  // namespace corvane
