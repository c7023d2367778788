// Behaviour every encryptor shares, run against both implementations, and the
// two implementations against each other.

#include "encryption/aes_gcm_encryptor.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "common/errors.h"
#include "encryption/aes_gcm_in_place.h"
#include "encryption/aes_gcm_portable.h"
#include "encryption/native/bcrypt_windows.h"

namespace corvane {
namespace {

// Byte i is seed + 13 * i modulo 256, so seed 7 starts 7, 20, 33. Two different seeds differ in
// every byte.
Bytes testKey(std::uint8_t seed = 7) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 13 * i);
  return key;
}

// Byte i is i * 31 + 5 modulo 256: 5, 36, 67 and so on. As 31 is odd, the values repeat only after
// 256 bytes, so misplaced cipher blocks show up in a comparison.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 5);
  return b;
}

// One implementation under test. Sealing under a chosen IV is not part of the AesGcmEncryptor
// interface, so sealWithIv casts down to the concrete class; give it only encryptors that came
// from the same entry's make, or the cast throws std::bad_cast.
struct Impl {
  const char* name;
  std::function<std::unique_ptr<AesGcmEncryptor>(ByteSpan)> make;
  std::function<Bytes(AesGcmEncryptor&, ByteSpan, ByteSpan)> sealWithIv;
};

std::unique_ptr<AesGcmEncryptor> makeNative(ByteSpan key) {
  auto native = BCryptAesGcm::tryCreate(key);
  // The stand-in library is built beside this executable; without it these
  // tests would silently test nothing native.
  if (!native) throw StateError("native encryptor unavailable: is libcorvane_bcrypt.so beside the test?");
  return native;
}

const Impl kPortable{"portable", [](ByteSpan k) { return std::make_unique<PortableAesGcmEncryptor>(k); },
                     [](AesGcmEncryptor& e, ByteSpan iv, ByteSpan pt) {
                       return dynamic_cast<PortableAesGcmEncryptor&>(e).encryptWithIvForTesting(iv, pt);
                     }};
const Impl kNative{"native", makeNative, [](AesGcmEncryptor& e, ByteSpan iv, ByteSpan pt) {
                     return dynamic_cast<BCryptAesGcm&>(e).encryptWithIvForTesting(iv, pt);
                   }};

// Runs each TEST_P below once per Impl, which GetParam() returns.
class EncryptorTest : public ::testing::TestWithParam<Impl> {
 protected:
  std::unique_ptr<AesGcmEncryptor> make(ByteSpan key) { return GetParam().make(key); }
};

// McGrew & Viega, "The Galois/Counter Mode of Operation", AES-256 test cases
// 13-15 (96-bit IV, no additional data). Expected: ciphertext, then tag.
TEST_P(EncryptorTest, MatchesPublishedTestVectors) {
  struct Vector {
    const char* key;
    const char* iv;
    const char* plaintext;
    const char* ciphertextAndTag;
  };
  const Vector vectors[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& v : vectors) {
    auto enc = make(fromHex(v.key));
    Bytes blob = GetParam().sealWithIv(*enc, fromHex(v.iv), fromHex(v.plaintext));
    // A blob starts with its IV, so the expected hex is the IV followed by ciphertext and tag. The
    // first vector has no plaintext, which leaves 12 + 16 = 28 bytes.
    EXPECT_EQ(toHex(blob), std::string(v.iv) + v.ciphertextAndTag) << v.plaintext;
    EXPECT_EQ(toHex(enc->decrypt(blob)), v.plaintext);
  }
}

TEST_P(EncryptorTest, BlobIsIvCiphertextTagAndRoundTrips) {
  auto enc = make(testKey());
  // 0 covers the empty plaintext; 15, 16 and 17 lie around the 16-byte AES block boundary.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u, 70000u}) {
    Bytes pt = pattern(n);
    Bytes blob = enc->encrypt(pt);
    ASSERT_EQ(blob.size(), n + 28) << n;
    EXPECT_EQ(enc->decrypt(blob), pt) << n;
  }
}

