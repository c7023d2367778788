/*
 * Exercises the keystore through its default paths, which each test points at a fresh temporary
 * folder by way of the environment. Round trips use the default machine protector, and
 * RefusingProtector forces the failure branches. Hand-built files, placed with writeRaw, cover
 * layouts that write never produces.
 */
#include "services/keys/machine_keystore.h"

#include <cstdlib>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"

namespace corvane {
namespace {

// A protector that refuses on cue, standing in for a protection API that fails.
class RefusingProtector : public MachineProtector {
 public:
  // Both calls return a failed result instead of throwing, which leads into the branches that set
  // a warning. The text is looked for later in lastWriteWarning.
  DpapiResult protect(ByteSpan) override { return DpapiResult::failure("refused by test"); }
  DpapiResult unprotect(ByteSpan) override { return DpapiResult::failure("refused by test"); }
};

class MachineKeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-keystore-XXXXXX").string();
    // mkdtemp replaces the X characters inside the buffer, so tmpl holds the real folder name only
    // after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    scratch_ = tmpl;
    ::setenv("PROGRAMDATA", scratch_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch_ / "app").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(scratch_); }

  // The envelope is filled with seed + 1, so swapped or wrongly cut halves show up: material(7)
  // has 32 bytes of 7 and 60 bytes of 8.
  static ServiceScopedKeyMaterial material(std::uint8_t seed) {
    ServiceScopedKeyMaterial m;
    m.activeDek.assign(32, seed);
    m.wrappedEnvelope.assign(60, static_cast<std::uint8_t>(seed + 1));
    return m;
  }
  // Puts bytes at the default path without going through write. The folder is created first
  // because a test may not have stored anything yet.
  static void writeRaw(const Bytes& bytes) {
    auto path = ServiceScopedKeystore::resolvePath();
    std::filesystem::create_directories(path.parent_path());
    writeFileAtomic(path, bytes, 0600);
  }
  // The full layout is 4 + 1 + 32 + 60 = 97 bytes. Resizing to 96 cuts off the last envelope byte,
  // and 98 adds a zero, so only the length is wrong.
  static Bytes v1File(std::size_t size) {
    Bytes b = toBytes("CVKS");
    b.push_back(1);
    for (int i = 0; i < 32; ++i) b.push_back(0xA1);
    for (int i = 0; i < 60; ++i) b.push_back(0xB2);
    b.resize(size, 0);
    return b;
  }

  std::filesystem::path scratch_;
};

TEST_F(MachineKeystoreTest, WritesVersion2AndReadsItBack) {
  ASSERT_TRUE(ServiceScopedKeystore::write(material(7)));
  auto path = ServiceScopedKeystore::resolvePath();
  EXPECT_EQ(path, scratch_ / "Corvane" / "encryption" / "service-keystore.bin");
  Bytes file = readFile(path);
  // Stops the test before the header bytes are indexed in a file that is too short.
  ASSERT_GT(file.size(), 9u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 5), (Bytes{'C', 'V', 'K', 'S', 2}));
  std::uint32_t len = (std::uint32_t(file[5]) << 24) | (file[6] << 16) | (file[7] << 8) | file[8];
  EXPECT_EQ(len, file.size() - 9);  // most significant byte first
  // The key never stands in the file in the clear.
  Bytes dek(32, 7);
  EXPECT_EQ(std::search(file.begin(), file.end(), dek.begin(), dek.end()), file.end());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto out = ServiceScopedKeystore::readWithOutcome();
  ASSERT_TRUE(out.material);
  EXPECT_EQ(out.material->activeDek, Bytes(32, 7));
  EXPECT_EQ(out.material->wrappedEnvelope, Bytes(60, 8));
  EXPECT_FALSE(out.needsUpgrade);
  EXPECT_FALSE(out.warning);

  // Bytes after the blob are ignored.
  file.push_back(0xEE);
  writeRaw(file);
  EXPECT_TRUE(ServiceScopedKeystore::readWithOutcome().material);
}

TEST_F(MachineKeystoreTest, MalformedFilesGiveTheEmptyOutcome) {
  Bytes v2Zero = toBytes("CVKS");
  // After the version byte come four zero length bytes and three bytes of data, so the file is
  // refused for its zero length and not for being short.
  v2Zero.insert(v2Zero.end(), {2, 0, 0, 0, 0, 1, 2, 3});
  Bytes v2Long = toBytes("CVKS");
  // The length bytes 0, 0, 1, 0 announce 256 bytes, but only three follow.
  v2Long.insert(v2Long.end(), {2, 0, 0, 1, 0, 1, 2, 3});
  Bytes v3 = toBytes("CVKS");
  v3.push_back(3);
  v3.resize(120, 0);
  // Has the correct version 1 length, which leaves the changed first letter as the sole reason for
  // refusal.
  Bytes foreignMagic = v1File(97);
  foreignMagic[0] = 'X';
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"4 bytes", toBytes("CVKS")},
      {"other magic", foreignMagic},
      {"version 3", v3},
      {"v1 of 96 bytes", v1File(96)},
      {"v1 of 98 bytes", v1File(98)},
      {"v2 with L = 0", v2Zero},
      {"v2 with L past the end", v2Long},
      {"v2 header cut short", Bytes{'C', 'V', 'K', 'S', 2, 0, 0}},
  };
  for (const auto& c : cases) {
    writeRaw(c.file);
    auto out = ServiceScopedKeystore::readWithOutcome();
    EXPECT_FALSE(out.material) << c.name;
    // A warning here would mean that a malformed file had got as far as the protector.
    EXPECT_FALSE(out.warning) << c.name;
    EXPECT_FALSE(out.needsUpgrade) << c.name;
  }
  std::filesystem::remove(ServiceScopedKeystore::resolvePath());
  EXPECT_FALSE(ServiceScopedKeystore::readWithOutcome().material);
}

