/*
 * Exercises the protector against real files, with each test pointed at its own temporary folder
 * through PROGRAMDATA so that it begins without a machine secret. The cases cover a round trip
 * across instances, rejected input, a secret file of the wrong length and a race to create the
 * file. Separate LocalMachineProtector objects can play separate processes because each has its
 * own cache and they share only the file.
 */
#include "services/protect/machine_protector.h"

#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"

namespace corvane {
namespace {

class MachineProtectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-protector-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the mutable buffer, and tmpl then holds the
    // real path.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    scratch_ = tmpl;
    ::setenv("PROGRAMDATA", scratch_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch_ / "app").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(scratch_); }
  std::filesystem::path scratch_;
};

TEST_F(MachineProtectorTest, RoundTripsAndKeepsTheSecretPrivate) {
  LocalMachineProtector p;
  Bytes secret = toBytes("s3cr3t-access-key");
  auto sealed = p.protect(secret);
  ASSERT_TRUE(sealed.ok()) << sealed.error.value_or("");
  // std::search answers end() when the plaintext appears nowhere in the blob.
  EXPECT_EQ(std::search(sealed.bytes->begin(), sealed.bytes->end(), secret.begin(), secret.end()), sealed.bytes->end());
  auto opened = p.unprotect(*sealed.bytes);
  ASSERT_TRUE(opened.ok()) << opened.error.value_or("");
  EXPECT_EQ(*opened.bytes, secret);

  // Another instance (another process) reads the same secret file.
  LocalMachineProtector other;
  EXPECT_EQ(*other.unprotect(*sealed.bytes).bytes, secret);

  auto path = LocalMachineProtector::resolveSecretPath();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(MachineProtectorTest, RefusesEmptyDamagedAndForeignBlobs) {
  LocalMachineProtector p;
  EXPECT_EQ(p.protect({}).error, "protect: empty input");
  EXPECT_EQ(p.unprotect({}).error, "unprotect: empty input");
  auto sealed = *p.protect(toBytes("key")).bytes;

  Bytes flipped = sealed;
  // The last byte belongs to the tag, so length and header still pass and the tag check has to
  // catch it.
  flipped[flipped.size() - 1] ^= 1;
  EXPECT_FALSE(p.unprotect(flipped).ok());
  EXPECT_FALSE(p.unprotect(Bytes(sealed.begin(), sealed.begin() + 10)).ok());

  // A blob of another machine: the same bytes under a different secret.
  auto otherMachine = scratch_ / "other";
  ::setenv("PROGRAMDATA", otherMachine.c_str(), 1);
  // The path has changed, so p does not use its cached secret: a new one is created in the other
  // folder and the tag no longer matches.
  auto foreign = p.unprotect(sealed);
  ASSERT_FALSE(foreign.ok());
  EXPECT_FALSE(foreign.error->empty());
}

TEST_F(MachineProtectorTest, RefusesASecretFileOfTheWrongLengthInsteadOfReplacingIt) {
  auto path = LocalMachineProtector::resolveSecretPath();
  std::filesystem::create_directories(path.parent_path());
  writeFileAtomic(path, toBytes("short"), 0600);
  LocalMachineProtector p;
  EXPECT_FALSE(p.protect(toBytes("x")).ok());
  EXPECT_EQ(readFile(path), toBytes("short"));
}

TEST_F(MachineProtectorTest, ConcurrentFirstUseAgreesOnOneSecret) {
  // Each thread is a separate protector, as separate processes would be; all
  // race to create the missing secret file.
  constexpr int kThreads = 8;
  std::vector<Bytes> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      LocalMachineProtector p;
      auto r = p.protect(toBytes("payload"));
      // Each thread writes its own preallocated element, so no lock is needed; a failed protect
      // leaves it empty, which the loop below catches.
      if (r.ok()) blobs[static_cast<std::size_t>(i)] = *r.bytes;
    });
  for (auto& t : threads) t.join();
  LocalMachineProtector reader;
  for (const auto& blob : blobs) {
    ASSERT_FALSE(blob.empty());
    // A blob sealed under a secret that lost the race would fail to open here.
    auto r = reader.unprotect(blob);
    ASSERT_TRUE(r.ok()) << r.error.value_or("");
    EXPECT_EQ(*r.bytes, toBytes("payload"));
  }
}

}  // namespace
}  // namespace corvane
