// The history a SQL Server backup bases its differential and log backups on
// is read from a whole listing of the set's manifests: a listing that fails
// raises, never passing for a set with no backups there.

#include "services/sql/sql_manifest.h"

#include <gtest/gtest.h>

#include "runtime/run_log.h"
#include "services/storage/local_backend.h"
#include "models/scratch_env_test_fixture.h"

namespace corvane {
namespace {

// A folder whose listing of one prefix is cut short.
class CutListing : public LocalBackend {
 public:
  using LocalBackend::LocalBackend;
  KeyListing listChecked(const std::string& prefix) override {
    KeyListing listing = LocalBackend::listChecked(prefix);
    listing.complete = false;
    listing.detail = "listing interrupted";
    return listing;
  }
};

class SqlHistoryTest : public corvane::testing::ScratchEnvTest {};

TEST_F(SqlHistoryTest, AFailedListingOfTheManifestsRaises) {
  CutListing backend(scratch() / "dest", "Local PC");
  ASSERT_TRUE(backend.put("users/u/sets/s/manifests/1.json", toBytes(R"({"type":"sql","databases":[]})")));
  RunLogger log = RunLogger::open("sql-history");
  try {
    readSqlHistory(backend, "u", "s", nullptr, log);
    ADD_FAILURE() << "no error";
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("the listing of 'users/u/sets/s/manifests/' failed: listing interrupted"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace corvane
