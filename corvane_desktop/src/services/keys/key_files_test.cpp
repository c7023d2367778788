/*
 * Checks the v2 verifier layout, the small key primitives and the two file writers. The layout and
 * primitive tests work purely in memory, while KeyFilesTest runs on real files under the scratch
 * folders that ScratchTest sets up through the environment.
 */
#include "services/keys/key_files.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "platform/atomic_file.h"
#include "services/keys/keys_test_fixture.h"

namespace corvane {
namespace {

using testing_support::ScratchTest;

TEST(V2Verifier, Classification) {
  Bytes v2(121, 0xAA);
  v2[0] = 0x02;
  EXPECT_TRUE(isV2Verifier(v2));
  Bytes wrongTag = v2;
  wrongTag[0] = 0x01;
  EXPECT_FALSE(isV2Verifier(wrongTag));
  // Filled with 0x02 so that the tag matches and only the length, one short or one long, can cause
  // the refusal.
  Bytes shortOne(120, 0x02);
  Bytes longOne(122, 0x02);
  EXPECT_FALSE(isV2Verifier(shortOne));
  EXPECT_FALSE(isV2Verifier(longOne));
  EXPECT_FALSE(isV2Verifier(Bytes(60, 0x02)));
}

TEST(V2Verifier, PackAndUnpack) {
  Bytes wrapped(60, 0x11), check(60, 0x22);
  Bytes packed = packV2Verifier(wrapped, check);
  ASSERT_EQ(packed.size(), 121u);
  EXPECT_EQ(packed[0], 0x02);
  auto [w, c] = unpackV2Verifier(packed);
  EXPECT_EQ(w, wrapped);
  EXPECT_EQ(c, check);
}

TEST(V2Verifier, WrongLengthsAreProgrammingErrors) {
  // Gives the text of an InvalidArgumentError, or "no error" when nothing is thrown. Another
  // exception type passes through and fails the test.
  auto message = [](auto fn) {
    try {
      fn();
    } catch (const InvalidArgumentError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // Both parts are wrong here, 59 and 61 bytes, which pins down that the wrapped key is checked
  // first.
  EXPECT_EQ(message([] { packV2Verifier(Bytes(59), Bytes(61)); }), "wrappedDek must be 60 bytes, got 59");
  EXPECT_EQ(message([] { packV2Verifier(Bytes(60), Bytes(61)); }), "verifierBlob must be 60 bytes, got 61");
  EXPECT_EQ(message([] { unpackV2Verifier(Bytes(60)); }), "Not a v2 verifier file");
}

TEST(KeyPrimitives, ConstantTimeEqualsAndFingerprint) {
  EXPECT_TRUE(constantTimeEquals(Bytes{}, Bytes{}));
  // A trailing zero must still count as a difference, so lengths are compared as well as contents.
  EXPECT_FALSE(constantTimeEquals(Bytes{1}, Bytes{1, 0}));
  EXPECT_FALSE(constantTimeEquals(Bytes{1, 2}, Bytes{1, 3}));
  // SHA-256 of 32 zero bytes begins 66687aadf862bd77.
  EXPECT_EQ(dekFingerprintHex(Bytes(32, 0)), "66687aadf862bd77");
  EXPECT_EQ(randomBytes(16).size(), 16u);
  // Two independent 32-byte draws match with a chance of 1 in 2^256, so equality means the source
  // is not random.
  EXPECT_NE(randomBytes(32), randomBytes(32));
}

class KeyFilesTest : public ScratchTest {};

TEST_F(KeyFilesTest, PathsFollowTheStorageRootOverride) {
  EncryptionPaths normal = resolvePaths(std::nullopt);
  EXPECT_EQ(normal.kdfParamsPath, scratch_.xdg() / "Corvane" / "encryption" / "kdf-params.json");
  EXPECT_EQ(normal.verifierPath, scratch_.xdg() / "Corvane" / "encryption" / "verifier.bin");
  EncryptionPaths over = resolvePaths(scratch_.root() / "selftest");
  EXPECT_EQ(over.verifierPath, scratch_.root() / "selftest" / "Corvane" / "encryption" / "verifier.bin");
  // Resolving paths must leave the disk untouched; the writers create the folder.
  EXPECT_FALSE(std::filesystem::exists(normal.verifierPath.parent_path()));
}

TEST_F(KeyFilesTest, WritesAreOwnerOnlyAndReplaceWholeFiles) {
  EncryptionPaths p = resolvePaths(std::nullopt);
  KdfParams params = KdfParams::owasp2024Default(Bytes(16, 1));
  writeKdfParamsFile(p, params);
  writeVerifierFile(p, Bytes(121, 2));
  // The second write is shorter than the first, 60 bytes after 121. Overwriting in place would
  // leave 61 old bytes at the end, which the next comparison would catch.
  writeVerifierFile(p, Bytes(60, 3));
  EXPECT_EQ(readFile(p.verifierPath), Bytes(60, 3));
  EXPECT_EQ(KdfParams::fromJson(Json::parse(toString(readFile(p.kdfParamsPath)))), params);
  // Masking with perms::all leaves the nine access bits and the set-id and sticky bits out of
  // account only where they are not part of it, so the result must be exactly 0600.
  auto perms = std::filesystem::status(p.verifierPath).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // No temporary files are left beside the key files.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(p.verifierPath.parent_path())) ++entries;
  EXPECT_EQ(entries, 2);
}

}  // namespace
}  // namespace corvane
