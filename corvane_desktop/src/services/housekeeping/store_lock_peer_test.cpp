// The lock protocol against the S3 peer: prefixes, listings and removes of
// a bucket behave as the lock folder needs them to.

#include <gtest/gtest.h>

#include "services/housekeeping/chunk_garbage_collector.h"
#include "services/housekeeping/store_lock.h"
#include "services/housekeeping/store_test_fixture.h"
#include "services/storage/peers_test_fixture.h"
#include "services/storage/s3_compatible_backend.h"

namespace corvane {
namespace {

using testing_support::idOf;
using testing_support::manifestKey;
using testing_support::packKey;

TEST(StoreLockPeerTest, ASweepOnABucketStandsBackWhileABackupHoldsTheSet) {
  // The name is unique to the run, so the exact lock listings below cannot pick up keys of another
  // run in the same bucket.
  S3CompatibleBackend bucket(testpeers::s3Settings(), "/" + testpeers::uniqueName("locks") + "/");
  constexpr std::int64_t kOld = 1700000000000;
  // The manifest names no files, so nothing references the old pack and only the backup's lock can
  // keep it from the first sweep.
  ASSERT_TRUE(bucket.put(manifestKey("u1", "s1", kOld + 9), toBytes(R"({"files":[]})")));
  testing_support::writePack(bucket, "u1", "s1", kOld, {{idOf("old"), toBytes("body")}});

  std::unique_ptr<StoreLock> backup = StoreLock::holdForBackup(bucket, "u1", "s1", "1", std::nullopt, {});
  GcResult r = ChunkGarbageCollector::sweep(bucket, "s1", "u1");
  EXPECT_TRUE(r.skippedForBackup);
  EXPECT_TRUE(bucket.get(packKey("u1", "s1", kOld, ".pack")).has_value());
  // An exact match shows that the sweep also removed the lock it took itself before standing back.
  EXPECT_EQ(bucket.list(locksPrefix("u1", "s1")), std::vector<std::string>{backup->key()});

  // Destroying the holder removes its lock from the bucket; nothing else changes between the two
  // sweeps.
  backup.reset();
  r = ChunkGarbageCollector::sweep(bucket, "s1", "u1");
  EXPECT_EQ(r.packsDeleted, 1);
  EXPECT_FALSE(bucket.get(packKey("u1", "s1", kOld, ".pack")).has_value());
  EXPECT_TRUE(bucket.list(locksPrefix("u1", "s1")).empty());
}

}  // namespace
}  // namespace corvane
