// The native encryptor against the stand-in CNG library: buffer growth, CNG
// status messages, chained messages for inputs longer than one call, and the
// stand-in's own argument checks.

#include "encryption/native/bcrypt_windows.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "encryption/aes_gcm_portable.h"
#include "encryption/native/bcrypt_test_fixture.h"

namespace corvane {
namespace {

using namespace bcrypt;

// Both hex strings matter by length as well as value: the key decodes to 32 bytes, the one size
// tryCreate accepts, and kIv to 12, which SetUp below states as nonceSize.
const Bytes kKey = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
const Bytes kIv = fromHex("cafebabefacedbaddecaf888");

// Since 7 is odd, the bytes run through all 256 values before repeating (i = 36 gives 255, i = 37
// wraps to 6), so a dropped or swapped AES block changes the result, as it would not in constant
// data.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// tryCreate reports an unavailable library as null; throwing here makes the test fail with the
// likely cause instead of dereferencing null.
std::unique_ptr<BCryptAesGcm> native(ByteSpan key = kKey) {
  auto enc = BCryptAesGcm::tryCreate(key);
  if (!enc) throw StateError("native encryptor unavailable: is libcorvane_bcrypt.so beside the test?");
  return enc;
}

// The stand-in library, opened the way the loader opens it (same file, so the
// same loaded object).
void* layer() {
  // Opened once and never closed, so the function pointers handed out by fn stay valid for the
  // whole run. A failed open is kept too, and each later call throws again.
  static void* dl = dlopen(testing_support::builtLayerPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) throw StateError("cannot open the stand-in library");
  return dl;
}

// The cast is unchecked: Fn must match the exported function's real signature.
template <typename Fn>
Fn fn(const char* name) {
  auto f = reinterpret_cast<Fn>(dlsym(layer(), name));
  if (f == nullptr) throw StateError(std::string("missing ") + name);
  return f;
}

TEST(BCryptAesGcm, BuffersGrowToPowersOfTwoAndNeverShrink) {
  auto enc = native();
  EXPECT_EQ(enc->capacity(), 65536u);
  enc->encrypt(Bytes(65536));
  EXPECT_EQ(enc->capacity(), 65536u);
  // One byte past 65536 is enough to double the block; the 10-byte call after it must leave it at
  // 131072.
  enc->encrypt(Bytes(65537));
  EXPECT_EQ(enc->capacity(), 131072u);
  enc->encrypt(Bytes(10));
  EXPECT_EQ(enc->capacity(), 131072u);

  // Decrypting a long blob grows a fresh encryptor the same way.
  const Bytes pt = pattern(200000);
  auto other = native();
  EXPECT_EQ(other->decrypt(enc->encrypt(pt)), pt);
  EXPECT_EQ(other->capacity(), 262144u);
}

TEST(BCryptAesGcm, FailuresCarryTheNtStatusAndLeaveTheEncryptorUsable) {
  auto enc = native();
  const Bytes blob = enc->encrypt(toBytes("payload"));
  Bytes badTag = blob;
  // The tag ends the blob, so its last byte belongs to the tag and the ciphertext stays intact.
  badTag.back() ^= 0x80;
  try {
    enc->decrypt(badTag);
    ADD_FAILURE() << "altered tag accepted";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "BCryptDecrypt NTSTATUS=0xc000a002");
  }
  // The same instance opens the unaltered blob, so the failure spoiled neither its key handle nor
  // its buffers.
  EXPECT_EQ(enc->decrypt(blob), toBytes("payload"));
}

TEST(BCryptAesGcm, DisposedEncryptorRefusesWork) {
  auto enc = native();
  enc->dispose();
  // Disposing twice must be harmless, and the destructor still runs afterwards.
  enc->dispose();
  try {
    enc->encrypt(toBytes("x"));
    ADD_FAILURE();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "BCryptAesGcm disposed");
  }
}

