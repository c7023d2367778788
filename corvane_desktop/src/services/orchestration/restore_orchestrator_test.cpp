// The restore road on virtual time: the caller's token is the job's, the
// refusal of a set with a restore under way, the failure's text and the
// exception kept for the caller, the job ended last in every case, and a run
// that outlives its orchestrator. The window's side (paced progress, a page
// gone) is tested in ui/helpers/restore_run_test.cpp.
#include "services/orchestration/restore_orchestrator.h"

#include <gtest/gtest.h>

#include "services/runtime/manual_loop.h"

namespace corvane {
namespace {

struct Progress {
  int done = 0;
};

using Spec = RestoreRunSpec<Progress, int>;
using Outcome = Spec::Outcome;

// Every hook and callback writes to the one events_ list, so a test can compare the exact order
// across notices, spec callbacks and the ending hook. Work waits until a test calls
// loop_.runUntilIdle(), which lets a test look at or change the state between runRestore() and the
// worker's run.
class RestoreOrchestratorTest : public ::testing::Test {
 protected:
  RestoreOrchestratorTest() : loop_(clock_), executor_(loop_) { makeRoad(); }

  void makeRoad() {
    RestoreOrchestratorSeams hooks;
    hooks.notify = [this](const std::string& title, const std::string& body) {
      events_.push_back("notify " + title + " | " + body);
    };
    // Counted apart from events_, so the exact event lists in the tests don't depend on how often
    // the registry changes.
    hooks.changed = [this] { ++changes_; };
    // Records the job's final progress as done/total, for example "ending Documents 5/5", which
    // shows whether the last report reached the job before it ended.
    hooks.ending = [this](const BackupJob& job, const RestoreJobProgress& last) {
      events_.push_back("ending " + job.backupSetName() + " " + std::to_string(last.itemsDone) + "/" +
                        std::to_string(last.itemsTotal));
    };
    road_ = std::make_unique<RestoreOrchestrator>(loop_, clock_, executor_, hooks);
  }

  // Builds a spec that differs between tests only in its worker. The set id "set-1" and the count
  // of 5 items are what the refusal test and the "x/5" texts rely on.
  Spec spec(std::function<int(const CancellationToken&, const Spec::Report&)> run) {
    Spec s;
    s.setId = "set-1";
    s.setName = "Documents";
    s.totalBytes = 500;
    s.itemCount = 5;
    s.run = std::move(run);
    // Only itemsDone is set. The other counters stay absent, so the job keeps its totals of 500
    // bytes and 5 items through each report.
    s.progressUpdate = [](const Progress& p) { return RestoreProgressUpdate{.itemsDone = p.done}; };
    s.startNotice = RestoreNotice{"Restore Started", "5 files"};
    s.outcomeNotice = [](const Outcome& o) -> std::optional<RestoreNotice> {
      switch (o.end) {
        // The result is dereferenced for a finished run only; the other two ends build their
        // notice without it.
        case RestoreRunEnd::finished: return RestoreNotice{"Done", std::to_string(*o.result)};
        case RestoreRunEnd::cancelled: return RestoreNotice{"Cancelled", ""};
        case RestoreRunEnd::failed: return RestoreNotice{"Failed", o.error};
      }
      return std::nullopt;
    };
    s.onRefused = [this](const BackupJob& running) { events_.push_back("refused by " + running.id()); };
    s.onStarted = [this](const std::string& id) {
      // Kept so that the cancel test can compare the id given here with the one the registry
      // answers.
      jobId_ = id;
      events_.push_back("started");
    };
    s.onFinished = [this](const Outcome& o) {
      outcomes_.push_back(o);
      events_.push_back("finished");
    };
    return s;
  }

  // Members are built in this order and destroyed in reverse: the loop needs the clock, the
  // executor needs the loop, and road_ uses all three, so it must stay below them.
  runtime::ManualClock clock_;
  runtime::ManualLoop loop_;
  runtime::ManualExecutor executor_;
  std::unique_ptr<RestoreOrchestrator> road_;
  std::vector<std::string> events_;
  std::vector<Outcome> outcomes_;
  std::string jobId_;
  int changes_ = 0;
};

TEST_F(RestoreOrchestratorTest, ARunIsRegisteredReportsAndEndsItsJobAfterTheOutcome) {
  road_->runRestore(spec([](const CancellationToken&, const Spec::Report& report) {
    report(Progress{5});
    return 42;
  }));
  ASSERT_TRUE(road_->registry().isRunning("set-1")) << "registered before the worker runs";
  loop_.runUntilIdle();
  // The first two entries come from the start, the next two from the outcome, and the job's end is
  // last. Progress{5} becomes itemsDone 5 and itemCount gives the total, hence "5/5".
  EXPECT_EQ(events_, (std::vector<std::string>{"notify Restore Started | 5 files", "started", "notify Done | 42",
                                                "finished", "ending Documents 5/5"}));
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].end, RestoreRunEnd::finished);
  EXPECT_EQ(outcomes_[0].lastProgress->done, 5);
  EXPECT_FALSE(road_->registry().isRunning("set-1"));
  EXPECT_EQ(changes_, 3) << "registered, progress, ended";
}