TEST_P(EncryptorTest, EveryEncryptionUsesAFreshIv) {
  auto enc = make(testKey());
  Bytes pt = toBytes("same plaintext");
  std::set<Bytes> ivs;
  for (int i = 0; i < 20; ++i) {
    Bytes blob = enc->encrypt(pt);
    ivs.insert(Bytes(blob.begin(), blob.begin() + 12));
    EXPECT_EQ(enc->decrypt(blob), pt);
  }
  // The set drops duplicates, so 20 entries mean that no IV came twice. With 96 random bits a
  // chance repeat is negligible.
  EXPECT_EQ(ivs.size(), 20u);
}

TEST_P(EncryptorTest, AnyAlterationOrTruncationFailsWithoutPlaintext) {
  auto enc = make(testKey());
  const Bytes blob = enc->encrypt(toBytes("attack at dawn"));
  // Flips one bit per pass across IV, ciphertext and tag: bit 97 is bit 1 of byte 12, the first
  // ciphertext byte.
  for (std::size_t bit = 0; bit < blob.size() * 8; ++bit) {
    Bytes bad = blob;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_THROW(enc->decrypt(bad), StateError) << "bit " << bit;
  }
  // The cut blob is still longer than 28 bytes, so it passes the size check and must fail on the
  // tag: its last 16 bytes are now one ciphertext byte and 15 tag bytes.
  Bytes cut(blob.begin(), blob.end() - 1);
  EXPECT_THROW(enc->decrypt(cut), StateError);
  // After failures the encryptor still works.
  EXPECT_EQ(enc->decrypt(blob), toBytes("attack at dawn"));
}

// Decrypting in place gives the plaintext over the ciphertext, between the
// IV and the tag; a blob that does not verify raises and leaves no plaintext
// behind (the bytes wiped, or never overwritten).
TEST_P(EncryptorTest, DecryptsInPlaceAndLeavesNoPlaintextWhenTheTagFails) {
  auto enc = make(testKey());
  for (std::size_t n : {0u, 1u, 17u, 70000u}) {
    const Bytes pt = pattern(n);
    Bytes blob = enc->encrypt(pt);
    const std::span<std::uint8_t> plain = decryptInPlace(*enc, blob);
    // The result must be a view into the blob itself, not a buffer elsewhere.
    EXPECT_EQ(plain.data(), blob.data() + AesGcmEncryptor::kIvSize) << n;
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), pt) << n;
  }
  const Bytes pt = pattern(1000);
  // One altered byte in each part: 3 is in the IV, 500 in the ciphertext, and 1017 in the tag,
  // which starts at 1012.
  for (std::size_t at : {std::size_t{3}, std::size_t{500}, std::size_t{1000 + 12 + 5}}) {
    Bytes bad = enc->encrypt(pt);
    bad[at] ^= 0x01;
    // Taken after the flip, so it is exactly what the buffer held when decryptInPlace() was
    // called.
    const Bytes ciphertext(bad.begin() + 12, bad.begin() + 12 + 1000);
    EXPECT_THROW(decryptInPlace(*enc, bad), StateError) << at;
    const Bytes left(bad.begin() + 12, bad.begin() + 12 + 1000);
    // Both outcomes are right: the portable encryptor has decrypted over the buffer and wipes it
    // to zeros, while for the other one decrypt() throws before anything is copied back.
    EXPECT_TRUE(left == Bytes(1000, 0) || left == ciphertext) << at;
  }
  Bytes shortBlob(27);
  EXPECT_THROW(decryptInPlace(*enc, shortBlob), InvalidArgumentError);
}

TEST_P(EncryptorTest, WrongKeyFails) {
  const Bytes blob = make(testKey(1))->encrypt(toBytes("secret"));
  // A wrong key is noticed only through the tag, so it raises the same error type as an altered
  // blob.
  EXPECT_THROW(make(testKey(2))->decrypt(blob), StateError);
}

