// The stored directive results on their own: what survives a new store over
// the same database, a directive cut off by the end of the process,
// unreadable text, answering again, and how long delivered results are
// remembered.
#include "services/app_state/directive_result_store.h"

#include <gtest/gtest.h>

#include "models/scratch_env_test_fixture.h"
#include "services/database/database_factory.h"

namespace corvane::testing {
namespace {

using std::chrono::hours;

Json result(const std::string& id, const std::string& status = "completed") {
  return {{"directive_id", id}, {"status", status}};
}

class DirectiveResultStoreTest : public ScratchEnvTest {
 protected:
  // The base fixture is set up before the database factory is installed, and TearDown undoes the
  // two in reverse.
  void SetUp() override {
    ScratchEnvTest::SetUp();
    installDesktopDatabaseFactory();
  }
  void TearDown() override {
    installDatabaseFactory(nullptr);
    ScratchEnvTest::TearDown();
  }
  std::vector<std::string> pendingIds(DirectiveResultStore& store) {
    std::vector<std::string> ids;
    for (const Json& r : store.pending()) ids.push_back(r.value("directive_id", ""));
    return ids;
  }
  LocalDb db_;
  // A fixed time in place of the real clock lets the age limits be tested to the millisecond.
  SystemTime t0_ = fromEpochMillis(1767225600000);
};

// Both stores share db_, so whatever the second one knows can only have come through the saved
// setting.
TEST_F(DirectiveResultStoreTest, PendingAndAnsweredResultsOutliveTheStore) {
  {
    DirectiveResultStore store(db_);
    store.add(result("d1"));
    store.add(result("d2", "failed"));
    store.add(result("unknown", "failed"));
    // A rebuilt result is enough to take d1 out of pending, since JSON values are compared by
    // content.
    store.delivered({result("d1")}, t0_);
  }
  DirectiveResultStore again(db_);
  EXPECT_EQ(pendingIds(again), (std::vector<std::string>{"d2", "unknown"}));
  EXPECT_EQ(again.resultFor("d1"), result("d1"));
  EXPECT_FALSE(again.resultFor("unknown"));  // never matched by id
  // d1 answered again: queued once, however often it is asked for.
  EXPECT_TRUE(again.answerAgain("d1", t0_));
  // The first call copied d1 from answered to pending; this one finds it there and adds nothing.
  EXPECT_TRUE(again.answerAgain("d1", t0_));
  EXPECT_FALSE(again.answerAgain("d9", t0_));
  EXPECT_EQ(pendingIds(again), (std::vector<std::string>{"d2", "unknown", "d1"}));
}

// "done" leaves the running list when its result is added, while "cut" is still listed when the
// second store loads and so becomes a failure behind it.
TEST_F(DirectiveResultStoreTest, ADirectiveCutOffByTheEndOfTheProcessIsAnsweredAsFailed) {
  {
    DirectiveResultStore store(db_);
    store.started("done");
    store.add(result("done"));
    store.started("cut");  // the window closes here
  }
  DirectiveResultStore next(db_);
  const std::vector<Json> pending = next.pending();
  ASSERT_EQ(pendingIds(next), (std::vector<std::string>{"done", "cut"}));
  EXPECT_EQ(pending[1]["status"], "failed");
  EXPECT_EQ(pending[1]["error_message"], "The application closed before this directive finished");
  EXPECT_TRUE(next.answerAgain("cut", t0_));  // not started again
  // A third store still sees two results, because the second saved its conversion together with an
  // empty running list.
  EXPECT_EQ(DirectiveResultStore(db_).pending().size(), 2u);  // converted once
}

TEST_F(DirectiveResultStoreTest, UnreadableTextCountsAsNone) {
  // Three ways to be unusable: text that does not parse, JSON that is not an object, and an object
  // whose pending is no list and whose answered entry has a number for an id.
  for (const char* text : {"not json", "[1,2]", R"({"pending":{"x":1},"answered":[{"directive_id":5}]})"}) {
    SCOPED_TRACE(text);
    db_.saveSetting(kDirectiveResultsSetting, text);
    DirectiveResultStore store(db_);
    EXPECT_TRUE(store.pending().empty());
    // A store that began with unusable text must still be able to save: the new result replaces
    // that text and is read back by a fresh store.
    store.add(result("d1"));
    EXPECT_EQ(DirectiveResultStore(db_).pending().size(), 1u);
  }
}

// Pruning happens on delivery, so each limit is checked by delivering one more result at a chosen
// time.
TEST_F(DirectiveResultStoreTest, DeliveredResultsAreRememberedThirtyDaysAndAtMostFiveHundred) {
  DirectiveResultStore store(db_);
  store.add(result("old"));
  store.delivered({result("old")}, t0_);
  store.add(result("new"));
  store.delivered({result("new")}, t0_ + hours(24 * 30));
  EXPECT_TRUE(store.resultFor("old"));  // exactly thirty days
  store.add(result("newer"));
  // One millisecond more takes "old" past thirty days, while "new" is only a millisecond old.
  store.delivered({result("newer")}, t0_ + hours(24 * 30) + std::chrono::milliseconds(1));
  EXPECT_FALSE(store.resultFor("old"));
  EXPECT_TRUE(store.resultFor("new"));

  std::vector<Json> many;
  for (int i = 0; i < 501; ++i) {
    many.push_back(result("m" + std::to_string(i)));
    store.add(many.back());
  }
  // "new" and "newer" are about a day old here and survive the age limit, so 2 + 501 = 503 entries
  // meet the limit of 500. The three oldest go: "new", "newer" and "m0", which leaves "m1" as the
  // first one kept.
  store.delivered(many, t0_ + hours(24 * 31));
  EXPECT_TRUE(store.pending().empty());
  EXPECT_FALSE(store.resultFor("m0"));
  EXPECT_TRUE(store.resultFor("m1"));
  EXPECT_TRUE(DirectiveResultStore(db_).resultFor("m500"));
}

}  // namespace
}  // namespace corvane::testing
