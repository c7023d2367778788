/*
 * Runs storeRunManifest() against a folder destination in a scratch directory and checks the key,
 * the number and the log when a create succeeds, finds the name taken, fails or raises. The
 * fixture's store() builds each request from one shared number and log and notes every key tried.
 * Its requests name no readBackFrom, so the destination's hooks and the read-back do not run here.
 */
#include "services/catalog/run_manifest_store.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "models/scratch_env_test_fixture.h"
#include "runtime/run_log_lines_test_fixture.h"
#include "services/catalog/run_numbers.h"
#include "services/storage/local_backend.h"

namespace corvane {
namespace {

// Lies in the past, so followClockSetBack() inside the store finds no start ahead of the clock and
// the expected keys can be written as offsets from this number.
constexpr std::int64_t kStart = 1700000000000;

std::string keyFor(std::int64_t n) { return "users/u/sets/s/manifests/" + std::to_string(n) + ".json"; }

class RunManifestStoreTest : public testing::ScratchEnvTest {
 protected:
  void SetUp() override {
    ScratchEnvTest::SetUp();
    backend_ = std::make_unique<LocalBackend>(scratch() / "dest", "Folder");
  }
  // Stores "manifest" through `create` (the real create by default).
  std::string store(std::function<CreateOutcome(const std::string&)> create = {}) {
    if (!create) create = [this](const std::string& key) { return backend_->create(key, toBytes("manifest")); };
    return storeRunManifest({.number = number_,
                             .log = lines_.log(),
                             .keyFor = keyFor,
                             .create = std::move(create),
                             .sizeBytes = 8,
                             .beforeAttempt = [this](const std::string& key) { attempted_.push_back(key); }});
  }
  std::string failureOf(std::function<CreateOutcome(const std::string&)> create) {
    try {
      store(std::move(create));
    } catch (const StateError& e) {
      return e.message();
    }
    // Matches no expected message, so a store that unexpectedly succeeds fails the comparison.
    // Exceptions other than StateError pass through to the test.
    return "stored";
  }

  std::unique_ptr<LocalBackend> backend_;
  testing_support::RunLogLines lines_;
  // Must stay below lines_: members are built in declaration order, and this one takes its log
  // from there.
  RunNumber number_{kStart, lines_.log()};
  std::vector<std::string> attempted_;
};

TEST_F(RunManifestStoreTest, ATakenNameMovesTheManifestToTheNextFreeNumberAndLeavesTheOtherAlone) {
  // Another run stored a manifest (and no pack) under this run's number after the listing.
  ASSERT_TRUE(backend_->put(keyFor(kStart), toBytes("other run")));
  // The exclusive create reports the name taken, skipTaken() steps one number on and the second
  // attempt succeeds.
  EXPECT_EQ(store(), keyFor(kStart + 1));
  EXPECT_EQ(*backend_->get(keyFor(kStart)), toBytes("other run"));
  EXPECT_EQ(*backend_->get(keyFor(kStart + 1)), toBytes("manifest"));
  EXPECT_EQ(attempted_, (std::vector<std::string>{keyFor(kStart), keyFor(kStart + 1)}));
  EXPECT_TRUE(lines_.has("key=" + keyFor(kStart) + " size=8"));
  EXPECT_TRUE(lines_.has("error=\"name taken\""));
  EXPECT_TRUE(lines_.has("run_id moved to " + std::to_string(kStart + 1)));
  // The number is used now: a later move passes it.
  number_.skipTaken();
  EXPECT_EQ(number_.value(), kStart + 2);
}

TEST_F(RunManifestStoreTest, RefusalsNameTheManifestAndWhy) {
  EXPECT_EQ(failureOf([](const std::string&) { return CreateOutcome::failed; }),
            "Failed to write manifest at " + keyFor(kStart) + ": backend.put returned false");
  // Still kStart: a create that fails or raises marks no number taken, so the next store in this
  // test tries the same key again.
  EXPECT_EQ(failureOf([](const std::string&) -> CreateOutcome { throw std::runtime_error("connection reset"); }),
            "Failed to write manifest at " + keyFor(kStart) + ": connection reset");
  EXPECT_TRUE(lines_.has("manifest backend.put threw: connection reset"));
  // Each taken answer moves the number on by one, so the loop ends only at its own limit of
  // attempts.
  EXPECT_EQ(failureOf([](const std::string&) { return CreateOutcome::taken; }),
            "No free manifest name found after 1000 attempts");
}

}  // namespace
}  // namespace corvane