// Inputs longer than one CNG call (32-bit lengths) go through as a chained
// message; a small call limit runs the same code on small inputs.
TEST(BCryptAesGcm, ChainedMessagesMatchSingleCallsAndStillAuthenticate) {
  struct Case {
    std::size_t perCall;
    std::size_t n;
  };
  // The pairs cover one exact call (16 of 16), a one-byte tail (17 = 16 + 1), two full calls and a
  // tail (33), a partial last block (1000 = 31 * 32 + 8), an even division (144 = 3 * 48), and an
  // input over 65536 bytes, which also makes the buffers grow (70001 = 17 * 4096 + 369).
  const Case cases[] = {{16, 16}, {16, 17}, {16, 33}, {32, 1000}, {48, 48 * 3}, {4096, 70001}};
  PortableAesGcmEncryptor portable(kKey);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "perCall=" << c.perCall << " n=" << c.n);
    const Bytes pt = pattern(c.n);
    // With key and IV fixed, GCM output is fully determined, so the two encryptors can be compared
    // byte for byte, tag included.
    const Bytes expected = portable.encryptWithIvForTesting(kIv, pt);
    auto chained = native();
    chained->setMaxBytesPerCallForTesting(c.perCall);
    EXPECT_EQ(chained->encryptWithIvForTesting(kIv, pt), expected);
    EXPECT_EQ(chained->decrypt(expected), pt);

    Bytes bad = expected;
    // The 12 skips the IV at the front of the blob. For n = 1000 the index is 512, which is
    // ciphertext byte 500, in the sixteenth 32-byte call.
    bad[12 + c.n / 2] ^= 1;  // in the ciphertext, inside some middle call
    EXPECT_THROW(chained->decrypt(bad), StateError);
    // A failed chain leaves nothing behind for the next message.
    EXPECT_EQ(chained->decrypt(expected), pt);
  }
}

TEST(BCryptAesGcm, CallLimitMustBeWholeBlocks) {
  auto enc = native();
  // Each value breaks one rule: 0 is a multiple of 16 but would make no progress, 24 is no whole
  // number of blocks, and kMaxBytesPerCall + 16 is whole blocks but no longer fits a 32-bit
  // length.
  EXPECT_THROW(enc->setMaxBytesPerCallForTesting(0), InvalidArgumentError);
  EXPECT_THROW(enc->setMaxBytesPerCallForTesting(24), InvalidArgumentError);
  EXPECT_THROW(enc->setMaxBytesPerCallForTesting(BCryptAesGcm::kMaxBytesPerCall + 16), InvalidArgumentError);
}

// The stand-in hands OpenSSL at most a slice of a call's input at a time (its
// lengths are int); a tiny slice runs that path on small inputs.
TEST(BCryptLayer, LongCallsAreFedToOpenSslInSlices) {
  auto setSlice = fn<void (*)(std::size_t)>("CorvaneBCryptLayerSetUpdateSliceForTesting");
  PortableAesGcmEncryptor portable(kKey);
  const Bytes pt = pattern(100003);
  const Bytes expected = portable.encryptWithIvForTesting(kIv, pt);
  // 7 does not divide 16, so the cuts fall inside AES blocks; 100003 = 14286 * 7 + 1 also leaves a
  // one-byte last slice.
  setSlice(7);
  auto enc = native();
  const Bytes sealed = enc->encryptWithIvForTesting(kIv, pt);
  const Bytes opened = enc->decrypt(expected);
  setSlice(0);
  EXPECT_EQ(sealed, expected);
  EXPECT_EQ(opened, pt);
}