TEST_F(MachineKeystoreTest, Version1IsReadForUpgradeAndRewrittenAsVersion2) {
  writeRaw(v1File(97));
  auto old = ServiceScopedKeystore::readWithOutcome();
  ASSERT_TRUE(old.material);
  EXPECT_TRUE(old.needsUpgrade);
  EXPECT_EQ(old.material->activeDek, Bytes(32, 0xA1));
  // Reading only reports that an upgrade is due; the file stays at version 1 until the caller
  // writes the material back.
  ASSERT_TRUE(ServiceScopedKeystore::write(*old.material));
  auto upgraded = ServiceScopedKeystore::readWithOutcome();
  ASSERT_TRUE(upgraded.material);
  EXPECT_FALSE(upgraded.needsUpgrade);
  EXPECT_EQ(upgraded.material->activeDek, Bytes(32, 0xA1));
  EXPECT_EQ(upgraded.material->wrappedEnvelope, Bytes(60, 0xB2));
}

TEST_F(MachineKeystoreTest, UnreadableVersion2GivesAWarning) {
  ASSERT_TRUE(ServiceScopedKeystore::write(material(1)));
  // The stored file is intact, so the failure comes from the protector alone.
  RefusingProtector refusing;
  auto out = ServiceScopedKeystore::readWithOutcome(refusing);
  EXPECT_FALSE(out.material);
  ASSERT_TRUE(out.warning);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(out.warning->rfind("DPAPI unwrap failed (", 0), 0u) << *out.warning;

  // A file copied from another machine: a different machine secret.
  auto file = readFile(ServiceScopedKeystore::resolvePath());
  ::setenv("PROGRAMDATA", (scratch_ / "elsewhere").c_str(), 1);
  // writeRaw resolves the path again, so the copy lands under the new machine folder and is read
  // with that folder's secret.
  writeRaw(file);
  auto copied = ServiceScopedKeystore::readWithOutcome();
  EXPECT_FALSE(copied.material);
  ASSERT_TRUE(copied.warning);
  EXPECT_EQ(copied.warning->rfind("DPAPI unwrap failed (", 0), 0u);
}

TEST_F(MachineKeystoreTest, WriteRefusesBadLengthsAndFailedProtection) {
  auto shortKey = material(1);
  // One byte short of 32; the envelope below is one short of 60. Each is tried alone so that both
  // length checks are reached.
  shortKey.activeDek.resize(31);
  EXPECT_FALSE(ServiceScopedKeystore::write(shortKey));
  auto shortEnvelope = material(1);
  shortEnvelope.wrappedEnvelope.resize(59);
  EXPECT_FALSE(ServiceScopedKeystore::write(shortEnvelope));
  // Lengths are checked before any disk work, so neither attempt may leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(ServiceScopedKeystore::resolvePath()));

  ASSERT_TRUE(ServiceScopedKeystore::write(material(2)));
  Bytes before = readFile(ServiceScopedKeystore::resolvePath());
  RefusingProtector refusing;
  EXPECT_FALSE(ServiceScopedKeystore::write(material(3), refusing));
  ASSERT_TRUE(ServiceScopedKeystore::lastWriteWarning());
  EXPECT_NE(ServiceScopedKeystore::lastWriteWarning()->find("refused by test"), std::string::npos);
  EXPECT_EQ(readFile(ServiceScopedKeystore::resolvePath()), before);  // old file kept
  // A successful write must also remove the warning left by the refused one.
  EXPECT_TRUE(ServiceScopedKeystore::write(material(3)));
  EXPECT_FALSE(ServiceScopedKeystore::lastWriteWarning());
}

TEST_F(MachineKeystoreTest, ClearRemovesTheFile) {
  ServiceScopedKeystore::clear();  // nothing there: nothing happens
  ASSERT_TRUE(ServiceScopedKeystore::write(material(4)));
  ServiceScopedKeystore::clear();
  EXPECT_FALSE(std::filesystem::exists(ServiceScopedKeystore::resolvePath()));
  // After clearing, a read behaves as it does on a machine that never had a keystore.
  EXPECT_FALSE(ServiceScopedKeystore::readWithOutcome().material);
}

}  // namespace
}  // namespace corvane
