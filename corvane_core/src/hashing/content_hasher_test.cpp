/*
 * Checks the one-shot and the incremental SHA-256 against published digests and against each
 * other. Known inputs go through hashChunk, first on one thread and then interleaved on four,
 * since each thread reuses one digest context that must start afresh every time. The last two
 * tests feed a long input in pieces and check the textual form of the id.
 */
#include "hashing/content_hasher.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

// Each thread keeps its digest context from one digest to the next: every
// digest, in any order and on any thread, is that of its own bytes alone.
TEST(ContentHasher, DigestsInTurnOnSeveralThreadsCarryNothingOver) {
  const Vector vectors[] = {
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  // Sized before the threads start, so each writes only its own element and needs no lock; the
  // results are read after the joins.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&vectors, &got, t] {
      for (int round = 0; round < 50; ++round) {
        // The offset t makes threads start on different vectors: thread 1 hashes the empty input,
        // then "abc", then the long one.
        const Vector& v = vectors[(t + static_cast<std::size_t>(round)) % 3];
        got[t].push_back(hashChunk(toBytes(v.input)) == v.digest ? "ok" : v.input);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const auto& each : got) {
    ASSERT_EQ(each.size(), 50u);
    for (const std::string& r : each) EXPECT_EQ(r, "ok");
  }
}

TEST(ContentHasher, MillionAsAndIncrementalAgree) {
  Bytes a(1000000, 'a');
  EXPECT_EQ(hashChunk(a), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  Sha256 inc;
  // 999 is not a multiple of SHA-256's 64-byte block, so pieces straddle blocks; 1000000 = 1001 *
  // 999 + 1 ends on a single byte.
  for (std::size_t off = 0; off < a.size(); off += 999) {
    inc.update(ByteSpan(a).subspan(off, std::min<std::size_t>(999, a.size() - off)));
  }
  EXPECT_EQ(inc.finishHex(), hashChunk(a));
}

TEST(ContentHasher, IdIsLowerCaseWithLeadingZeros) {
  // Search for an input whose digest starts with a zero nibble.
  for (int i = 0; i < 1000; ++i) {
    auto id = hashChunk(toBytes(std::to_string(i)));
    // A formatter that dropped a leading zero would give 63 digits here. About one digest in
    // sixteen starts with one, so the search ends early.
    ASSERT_EQ(id.size(), 64u);
    for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    if (id[0] == '0') return;
  }
  FAIL() << "no digest with a leading zero found";
}

}  // namespace
}  // namespace corvane