// Calls the library's functions directly, so tests can pass arguments that BCryptAesGcm itself
// would not send. SetUp leaves a GCM key and an info_ that together make a valid one-shot call.
class BCryptLayerCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto open = fn<OpenAlgorithmProviderFn>("BCryptOpenAlgorithmProvider");
    auto setProperty = fn<SetPropertyFn>("BCryptSetProperty");
    ASSERT_EQ(open(&algorithm_, u"AES", nullptr, 0), kStatusSuccess);
    std::u16string gcm = u"ChainingModeGCM";
    // The size is in bytes and counts the terminator: 15 characters plus one, two bytes each, is
    // 32. The mode has to be set before the key is generated, because the key takes it from the
    // provider.
    ASSERT_EQ(setProperty(algorithm_, u"ChainingMode", reinterpret_cast<std::uint8_t*>(gcm.data()), 32, 0),
              kStatusSuccess);
    Bytes secret = kKey;
    ASSERT_EQ(generate_(algorithm_, &key_, nullptr, 0, secret.data(), 32, 0), kStatusSuccess);
    info_.size = sizeof(BCryptAuthInfo);
    info_.infoVersion = kAuthInfoVersion;
    // info_ holds raw pointers into nonce_ and tag_, so neither may be resized while it is in use.
    // Encrypting writes the tag into tag_, and decrypting checks against what is there.
    info_.nonce = nonce_.data();
    info_.nonceSize = 12;
    info_.tag = tag_.data();
    info_.tagSize = 16;
  }
  void TearDown() override {
    // TearDown runs even when an ASSERT stopped SetUp early, hence the null checks. The key goes
    // before the provider it was made from.
    if (key_ != nullptr) fn<DestroyKeyFn>("BCryptDestroyKey")(key_);
    if (algorithm_ != nullptr) fn<CloseAlgorithmProviderFn>("BCryptCloseAlgorithmProvider")(algorithm_, 0);
  }

  GenerateSymmetricKeyFn generate_ = fn<GenerateSymmetricKeyFn>("BCryptGenerateSymmetricKey");
  CipherFn encrypt_ = fn<CipherFn>("BCryptEncrypt");
  CipherFn decrypt_ = fn<CipherFn>("BCryptDecrypt");
  Handle algorithm_ = nullptr;
  Handle key_ = nullptr;
  Bytes nonce_ = kIv;
  Bytes tag_ = Bytes(16);
  BCryptAuthInfo info_{};
};

