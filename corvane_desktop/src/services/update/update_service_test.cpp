// The window's scheduled update checks under virtual time: first check and
// period, the guard, skip and snooze against a mandatory update, and the
// asynchronous delivery to listeners; one check against the update-server
// stand-in through the real manifest fetch.
#include "services/update/update_service.h"

#include <gtest/gtest.h>

#include "models/scratch_env_test_fixture.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/runtime/manual_loop.h"
#include "services/update/update_checker.h"
#include "update_server/update_server.h"

namespace corvane::testing {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Tests vary only the version text and the mandatory flag; the current version stays fixed.
UpdateInfo release(const std::string& version, bool mandatory = false) {
  UpdateInfo info;
  info.latestVersion = version;
  info.currentVersion = "1.27.3";
  info.mandatory = mandatory;
  return info;
}

// Everything runs under virtual time: nothing happens until a test moves loop_ on. The members are
// declared in the order they depend on each other (loop_ takes clock_, executor_ takes loop_), and
// service_ comes after all that it refers to.
class UpdateServiceTest : public ScratchEnvTest {
 protected:
  void SetUp() override {
    ScratchEnvTest::SetUp();
    installDesktopDatabaseFactory();
  }
  // The service holds references to the loop and the database, so it goes first, while the
  // database factory and the scratch environment still stand.
  void TearDown() override {
    service_.reset();
    installDatabaseFactory(nullptr);
    ScratchEnvTest::TearDown();
  }

  // Each call replaces the service, so a reference from an earlier call dangles afterwards; the
  // loop, the database and heard_ carry over. The injected check reads found_ when it runs, so
  // assigning found_ changes what the next check finds.
  UpdateService& service() {
    service_ = std::make_unique<UpdateService>(loop_, executor_, clock_, db_, [this] {
      ++checks_;
      return found_;
    });
    // An empty value is recorded as "none", which keeps a publication of no update apart from no
    // publication at all.
    service_->addListener([this](const std::optional<UpdateInfo>& v) { heard_.push_back(v ? v->latestVersion : "none"); });
    return *service_;
  }

