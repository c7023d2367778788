// The per-thread switch from the native to the portable encryptor. Every case
// runs on a fresh thread, whose native-backend state starts new.

#include "encryption/native/native_aes_gcm.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "common/errors.h"
#include "encryption/aes_gcm_portable.h"
#include "encryption/native/bcrypt_test_fixture.h"
#include "encryption/native/bcrypt_windows.h"

namespace corvane {
namespace {

using testing_support::onFreshThread;
using testing_support::ScopedLayerLocation;

const Bytes kKey(32, 0x42);

bool isNative(const std::unique_ptr<AesGcmEncryptor>& e) { return dynamic_cast<BCryptAesGcm*>(e.get()) != nullptr; }
bool isPortable(const std::unique_ptr<AesGcmEncryptor>& e) {
  return dynamic_cast<PortableAesGcmEncryptor*>(e.get()) != nullptr;
}

class NativeFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-enc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    notALibrary_ = scratch_ + "/libcorvane_bcrypt.so";
    std::ofstream(notALibrary_) << "not a shared library\n";
  }
  void TearDown() override {
    ::unlink(notALibrary_.c_str());
    ::rmdir(scratch_.c_str());
  }
  std::string scratch_;
  std::string notALibrary_;
};

// Where the library is missing, is no library, or lacks the CNG functions,
// the factory falls back to the portable encryptor, the thread's status says
// so, and the thread does not try again even once a good library is there.
TEST_F(NativeFallback, BrokenLayerSwitchesOnlyThatThreadToPortable) {
  const std::string locations[] = {scratch_ + "/missing.so", notALibrary_, "libm.so.6"};
  for (const auto& location : locations) {
    SCOPED_TRACE(location);
    ScopedLayerLocation broken(location);
    onFreshThread([&] {
      EXPECT_EQ(nativeStatus(), "native=bcrypt-windows (candidate)");
      auto enc = createAesGcmEncryptor(kKey);
      EXPECT_TRUE(isPortable(enc));
      EXPECT_EQ(nativeStatus(), "native=unavailable (platform has no native backend available)");
      EXPECT_EQ(enc->decrypt(enc->encrypt(toBytes("still works"))), toBytes("still works"));

      ScopedLayerLocation good(testing_support::builtLayerPath());
      EXPECT_EQ(tryCreateNative(kKey), nullptr);
      EXPECT_TRUE(isPortable(createAesGcmEncryptor(kKey)));
      return 0;
    });
  }
  // A fresh thread decides for itself.
  ScopedLayerLocation good(testing_support::builtLayerPath());
  onFreshThread([&] {
    EXPECT_TRUE(isNative(createAesGcmEncryptor(kKey)));
    EXPECT_EQ(nativeStatus(), "native=bcrypt-windows (candidate)");
    return 0;
  });
}

TEST_F(NativeFallback, LayerIsFoundBesideTheExecutableByDefault) {
  ScopedLayerLocation unset(std::nullopt);
  onFreshThread([&] {
    EXPECT_TRUE(isNative(createAesGcmEncryptor(kKey)));
    return 0;
  });
}

// A thread's encryptors outlive the thread that built them and loaded the
// library for them.
TEST_F(NativeFallback, EncryptorsOutliveTheirThread) {
  auto enc = onFreshThread([&] { return createAesGcmEncryptor(kKey); });
  ASSERT_TRUE(isNative(enc));
  EXPECT_EQ(enc->decrypt(enc->encrypt(toBytes("after the thread"))), toBytes("after the thread"));
}

TEST(NativeSwitch, RaisedErrorDisablesWithItsTextAndOneNote) {
  onFreshThread([&] {
    int attempts = 0;
    auto failing = [&](ByteSpan) -> std::unique_ptr<AesGcmEncryptor> {
      ++attempts;
      throw StateError("key handle refused");
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(native_detail::tryCreateNativeWith(kKey, failing), nullptr);
    EXPECT_EQ(native_detail::tryCreateNativeWith(kKey, failing), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(nativeStatus(), "native=unavailable (key handle refused)");
    EXPECT_NE(err.find("AesGcmEncryptor: "), std::string::npos) << err;
    EXPECT_NE(err.find("key handle refused"), std::string::npos) << err;
    EXPECT_EQ(err.find("key handle refused"), err.rfind("key handle refused")) << "note written twice: " << err;
    return 0;
  });
}

TEST(NativeSwitch, SuccessKeepsTheBackendAndBadKeysDoNotDisableIt) {
  onFreshThread([&] {
    int attempts = 0;
    auto working = [&](ByteSpan key) -> std::unique_ptr<AesGcmEncryptor> {
      ++attempts;
      return std::make_unique<PortableAesGcmEncryptor>(key);
    };
    EXPECT_NE(native_detail::tryCreateNativeWith(kKey, working), nullptr);
    EXPECT_NE(native_detail::tryCreateNativeWith(kKey, working), nullptr);
    EXPECT_THROW(native_detail::tryCreateNativeWith(Bytes(31), working), InvalidArgumentError);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(nativeStatus(), "native=bcrypt-windows (candidate)");
    return 0;
  });
}

}  // namespace
}  // namespace corvane