TEST_F(BCryptLayerCalls, RefusesBadArgumentsWithNtStatus) {
  Bytes in(32), out(32), iv(12), mac(16);
  Ulong written = 0;
  struct Case {
    const char* what;
    std::function<NtStatus()> call;
    NtStatus expected;
  };
  // Nothing is called while this table is built; the loop below runs the lambdas. Each encrypt_
  // case departs from the valid call after the loop in the point its label names.
  const Case cases[] = {
      {"null key", [&] { return encrypt_(nullptr, in.data(), 32, &info_, nullptr, 0, out.data(), 32, &written, 0); },
       kStatusInvalidHandle},
      {"no auth info", [&] { return encrypt_(key_, in.data(), 32, nullptr, nullptr, 0, out.data(), 32, &written, 0); },
       kStatusInvalidParameter},
      {"separate IV", [&] { return encrypt_(key_, in.data(), 32, &info_, iv.data(), 12, out.data(), 32, &written, 0); },
       kStatusInvalidParameter},
      {"padding flag", [&] { return encrypt_(key_, in.data(), 32, &info_, nullptr, 0, out.data(), 32, &written, 1); },
       kStatusInvalidParameter},
      {"no written count",
       [&] { return encrypt_(key_, in.data(), 32, &info_, nullptr, 0, out.data(), 32, nullptr, 0); },
       kStatusInvalidParameter},
      {"output too small",
       [&] { return encrypt_(key_, in.data(), 32, &info_, nullptr, 0, out.data(), 31, &written, 0); },
       kStatusBufferTooSmall},
      {"null input with length",
       [&] { return encrypt_(key_, nullptr, 32, &info_, nullptr, 0, out.data(), 32, &written, 0); },
       kStatusInvalidParameter},
      {"wrong info size",
       [&] {
         // Spoiling a copy keeps info_ good for the later cases and the closing call.
         BCryptAuthInfo bad = info_;
         bad.size = 80;
         return encrypt_(key_, in.data(), 32, &bad, nullptr, 0, out.data(), 32, &written, 0);
       },
       kStatusInvalidParameter},
      {"16-byte nonce",
       [&] {
         BCryptAuthInfo bad = info_;
         // nonce_ holds only 12 bytes, so the size has to be refused before the nonce is read.
         bad.nonceSize = 16;
         return encrypt_(key_, in.data(), 32, &bad, nullptr, 0, out.data(), 32, &written, 0);
       },
       kStatusInvalidParameter},
      {"chained call without MAC context",
       [&] {
         BCryptAuthInfo bad = info_;
         bad.flags = kAuthModeChainCalls;
         return encrypt_(key_, in.data(), 32, &bad, nullptr, 0, out.data(), 32, &written, 0);
       },
       kStatusInvalidParameter},
      {"chained call of a partial block",
       [&] {
         BCryptAuthInfo bad = info_;
         bad.flags = kAuthModeChainCalls;
         // The MAC context is supplied so that only the length, 20 = 16 + 4, is left to refuse.
         bad.macContext = mac.data();
         bad.macContextSize = 16;
         return encrypt_(key_, in.data(), 20, &bad, nullptr, 0, out.data(), 32, &written, 0);
       },
       kStatusInvalidBufferSize},
      {"continuing a chain never started",
       [&] {
         BCryptAuthInfo bad = info_;
         // Without kAuthModeChainCalls beside it, this flag marks the last call of a chain, yet no
         // earlier call began one.
         bad.flags = kAuthModeInProgress;
         return encrypt_(key_, in.data(), 32, &bad, nullptr, 0, out.data(), 32, &written, 0);
       },
       kStatusInvalidParameter},
      {"DES provider",
       [&] {
         Handle h = nullptr;
         return fn<OpenAlgorithmProviderFn>("BCryptOpenAlgorithmProvider")(&h, u"DES", nullptr, 0);
       },
       kStatusNotFound},
      {"20-byte key",
       [&] {
         Handle h = nullptr;
         // The buffer has 32 bytes, so the 20 is refused as a key size: AES takes 16, 24 or 32.
         return generate_(algorithm_, &h, nullptr, 0, in.data(), 20, 0);
       },
       kStatusInvalidParameter},
      {"destroy null key", [&] { return fn<DestroyKeyFn>("BCryptDestroyKey")(nullptr); }, kStatusInvalidHandle},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
  // None of those disturbed the key: a proper call still works.
  EXPECT_EQ(encrypt_(key_, in.data(), 32, &info_, nullptr, 0, out.data(), 32, &written, 0), kStatusSuccess);
  // The count is the ciphertext alone, as long as the plaintext; the tag goes to info_.tag.
  EXPECT_EQ(written, 32u);
}

TEST_F(BCryptLayerCalls, FailedDecryptLeavesNoPlaintextAndCbcKeysAreRefused) {
  // Filling out with 0xAA first means zeros found later were written by the failed call.
  Bytes pt = pattern(64), ct(64), out(64, 0xAA);
  Ulong written = 0;
  ASSERT_EQ(encrypt_(key_, pt.data(), 64, &info_, nullptr, 0, ct.data(), 64, &written, 0), kStatusSuccess);
  // Alters the tag the encrypt call has just stored, which info_ still points to.
  tag_[0] ^= 1;
  EXPECT_EQ(decrypt_(key_, ct.data(), 64, &info_, nullptr, 0, out.data(), 64, &written, 0), kStatusAuthTagMismatch);
  EXPECT_EQ(out, Bytes(64, 0));
  EXPECT_EQ(written, 0u);

  // A provider whose chaining mode was never set is CBC, which the stand-in
  // does not encrypt with.
  Handle cbc = nullptr, cbcKey = nullptr;
  ASSERT_EQ(fn<OpenAlgorithmProviderFn>("BCryptOpenAlgorithmProvider")(&cbc, u"AES", nullptr, 0), kStatusSuccess);
  Bytes secret = kKey;
  ASSERT_EQ(generate_(cbc, &cbcKey, nullptr, 0, secret.data(), 32, 0), kStatusSuccess);
  // Generating the key succeeds without a mode; the refusal comes only when it is used.
  EXPECT_EQ(encrypt_(cbcKey, pt.data(), 64, &info_, nullptr, 0, ct.data(), 64, &written, 0), kStatusNotSupported);
  fn<DestroyKeyFn>("BCryptDestroyKey")(cbcKey);
  fn<CloseAlgorithmProviderFn>("BCryptCloseAlgorithmProvider")(cbc, 0);
}

}  // namespace
}  // namespace corvane