  runtime::ManualClock clock_;
  runtime::ManualLoop loop_{clock_};
  runtime::ManualExecutor executor_{loop_};
  LocalDb db_;
  std::unique_ptr<UpdateService> service_;
  std::optional<UpdateInfo> found_ = release("1.28.0");
  int checks_ = 0;
  std::vector<std::string> heard_;
};

TEST_F(UpdateServiceTest, FirstCheckTenSecondsAfterStartThenEverySixHours) {
  UpdateService& s = service();
  s.start();
  s.start();  // a second start keeps the first schedule
  // 9999 ms is one short of the 10 seconds; the single millisecond after it must bring the check.
  loop_.advance(milliseconds(9999));
  EXPECT_EQ(checks_, 0);
  loop_.advance(milliseconds(1));
  EXPECT_EQ(checks_, 1);
  EXPECT_EQ(heard_, (std::vector<std::string>{"1.28.0"}));
  // The period counts from the first check, not from start: the second check is due at 10 s + 6 h.
  loop_.advance(hours(6) - milliseconds(1));
  EXPECT_EQ(checks_, 1);
  loop_.advance(milliseconds(1));
  EXPECT_EQ(checks_, 2);
  loop_.advance(hours(6));
  EXPECT_EQ(checks_, 3);

  s.stop();
  EXPECT_FALSE(s.scheduled());
  // Twelve hours would hold two more ticks if the periodic timer had survived stop.
  loop_.advance(hours(12));
  EXPECT_EQ(checks_, 3);
  EXPECT_TRUE(s.lastInfo());  // stop keeps the last value

  // A new start waits its 10 seconds again.
  s.start();
  EXPECT_TRUE(s.scheduled());
  loop_.advance(seconds(9));
  EXPECT_EQ(checks_, 3);
  loop_.advance(seconds(1));
  EXPECT_EQ(checks_, 4);
}

TEST_F(UpdateServiceTest, WhileTheGuardHoldsNoCheckRunsAndTheLastValueStands) {
  UpdateService& s = service();
  bool busy = false;
  // The guard reads busy by reference, so later assignments change its answer without setting it
  // again.
  s.setGuard([&] { return busy; });
  s.start();
  loop_.advance(seconds(10));
  ASSERT_EQ(checks_, 1);
  busy = true;
  // A different version is on offer now, so a check that slipped past the guard would show in the
  // answer and in heard_ as 1.29.0.
  found_ = release("1.29.0");
  loop_.advance(hours(6));
  EXPECT_EQ(checks_, 1);  // the tick was left out
  std::optional<std::string> answered;
  s.checkNow([&](const std::optional<UpdateInfo>& v) { answered = v ? v->latestVersion : "none"; });
  loop_.runUntilIdle();
  EXPECT_EQ(checks_, 1);
  EXPECT_EQ(answered, "1.28.0");  // the last published value
  EXPECT_EQ(heard_, (std::vector<std::string>{"1.28.0"}));

  busy = false;
  loop_.advance(hours(6));
  EXPECT_EQ(checks_, 2);
  EXPECT_EQ(heard_, (std::vector<std::string>{"1.28.0", "1.29.0"}));
}

// Skip rows and the snooze hold back an ordinary update; a mandatory one passes both.
TEST_F(UpdateServiceTest, SkipAndSnoozeTable) {
  // `snoozeFromNow` is added to the virtual clock, so a negative offset is a snooze that has
  // already ended. `published` is the expected text, with "none" for an empty value.
  struct Case {
    const char* name;
    std::optional<UpdateInfo> found;
    bool skipped;
    std::optional<std::chrono::hours> snoozeFromNow;
    const char* published;
  };
  // The skip row always holds "1.28.0". The row with "v1.28.0" shows that versions are compared as
  // text: the leading v makes it another version, and it is published.
  const Case cases[] = {
      {"no update", std::nullopt, false, std::nullopt, "none"},
      {"plain update", release("1.28.0"), false, std::nullopt, "1.28.0"},
      {"skipped version", release("1.28.0"), true, std::nullopt, "none"},
      {"another version than the skipped one", release("v1.28.0"), true, std::nullopt, "v1.28.0"},
      {"snoozed", release("1.28.0"), false, hours(24), "none"},
      {"snooze over", release("1.28.0"), false, hours(-1), "1.28.0"},
      {"mandatory, skipped and snoozed", release("1.28.0", true), true, hours(24), "1.28.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database, so the rows of the case before must go first.
    db_.db().execute("DELETE FROM update_skip");
    db_.db().execute("DELETE FROM update_snooze");
    if (c.skipped) db_.markUpdateSkipped("1.28.0");
    if (c.snoozeFromNow) db_.setUpdateSnooze(clock_.now() + *c.snoozeFromNow);
    found_ = c.found;
    heard_.clear();
    UpdateService& s = service();
    std::optional<std::string> answered;
    s.checkNow([&](const std::optional<UpdateInfo>& v) { answered = v ? v->latestVersion : "none"; });
    loop_.runUntilIdle();
    EXPECT_EQ(answered, c.published);
    // Exactly one entry is expected for "none" too: a check that finds nothing, or whose find is
    // held back, still publishes.
    EXPECT_EQ(heard_, (std::vector<std::string>{c.published}));
    EXPECT_EQ(s.lastInfo() ? s.lastInfo()->latestVersion : "none", c.published);
  }
}

TEST_F(UpdateServiceTest, ListenersHearValuesInALaterTurnAndOnlyThosePublishedAfterThey) {
  UpdateService& s = service();
  s.checkNow();
  // Delivers 1.28.0 to the fixture's listener before the late one is added.
  loop_.runUntilIdle();
  std::vector<std::string> late;
  s.addListener([&](const std::optional<UpdateInfo>& v) { late.push_back(v ? v->latestVersion : "none"); });
  EXPECT_TRUE(late.empty());  // 1.28.0 came before it

  s.markSkipped("1.28.0");
  EXPECT_FALSE(s.lastInfo());  // at once
  EXPECT_TRUE(late.empty());   // delivered later
  loop_.runUntilIdle();
  EXPECT_EQ(late, (std::vector<std::string>{"none"}));
  EXPECT_TRUE(db_.isUpdateSkipped("1.28.0"));

  s.snoozeUntil(clock_.now() + hours(24));
  loop_.runUntilIdle();
  // The value was already none before the snooze; it is published again all the same, so the
  // listener hears it twice.
  EXPECT_EQ(late, (std::vector<std::string>{"none", "none"}));
  ASSERT_TRUE(db_.getUpdateSnooze());
}

TEST_F(UpdateServiceTest, ADatabaseFailureEndsTheCheckWithoutPublishing) {
  UpdateService& s = service();
  s.checkNow();
  loop_.runUntilIdle();
  ASSERT_EQ(heard_.size(), 1u);
  // Without its table the skip row cannot be read, so the failure comes after the check has
  // already found 1.29.0.
  db_.db().execute("DROP TABLE update_skip");
  found_ = release("1.29.0");
  std::optional<std::string> answered;
  s.checkNow([&](const std::optional<UpdateInfo>& v) { answered = v ? v->latestVersion : "none"; });
  loop_.runUntilIdle();
  // The caller still gets an answer, the earlier lastInfo, while the listeners hear nothing new.
  EXPECT_EQ(answered, "1.28.0");
  EXPECT_EQ(heard_.size(), 1u);
  EXPECT_EQ(s.lastInfo()->latestVersion, "1.28.0");
}

// The default check fetches the manifest from the server the settings name.
TEST_F(UpdateServiceTest, TheDefaultCheckReadsTheManifestOfTheConfiguredServer) {
  standin::UpdateServer server;
  server.start();
  // The manifest carries no mandatory flag of its own; the one expected below has to follow from
  // min_supported_version.
  server.setManifest(R"({"latest": "1.30.0", "min_supported_version": "1.28.0"})");
  db_.saveSetting(UpdateChecker::kServerUrlSetting, server.baseUrl());
  // Built without a check, so the default one runs; the fixture's counting check and heard_ take
  // no part here.
  UpdateService s(loop_, executor_, clock_, db_);
  std::optional<UpdateInfo> answered;
  s.checkNow([&](const std::optional<UpdateInfo>& v) { answered = v; });
  loop_.runUntilIdle();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->latestVersion, "1.30.0");
  EXPECT_TRUE(answered->mandatory);
  EXPECT_EQ(server.requests().size(), 1u);
  server.stop();
}

}  // namespace
}  // namespace corvane::testing