TEST_F(RestoreOrchestratorTest, TheCallersTokenIsTheJobsAndCancellingTheSetEndsTheRunCancelled) {
  CancellationToken callers;
  Spec s = spec([](const CancellationToken& token, const Spec::Report&) {
    token.throwIfCancelled();
    return 1;
  });
  s.token = callers;
  road_->runRestore(std::move(s));
  // The loop has not run yet, so the worker finds its token already cancelled at its first
  // statement and throws. The comparison also needs onStarted to have run inside runRestore(),
  // since that is what fills jobId_.
  ASSERT_EQ(road_->cancel("set-1"), jobId_);
  EXPECT_TRUE(callers.isCancelled()) << "the job's token is the one the caller holds (its interrupt watcher)";
  loop_.runUntilIdle();
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].end, RestoreRunEnd::cancelled);
  EXPECT_TRUE(outcomes_[0].exception);
  // The worker threw before any report, so itemsDone is still 0 while the total of 5 was set at
  // registration.
  EXPECT_EQ(events_.back(), "ending Documents 0/5");
  EXPECT_TRUE(road_->registry().empty());
}

TEST_F(RestoreOrchestratorTest, AFailureCarriesItsTextAndTheExceptionItself) {
  // The return type must be written out: a body that only throws would be deduced as void, which
  // does not convert to a function returning int.
  road_->runRestore(spec([](const CancellationToken&, const Spec::Report&) -> int {
    throw IntegrityError("Chunk hash mismatch");
  }));
  loop_.runUntilIdle();
  ASSERT_EQ(outcomes_.size(), 1u);
  EXPECT_EQ(outcomes_[0].end, RestoreRunEnd::failed);
  EXPECT_EQ(outcomes_[0].error, "IntegrityError: Chunk hash mismatch") << "the error's text form";
  EXPECT_THROW(std::rethrow_exception(outcomes_[0].exception), IntegrityError)
      << "the command line rethrows it for its own message and exit code";
  // Searched for rather than compared by position, as this test is about the text only; the notice
  // is built from the same error string as the outcome.
  EXPECT_NE(std::find(events_.begin(), events_.end(), "notify Failed | IntegrityError: Chunk hash mismatch"), events_.end());
  EXPECT_TRUE(road_->registry().empty());
}

TEST_F(RestoreOrchestratorTest, ASetWithARestoreUnderWayIsRefusedAndNothingElseHappens) {
  // Registers a restore with no worker behind it, so it stays under way until the test ends it by
  // its id below.
  const BackupJob running = road_->begin("set-1", "Documents", 10, 1);
  bool ran = false;
  road_->runRestore(spec([&ran](const CancellationToken&, const Spec::Report&) {
    ran = true;
    return 0;
  }));
  loop_.runUntilIdle();
  EXPECT_FALSE(ran);
  // The refusal is the only event: no start notice, no onStarted and no outcome for the run that
  // was turned away.
  EXPECT_EQ(events_, (std::vector<std::string>{"refused by " + running.id()}));
  EXPECT_EQ(road_->registry().jobs().size(), 1u);
  road_->end(running.id());
  EXPECT_TRUE(road_->registry().empty());
}

TEST_F(RestoreOrchestratorTest, ARunThatOutlivesItsOrchestratorCallsNothingMore) {
  bool ran = false;
  road_->runRestore(spec([&ran](const CancellationToken&, const Spec::Report& report) {
    ran = true;
    report(Progress{1});
    return 7;
  }));
  // Destroyed after the start events but before the worker has run. The worker touches only its
  // own captured flag and the report function, and its report and result of 7 must reach no hook
  // or callback.
  road_.reset();
  loop_.runUntilIdle();
  EXPECT_TRUE(ran) << "the work asked for still runs";
  EXPECT_EQ(events_, (std::vector<std::string>{"notify Restore Started | 5 files", "started"}));
  EXPECT_TRUE(outcomes_.empty());
}

}  // namespace
}  // namespace corvane
