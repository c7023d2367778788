// The review and repair of damaged indexes read the set's listings as every
// reader must: a listing that fails is a failure of the run, never a set
// with fewer manifests or packs (which would count no point as needing an
// index, or review no index at all).

#include "services/housekeeping/damaged_index_repair.h"

#include <gtest/gtest.h>

#include "runtime/run_log.h"
#include "services/housekeeping/faulty_backend_test_fixture.h"
#include "services/housekeeping/store_test_fixture.h"
#include "services/storage/local_backend.h"

namespace corvane {
namespace {

using testing_support::FaultyBackend;
using testing_support::ScratchFolderTest;

class DamagedIndexListingTest : public ScratchFolderTest {};

TEST_F(DamagedIndexListingTest, AFailedListingOfTheSetRaisesInsteadOfPassingForAnEmptySet) {
  const struct {
    const char* label;
    const char* failing;  // the folder of the set whose listing fails
    std::function<void(FaultyBackend&, RunLogger&)> call;
  } cases[] = {
      {"the review's packs while a rotation is open", "packs/",
       [](FaultyBackend& b, RunLogger&) { damagedIndexesToReview(b, "u", "s", {}, true); }},
      {"the repair's manifests", "manifests/",
       [](FaultyBackend& b, RunLogger& log) {
         repairDamagedIndexes(b, "u", "s", {}, nullptr, nullptr, [](const std::string&) { return true; }, log,
                              IndexSuspicions{.contentMissing = true});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LocalBackend local(scratch() / "dest", "Local PC");
    ASSERT_TRUE(local.put("users/u/sets/s/manifests/1.json", toBytes(R"({"backup_set_id":"s","files":[]})")));
    FaultyBackend backend(local);
    backend.failListings.insert(std::string("users/u/sets/s/") + c.failing);
    RunLogger log = RunLogger::open("damaged-index-listing");
    try {
      c.call(backend, log);
      ADD_FAILURE() << "no error";
    } catch (const StorageError& e) {
      EXPECT_NE(std::string(e.what()).find("the listing of 'users/u/sets/s/" + std::string(c.failing) +
                                           "' failed: listing interrupted"),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace corvane
