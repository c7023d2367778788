// The start sequence of every restore page over the real state: the
// registration, the run off the GUI thread, the paced progress, the three
// outcomes with their notifications, the job ended in every case, and a page
// that is gone before the run ends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/errors.h"
#include "services/restore/real_restore_runner.h"
#include "ui/helpers/restore_run.h"
#include "ui/testkit/ui_fixture.h"

namespace corvane::ui::testing {
namespace {

using Spec = RestoreRunSpec<RestoreProgress, FileRestoreResult>;
using Outcome = Spec::Outcome;

// Each file counts as 100 bytes, so every field can be traced back to `files`: 3 gives 300 of 2000
// bytes and "docs/file-3.txt". Nothing is clamped; 1000 simply goes past the total of 20.
RestoreProgress progressAt(std::int64_t files) {
  RestoreProgress p;
  p.filesDone = files;
  p.totalFiles = 20;
  p.bytesDone = files * 100;
  p.totalBytes = 2000;
  p.speed = 50;
  p.currentFile = "docs/file-" + std::to_string(files) + ".txt";
  return p;
}

// Holds a run open on its worker until the test lets it go or cancels it.
struct Hold {
  // Atomic because the test thread and the worker both touch these while the run is open.
  std::atomic<bool> released{false};
  std::atomic<bool> started{false};
  std::atomic<std::thread::id> thread{};
  // Polls every 2 ms. A cancelled token throws out of the loop and so ends the run as cancelled;
  // the 30-second deadline lets the worker finish even when a failed assertion means nobody
  // releases it.
  void waitUntilReleased(const CancellationToken& token) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!released && std::chrono::steady_clock::now() < deadline) {
      token.throwIfCancelled();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

// Records the page callbacks in `heard_` and reads the notifications from `sink_`, so a test can
// tell what the page was told from what the user was shown.
class RestoreRunTest : public UiTest {
 protected:
  // What the page heard.
  struct Heard {
    std::vector<std::string> started;
    std::vector<RestoreProgress> progress;
    std::vector<Outcome> finished;
    int notStarted = 0;
  };

  // Only `run` differs between tests. The manifest stays unset, which skips the key step unless a
  // test fills it in.
  Spec spec(std::function<FileRestoreResult(const CancellationToken&, const Spec::Report&)> run) {
    Spec s;
    s.setId = "set-1";
    s.setName = "Documents";
    s.totalBytes = 2000;
    s.itemCount = 20;
    s.run = std::move(run);
    s.progressUpdate = [](const RestoreProgress& p) {
      return RestoreProgressUpdate{.currentItem = p.currentFile,
                                   .bytesDownloaded = p.bytesDone,
                                   .bytesTotal = p.totalBytes,
                                   .itemsDone = p.filesDone,
                                   .itemsTotal = p.totalFiles,
                                   .transferRateBps = p.speed};
    };
    s.startNotice = RestoreNotice{"Restore Started", "20 files"};
    // Each end puts a different value in the body, so the text shows which part of the outcome was
    // filled: the result when finished, the last progress when cancelled, the error when failed.
    s.outcomeNotice = [](const Outcome& o) -> std::optional<RestoreNotice> {
      switch (o.end) {
        case RestoreRunEnd::finished: return RestoreNotice{"Done", std::to_string(o.result->filesRestored)};
        case RestoreRunEnd::cancelled:
          return RestoreNotice{"Cancelled", std::to_string(o.lastProgress ? o.lastProgress->filesDone : 0)};
        case RestoreRunEnd::failed: return RestoreNotice{"Failed", o.error};
      }
      // The switch returns for each end it names; this covers a value outside them.
      return std::nullopt;
    };
    s.onStarted = [this](const std::string& id) { heard_.started.push_back(id); };
    s.onProgress = [this](const RestoreProgress& p) { heard_.progress.push_back(p); };
    s.onFinished = [this](const Outcome& o) { heard_.finished.push_back(o); };
    s.onNotStarted = [this] { ++heard_.notStarted; };
    return s;
  }

  // Joins title and body so that one comparison checks text, count and order, as in "Done | 20".
  std::vector<std::string> notices() const {
    std::vector<std::string> out;
    for (const auto& n : sink_->shown()) out.push_back(n.title + " | " + n.body);
    return out;
  }

  Heard heard_;
  // The owner passed to startRestoreRun; as a fixture member it outlives the run in the tests that
  // use it.
  QObject page_;
};

// Follows one run from registration to its end, looking at the state while the worker is held open
// and again after it is released.
TEST_F(RestoreRunTest, TheRunIsRegisteredRunsOnAWorkerFeedsTheStateAndEndsItsJob) {
  useWorkerThreads();
  startApp();
  auto hold = std::make_shared<Hold>();
  startRestoreRun(app().pages(), &page_, spec([hold](const CancellationToken& token, const Spec::Report& report) {
                    // Stored before the first report, so the id is set by the time the test has
                    // heard any progress.
                    hold->thread = std::this_thread::get_id();
                    report(progressAt(3));
                    hold->started = true;
                    hold->waitUntilReleased(token);
                    FileRestoreResult r;
                    r.filesRestored = 20;
                    return r;
                  }));
  // The hold is not yet released, so from here to the release the job is still registered and its
  // live progress can be read.
  ASSERT_TRUE(pumpUntil([&] { return !heard_.progress.empty(); }));
  EXPECT_NE(hold->thread.load(), std::this_thread::get_id()) << "the runner must not run on the GUI thread";
  ASSERT_EQ(heard_.started.size(), 1u);
  const std::string jobId = heard_.started[0];
  ASSERT_TRUE(appState().isRestoreRunning("set-1"));
  EXPECT_EQ(appState().activeRestoreForSet("set-1")->backupSetName(), "Documents");
  const auto progress = appState().restoreProgressFor(jobId);
  ASSERT_TRUE(progress);
  // These are the fields of progressAt(3) after `progressUpdate` mapped them: 3 files at 100 bytes
  // each make 300.
  EXPECT_EQ(progress->itemsDone, 3);
  EXPECT_EQ(progress->bytesDownloaded, 300);
  EXPECT_EQ(progress->bytesTotal, 2000);
  EXPECT_EQ(progress->currentItem, std::optional<std::string>("docs/file-3.txt"));
  EXPECT_EQ(progress->transferRateBps, 50);

  hold->released = true;
  ASSERT_TRUE(pumpUntil([&] { return !heard_.finished.empty(); }));
  EXPECT_EQ(heard_.finished[0].end, RestoreRunEnd::finished);
  EXPECT_EQ(heard_.finished[0].result->filesRestored, 20);
  EXPECT_FALSE(appState().isRestoreRunning("set-1"));
  // Waited for separately, so the test does not depend on the closing notice being out when the
  // page hears of the end.
  ASSERT_TRUE(pumpUntil([&] { return notices().size() == 2; }));
  EXPECT_EQ(notices(), (std::vector<std::string>{"Restore Started | 20 files", "Done | 20"}));
}

// Runs the same start once per way of ending: a returned result, a cancellation, a standard
// exception and a thrown int. The last must come out as failed with "unknown error", since it
// carries no message.
TEST_F(RestoreRunTest, EachWayARunEndsReachesThePageTheNotificationAndEndsTheJob) {
  struct Case {
    const char* name;
    std::function<FileRestoreResult()> end;
    RestoreRunEnd expected;
    std::string error;
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"finished", [] { FileRestoreResult r; r.filesRestored = 12; return r; }, RestoreRunEnd::finished, "",
       "Done | 12"},
      {"cancelled", []() -> FileRestoreResult { throw BackupCancelledException("cancelled"); },
       RestoreRunEnd::cancelled, "", "Cancelled | 12"},
      {"failed", []() -> FileRestoreResult { throw std::runtime_error("disk full"); }, RestoreRunEnd::failed,
       "disk full", "Failed | disk full"},
      {"raises a non-exception", []() -> FileRestoreResult { throw 42; }, RestoreRunEnd::failed, "unknown error",
       "Failed | unknown error"},
  };
  startApp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, because the counts below expect one end and two notices from this run
    // alone.
    heard_ = Heard{};
    sink_->clear();
    // The case is held by reference; that works because the run has ended by the finished check
    // below, before the loop moves on.
    startRestoreRun(app().pages(), &page_, spec([&c](const CancellationToken&, const Spec::Report& report) {
                      report(progressAt(12));
                      return c.end();
                    }));
    pump();
    ASSERT_EQ(heard_.finished.size(), 1u);
    const Outcome& o = heard_.finished[0];
    EXPECT_EQ(o.end, c.expected);
    EXPECT_EQ(o.error, c.error);
    ASSERT_TRUE(o.lastProgress);
    // The progress reported before the end is kept in every outcome, also when the run threw. This
    // is where the 12 in "Cancelled | 12" comes from.
    EXPECT_EQ(o.lastProgress->filesDone, 12);
    EXPECT_EQ(o.result.has_value(), c.expected == RestoreRunEnd::finished);
    EXPECT_FALSE(appState().hasActiveRestores());
    EXPECT_EQ(notices(), (std::vector<std::string>{"Restore Started | 20 files", c.notice}));
  }
}

TEST_F(RestoreRunTest, ABurstOfReportsReachesThePageAsItsNewestRecord) {
  startApp();
  startRestoreRun(app().pages(), &page_, spec([](const CancellationToken&, const Spec::Report& report) {
                    // Reports far faster than a page could use them; records in between may be
                    // dropped, but the newest may not.
                    for (int i = 1; i <= 1000; ++i) report(progressAt(i));
                    return FileRestoreResult{};
                  }));
  pump();
  ASSERT_FALSE(heard_.progress.empty());
  EXPECT_LE(heard_.progress.size(), 2u) << "records are paced, not handed over one by one";
  EXPECT_EQ(heard_.progress.back().filesDone, 1000);
  // The outcome must carry the newest record too, not the last one that happened to pass the
  // pacing.
  EXPECT_EQ(heard_.finished.at(0).lastProgress->filesDone, 1000);
}

TEST_F(RestoreRunTest, APageGoneDuringTheRunHearsNothingWhileTheNotificationIsRaisedAndTheJobEnds) {
  useWorkerThreads();
  startApp();
  auto hold = std::make_shared<Hold>();
  // On the heap, so that the test can destroy the page while the run is still open.
  auto page = std::make_unique<QObject>();
  startRestoreRun(app().pages(), page.get(), spec([hold](const CancellationToken& token, const Spec::Report& report) {
                    report(progressAt(5));
                    hold->started = true;
                    hold->waitUntilReleased(token);
                    return FileRestoreResult{};
                  }));
  ASSERT_TRUE(pumpUntil([&] { return hold->started.load(); }));
  ASSERT_TRUE(appState().isRestoreRunning("set-1"));
  // The first report may or may not have reached the page by now, so the later check compares with
  // this count instead of a fixed number.
  const auto heardBefore = heard_.progress.size();
  page.reset();
  appState().cancelRestore("set-1");  // as a later Restore page or the tray would
  // Both conditions are needed: the job's end and the second notice are separate effects, and the
  // checks below rely on both.
  ASSERT_TRUE(pumpUntil([&] { return !appState().hasActiveRestores() && notices().size() == 2; }));
  EXPECT_TRUE(heard_.finished.empty());
  EXPECT_EQ(heard_.progress.size(), heardBefore);
  // The 5 comes from the only report, which shows that the outcome keeps progress even though the
  // page is gone.
  EXPECT_EQ(notices(), (std::vector<std::string>{"Restore Started | 20 files", "Cancelled | 5"}));
}

TEST_F(RestoreRunTest, ASetWithARestoreRunningIsRefusedNamingItsSetAndNothingRuns) {
  startApp();
  // Registered directly under "Photos" while the spec says "Documents", so the dialog's text
  // proves that the name comes from the running job.
  const BackupJob running = appState().beginRestore("set-1", "Photos", 10, 1);
  bool ran = false;
  Spec s = spec([&ran](const CancellationToken&, const Spec::Report&) {
    ran = true;
    return FileRestoreResult{};
  });
  s.manifest = Json::object();  // plaintext: the key step lets it through
  startRestoreRun(app().pages(), &page_, std::move(s));
  pump();
  EXPECT_FALSE(ran);
  EXPECT_EQ(heard_.notStarted, 1);
  EXPECT_TRUE(heard_.started.empty());
  ASSERT_EQ(presenter_.journal.size(), 1u);
  EXPECT_EQ(presenter_.journal[0].title, QStringLiteral("Restore already in progress"));
  EXPECT_TRUE(presenter_.journal[0].labels.join(' ').contains(QStringLiteral("\"Photos\"")));
  EXPECT_EQ(appState().activeRestores().size(), 1u) << "the running one stays, nothing else registered";
  // A refused start must not announce itself: "Restore Started" belongs to runs that were
  // registered.
  EXPECT_TRUE(sink_->shown().empty());
  // This job has no run behind it that would end it, so the test does.
  appState().endRestore(running.id());
}

}  // namespace
}  // namespace corvane::ui::testing
