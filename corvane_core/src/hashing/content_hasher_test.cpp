#include "hashing/content_hasher.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct Vector {
  std::string input;
  std::string digest;
};

// FIPS 180-4 / NIST example vectors.
TEST(ContentHasher, MatchesKnownAnswerVectors) {
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(hashChunk(toBytes(v.input)), v.digest) << v.input;
  }
}

TEST(ContentHasher, MillionAsAndIncrementalAgree) {
  Bytes a(1000000, 'a');
  EXPECT_EQ(hashChunk(a), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  Sha256 inc;
  for (std::size_t off = 0; off < a.size(); off += 999) {
    inc.update(ByteSpan(a).subspan(off, std::min<std::size_t>(999, a.size() - off)));
  }
  EXPECT_EQ(inc.finishHex(), hashChunk(a));
}

TEST(ContentHasher, IdIsLowerCaseWithLeadingZeros) {
  // Search for an input whose digest starts with a zero nibble.
  for (int i = 0; i < 1000; ++i) {
    auto id = hashChunk(toBytes(std::to_string(i)));
    ASSERT_EQ(id.size(), 64u);
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    if (id[0] == '0') return;
  }
  FAIL() << "no digest with a leading zero found";
}

}  // namespace
}  // namespace corvane