TEST_P(EncryptorTest, ShortBlobAndBadKeySizesAreInvalidArguments) {
  auto enc = make(testKey());
  // 27 is one byte below the 28 bytes of IV and tag, the size of a blob with an empty plaintext.
  for (std::size_t n : {0u, 12u, 27u}) {
    try {
      enc->decrypt(Bytes(n));
      ADD_FAILURE() << n;
    } catch (const InvalidArgumentError& e) {
      EXPECT_STREQ(e.what(), "Data too short to contain IV and auth tag");
    }
  }
  // 16 bytes would be a valid AES-128 key, but it is refused like the other sizes; 31 and 33 sit
  // on either side of the accepted 32.
  for (std::size_t n : {0u, 16u, 31u, 33u}) {
    try {
      make(Bytes(n, 1));
      ADD_FAILURE() << n;
    } catch (const InvalidArgumentError& e) {
      EXPECT_STREQ(e.what(), "Key must be 32 bytes (256 bits)");
    }
  }
}

TEST_P(EncryptorTest, HoldsItsOwnCopyOfTheKey) {
  Bytes key = testKey();
  const Bytes iv(12, 9);
  auto enc = make(key);
  // With key, IV and plaintext fixed the blob is deterministic, so two seals can be compared.
  // Blobs from encrypt() would differ by their random IVs even under the same key.
  const Bytes before = GetParam().sealWithIv(*enc, iv, toBytes("x"));
  secureZero(key);
  EXPECT_EQ(GetParam().sealWithIv(*enc, iv, toBytes("x")), before);
  EXPECT_EQ(enc->keyBytes(), testKey());
}

TEST_P(EncryptorTest, DisposeWipesTheKeyAndStopsUse) {
  auto enc = make(testKey());
  // Made while the encryptor is live, so that the decrypt() below gets a valid blob and can fail
  // only because of dispose().
  const Bytes blob = enc->encrypt(toBytes("x"));
  enc->dispose();
  enc->dispose();  // harmless
  EXPECT_THROW(enc->encrypt(toBytes("x")), StateError);
  EXPECT_THROW(enc->decrypt(blob), StateError);
  EXPECT_THROW(enc->keyBytes(), StateError);
}

INSTANTIATE_TEST_SUITE_P(Both, EncryptorTest, ::testing::Values(kPortable, kNative),
                         [](const auto& info) { return std::string(info.param.name); });

// A round trip within one implementation would not notice a layout mistake made the same way in
// its sealing and opening; crossing the two does.
TEST(CrossImplementation, BlobsOpenWithTheOtherImplementation) {
  const Bytes key = testKey();
  auto portable = kPortable.make(key);
  auto native = kNative.make(key);
  for (std::size_t n : {0u, 1u, 4096u, 65537u}) {
    const Bytes pt = pattern(n);
    EXPECT_EQ(portable->decrypt(native->encrypt(pt)), pt) << n;
    EXPECT_EQ(native->decrypt(portable->encrypt(pt)), pt) << n;
  }
}

// Needs a thread whose native backend has not failed before, since the first failure switches that
// thread to the portable encryptor for good.
TEST(Factory, PrefersTheNativeEncryptorAndChecksTheKey) {
  auto enc = createAesGcmEncryptor(testKey());
  EXPECT_NE(dynamic_cast<BCryptAesGcm*>(enc.get()), nullptr);
  EXPECT_EQ(nativeStatus(), "native=bcrypt-windows (candidate)");
  EXPECT_THROW(createAesGcmEncryptor(Bytes(31)), InvalidArgumentError);
  // Calls past the factory, whose own size check would otherwise throw first.
  EXPECT_THROW(tryCreateNative(Bytes(33)), InvalidArgumentError);
  // A bad key is the caller's error, not a failure of the native backend.
  EXPECT_EQ(nativeStatus(), "native=bcrypt-windows (candidate)");
}

// Checks the shared IV source by itself, without an encryptor.
TEST(GenerateIv, TwelveBytesThatDiffer) {
  std::set<Bytes> seen;
  for (int i = 0; i < 100; ++i) {
    Bytes iv = AesGcmEncryptor::generateIv();
    ASSERT_EQ(iv.size(), 12u);
    seen.insert(iv);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace corvane
