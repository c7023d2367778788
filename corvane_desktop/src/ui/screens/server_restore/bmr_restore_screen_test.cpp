// The bare-metal restore page over scripted runners: the header's
// fallbacks, the folder rules (blanks, a folder that holds an image tree),
// the indicator's bytes-else-chunks rule, the result's next steps or
// failure list, cancellation and the failure form.
#include "ui/screens/server_restore/bmr_restore_screen.h"

#include <gtest/gtest.h>

#include <QtWidgets/QPushButton>

#include "ui/screens/server_restore/server_restore_test_fixture.h"
#include "ui/widgets/circular_progress.h"

namespace corvane::ui::testing {
namespace {

// Builds a manifest with one file entry per size; the default sizes add up to 1048576 + 2048 + 512
// = 1051136 bytes. An empty list gives an empty files array, not a missing one.
Json bmrManifest(Json extra, std::vector<std::int64_t> sizes = {1048576, 2048, 512}) {
  Json m = {{"backup_type", "bmr"}, {"files", Json::array()}};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    m["files"].push_back({{"relative_path", "WindowsImageBackup/SRV01/f" + std::to_string(i)},
                          {"size_bytes", sizes[i]},
                          {"chunk_hashes", Json::array({"aa"})}});
  }
  // Copied in last, so a key in extra replaces the one set above.
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

// Makes a record for the second of three files, index 1, which the page shows as "file 2 of 3".
// The record lists chunks before bytes, the reverse of the parameters here, so take care with the
// order when editing.
BmrRestoreProgress progress(std::int64_t bytes, std::int64_t expected, std::int64_t chunks, std::int64_t chunkTotal) {
  return BmrRestoreProgress{"WindowsImageBackup/SRV01/f1", 1, 3, chunks, chunkTotal, bytes, expected, 1000};
}

// Opens the page on a scripted runner. The default one succeeds at once with a single file and
// notes the target it was given; a test that needs another course replaces it in ports_.
class BmrRestoreTest : public ServerRestoreTest {
 protected:
  void SetUp() override {
    // The base sets up first, so the default runner assigned below is what the tests find.
    ServerRestoreTest::SetUp();
    ports_.runBmr = [this](const ManifestInfo&, const std::string& target, const CancellationToken&,
                           const std::function<void(const BmrRestoreProgress&)>&) {
      targets_.push_back(target);
      BmrRestoreResult r;
      r.success = true;
      r.targetFolder = target;
      r.files = {{"WindowsImageBackup/SRV01/f0", true, std::nullopt}};
      r.bytesWritten = 1048576;
      return r;
    };
  }
  // The page takes its own copy of ports_, so a test has to change the ports before this call;
  // later changes reach only the next page.
  BmrRestoreScreen* openPage(Json manifest = bmrManifest(Json::object())) {
    page_ = open(new BmrRestoreScreen(app().pages(), point("bmr", "set-bmr", "SRV01 Image", std::move(manifest)), ports_));
    return page_;
  }
  void pick(const QString& folder) {
    // Queued before the click, because the click is what asks the picker for its answer.
    presenter_.pickerAnswers.push_back(folder);
    click("bmrRestore.folder");
  }
  // The folders the default runner was called with, in order; empty means that it never ran.
  std::vector<std::string> targets_;
  BmrRestoreScreen* page_ = nullptr;
};

// Walks the computer name through its three sources and checks the volume list, the plural and the
// size in the same line.
TEST_F(BmrRestoreTest, TheHeaderFallsBackForTheComputerAndTheVolumes) {
  struct Case {
    const char* name;
    Json extra;
    std::vector<std::int64_t> sizes;
    QString line;
  };
  // The sizes are chosen for the text: 3LL << 30 is 3221225472 bytes, shown as 3.0 GB with the
  // singular "file"; 1023 + 0 stays just below a kilobyte and is shown in bytes with "files"; no
  // sizes at all gives 0 files and 0 B. The first case also holds both computer names, so it
  // proves which one wins.
  const std::vector<Case> cases = {
      {"bmr_meta first", {{"bmr_meta", {{"computer_name", "SRV01"}}}, {"computer_name", "OTHER"},
                          {"volumes_backed_up", {"C:", "D:"}}},
       {3LL << 30}, "Backup taken 2026-11-05 14:07 · computer: SRV01 · volumes: C:, D: · 1 file · 3.0 GB"},
      {"top-level computer", {{"bmr_meta", Json::object()}, {"computer_name", "OTHER"}}, {1023, 0},
       "Backup taken 2026-11-05 14:07 · computer: OTHER · volumes: (none) · 2 files · 1023 B"},
      {"neither", Json::object(), {}, "Backup taken 2026-11-05 14:07 · computer: unknown · volumes: (none) · 0 files · 0 B"},
  };
  startApp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openPage(bmrManifest(c.extra, c.sizes));
    EXPECT_EQ(text("bmrRestore.headerLine"), c.line);
    EXPECT_EQ(page_->windowTitle(), "Restore BMR Image — SRV01 Image");
    // Only the first case has exactly one size, so the picture is taken once, with the fullest
    // header.
    if (c.sizes.size() == 1) shootFitted(page_, QStringLiteral("bmr_selection"));
    presenter_.closePage(page_);
    pump();
  }
}

// Takes one page through blanks, a refused folder and an accepted one, which also shows that a
// refusal does not block the next attempt.
TEST_F(BmrRestoreTest, ABlankFolderKeepsTheButtonOffAndAFolderHoldingAnImageTreeIsRefused) {
  startApp();
  std::vector<std::string> looked;
  // Notes each folder it is asked about and refuses only F:\, so the test sees both what was
  // checked and what the answer led to.
  ports_.holdsImageTree = [&looked](const std::string& folder) {
    looked.push_back(folder);
    return folder == "F:\\";
  };
  openPage();
  EXPECT_EQ(text("bmrRestore.folderText"), "Choose destination folder…");
  EXPECT_FALSE(enabled("bmrRestore.start"));
  // A pick that is not empty but trims to nothing, the case where the folder text and the start
  // button follow different rules.
  pick(QStringLiteral("   "));
  EXPECT_EQ(presenter_.pickerTitles.back(), "Choose where to write the recovery image");
  EXPECT_FALSE(enabled("bmrRestore.start")) << "blanks only";

  pick(QStringLiteral("F:\\"));
  EXPECT_TRUE(enabled("bmrRestore.start"));
  click("bmrRestore.start");
  pump();
  // The check was made exactly once and, as the next line shows, the runner was not called.
  EXPECT_EQ(looked, (std::vector<std::string>{"F:\\"}));
  EXPECT_TRUE(targets_.empty());
  ASSERT_FALSE(presenter_.messages.empty());
  EXPECT_EQ(presenter_.messages.back().text,
            "This folder already holds a WindowsImageBackup; pick an empty folder or drive");
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::error);
  EXPECT_TRUE(shown("bmrRestore.selection"));
  shootFitted(page_, QStringLiteral("bmr_refused_folder"));

  // Picked on the same page after the refusal; the blanks around it must not reach the runner.
  pick(QStringLiteral("  G:\\Images  "));
  click("bmrRestore.start");
  ASSERT_TRUE(pumpPaced([&] { return page_->result().has_value(); }));
  EXPECT_EQ(targets_, (std::vector<std::string>{"G:\\Images"})) << "the folder trimmed";
}

// Holds the runner after one report so the panel stays still while its texts and ring are
// compared.
TEST_F(BmrRestoreTest, TheIndicatorUsesBytesWhenExpectedElseChunks) {
  struct Case {
    const char* name;
    BmrRestoreProgress p;
    bool indeterminate;
    double fraction;
    QString counts;
  };
  // In the first case bytes give 512 / 2048 = 0.25 while chunks would give 0.1, so the value shows
  // which pair was used. The second expects no bytes and falls to 4 / 10 = 0.4. The third has
  // neither total and must stay indeterminate.
  const std::vector<Case> cases = {
      {"bytes", progress(512, 2048, 1, 10), false, 0.25,
       "512 B of 2.0 KB (25.0%) · file 2 of 3 · chunks 1/10"},
      {"no expected bytes, 10 chunks", progress(0, 0, 4, 10), false, 0.4,
       "0 B of 0 B (40.0%) · file 2 of 3 · chunks 4/10"},
      {"nothing known", progress(0, 0, 0, 0), true, 0.0, "0 B of 0 B (0.0%) · file 2 of 3 · chunks 0/0"},
  };
  // The runner below blocks until it is released; on the GUI thread it would stop the very events
  // this test waits for.
  useWorkerThreads();
  startApp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh hold for each case, shared with the runner, since a released one would not stop the
    // next run.
    auto hold = std::make_shared<Hold>();
    ports_.runBmr = [hold, p = c.p](const ManifestInfo&, const std::string&, const CancellationToken& token,
                                    const std::function<void(const BmrRestoreProgress&)>& report) {
      // Reported before the wait, so the record is already sent once waiting is seen as true.
      report(p);
      hold->wait(token);
      return BmrRestoreResult{};
    };
    openPage();
    pick(QStringLiteral("G:\\"));
    click("bmrRestore.start");
    // Both conditions are needed: waiting says that the runner has reported, the shown counts that
    // the page has drawn it.
    ASSERT_TRUE(pumpPaced([&] { return hold->waiting.load() && shown("bmrRestore.counts"); }));
    EXPECT_EQ(text("bmrRestore.counts"), c.counts);
    EXPECT_EQ(text("bmrRestore.line"), "Reassembling WindowsImageBackup/SRV01/f1");
    auto* ring = find<CircularProgress>("bmrRestore.ring");
    EXPECT_EQ(ring->indeterminate(), c.indeterminate);
    EXPECT_NEAR(ring->fraction(), c.fraction, 1e-9);
    // The value is compared with the same literal as in the table, so the exact match is reliable;
    // it selects the chunk case for a look at the job's own progress.
    if (!c.indeterminate && c.fraction == 0.4) {
      const auto job = appState().activeRestoreForSet("set-bmr");
      ASSERT_TRUE(job);
      const auto update = appState().restoreProgressFor(job->id());
      ASSERT_TRUE(update);
      // Index 1 becomes 2 items done, the same count that the page's text gives.
      EXPECT_EQ(update->itemsDone, 2);
      EXPECT_EQ(update->itemsTotal, 3);
      shootFitted(page_, QStringLiteral("bmr_restoring"));
    }
    // Lets the runner return its default result. This test needs only that the run ends, not which
    // form the result takes.
    hold->released = true;
    ASSERT_TRUE(pumpPaced([&] { return page_->result().has_value(); }));
    EXPECT_FALSE(appState().isRestoreRunning("set-bmr"));
    presenter_.closePage(page_);
    pump();
  }
}

// Compares the three result forms by the parts they show and leave out.
TEST_F(BmrRestoreTest, TheResultShowsTheNextStepsOrTheFilesThatFailed) {
  struct Case {
    const char* name;
    BmrRestoreResult result;
    QString title, line;
    bool nextSteps, partial, instructions;
    int failureTiles;
  };
  // Makes one report per flag. A failure at index 1 gets a message and any other failure an empty
  // string, so {false, false} covers both the given text and the fallback.
  auto files = [](std::vector<bool> oks) {
    std::vector<BmrFileRestoreReport> out;
    for (std::size_t i = 0; i < oks.size(); ++i) {
      out.push_back({"WindowsImageBackup/SRV01/f" + std::to_string(i), oks[i],
                     oks[i] ? std::nullopt : std::optional<std::string>(i == 1 ? "Chunk count mismatch" : "")});
    }
    return out;
  };
  BmrRestoreResult ok;
  ok.success = true;
  ok.targetFolder = "G:\\";
  ok.instructionsPath = "G:\\RESTORE_INSTRUCTIONS.txt";
  ok.files = files({true, true, true});
  ok.bytesWritten = 3 * 1048576;
  // success is left at its default here and below, which leads to the form with errors.
  BmrRestoreResult someFailed;
  someFailed.targetFolder = "G:\\";
  someFailed.instructionsPath = "G:\\RESTORE_INSTRUCTIONS.txt";
  someFailed.files = files({true, false, true});
  BmrRestoreResult allFailed;
  allFailed.targetFolder = "G:\\";
  allFailed.files = files({false, false});
  // The flags say in turn whether the next steps, the partial line and the instructions button are
  // shown; the last number is the count of failure tiles.
  const std::vector<Case> cases = {
      {"success", ok, "Recovery image written", "Reassembled to G:\\", true, false, true, 0},
      {"failures with successes", someFailed, "Reassembly completed with errors",
       "1 of 3 file(s) failed — see below.", false, true, true, 1},
      {"failures only, no instructions", allFailed, "Reassembly completed with errors",
       "2 of 2 file(s) failed — see below.", false, false, false, 2},
  };
  startApp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ports_.runBmr = [r = c.result](const ManifestInfo&, const std::string&, const CancellationToken&,
                                   const std::function<void(const BmrRestoreProgress&)>&) { return r; };
    openPage();
    pick(QStringLiteral("G:\\"));
    click("bmrRestore.start");
    ASSERT_TRUE(pumpPaced([&] { return page_->result().has_value(); }));
    EXPECT_EQ(text("bmrRestore.resultTitle"), c.title);
    EXPECT_EQ(text("bmrRestore.resultLine"), c.line);
    EXPECT_EQ(shown("bmrRestore.nextSteps"), c.nextSteps);
    EXPECT_EQ(shown("bmrRestore.partial"), c.partial);
    EXPECT_EQ(shown("bmrRestore.openInstructions"), c.instructions);
    // The last expected tile must be shown. With no failures the name ends in -1, which matches no
    // widget, and the expected value is false as well, so one line serves every case.
    EXPECT_EQ(shown(QStringLiteral("bmrRestore.failure.%1").arg(c.failureTiles - 1)), c.failureTiles > 0);
    // The tile after the last must be absent, which together with the line above pins the exact
    // count.
    EXPECT_FALSE(shown(QStringLiteral("bmrRestore.failure.%1").arg(c.failureTiles)));
    if (c.nextSteps) {
      EXPECT_EQ(text("bmrRestore.summary"), "Reassembled 3.0 MB across 3 file(s) at G:\\");
      shootFitted(page_, QStringLiteral("bmr_result"));
    }
    if (c.partial) {
      EXPECT_EQ(text("bmrRestore.partial"),
                "2 file(s) reassembled successfully — but the recovery image is incomplete.");
      EXPECT_EQ(text("bmrRestore.failure.0.path"), "WindowsImageBackup/SRV01/f1");
      EXPECT_EQ(text("bmrRestore.failure.0.error"), "Chunk count mismatch");
      shootFitted(page_, QStringLiteral("bmr_result_failures"));
    }
    // Only the case with two failures has a failed file at index 0, the one with the empty
    // message.
    if (c.failureTiles == 2) {
      EXPECT_EQ(text("bmrRestore.failure.0.error"), "unknown error");
    }
    presenter_.closePage(page_);
    pump();
  }
}

// Covers two ways out of a run without a result from the runner: a cancellation goes back to the
// selection, a thrown error to the failure form. In both the set must no longer count as running.
TEST_F(BmrRestoreTest, CancellingAndErrorsBeforeAnyWorkNeverLeaveThePageSpinning) {
  useWorkerThreads();
  startApp();
  auto hold = std::make_shared<Hold>();
  ports_.runBmr = [hold](const ManifestInfo&, const std::string&, const CancellationToken& token,
                         const std::function<void(const BmrRestoreProgress&)>&) {
    // Waits without reporting, so the panel stays on its starting line. The hold is never released
    // here; the cancelled token is what ends the wait.
    hold->wait(token);
    return BmrRestoreResult{};
  };
  openPage();
  pick(QStringLiteral("G:\\"));
  click("bmrRestore.start");
  ASSERT_TRUE(pumpPaced([&] { return hold->waiting.load() && shown("bmrRestore.restoring"); }));
  EXPECT_EQ(text("bmrRestore.line"), "Starting reassembly…");
  click("bmrRestore.cancelRestore");
  // Cancelling asks for confirmation first; the run is stopped only by this second press.
  ASSERT_TRUE(presenter_.press("Cancel restore"));
  ASSERT_TRUE(pumpPaced([&] { return shown("bmrRestore.selection"); }));
  // The chosen folder survives the cancellation, so the user can start again without picking it
  // anew.
  EXPECT_EQ(text("bmrRestore.folderText"), "G:\\");
  EXPECT_FALSE(appState().isRestoreRunning("set-bmr"));
  EXPECT_EQ(messageTexts().back(),
            "Restore cancelled. Files written before cancel remain in the target folder; the restore is incomplete.");

  // Set before the next page is opened, because the page already open keeps the runner it was
  // built with.
  ports_.runBmr = [](const ManifestInfo&, const std::string&, const CancellationToken&,
                     const std::function<void(const BmrRestoreProgress&)>&) -> BmrRestoreResult {
    throw StateError("Refusing to restore: the target folder is empty.");
  };
  presenter_.closePage(page_);
  openPage();
  pick(QStringLiteral("G:\\"));
  click("bmrRestore.start");
  // An error counts as a finished run too: the page stores a result of its own for it, so the wait
  // is the same as for a success.
  ASSERT_TRUE(pumpPaced([&] { return page_->result().has_value(); }));
  EXPECT_EQ(text("bmrRestore.resultTitle"), "Reassembly failed");
  EXPECT_EQ(text("bmrRestore.resultLine"), "Refusing to restore: the target folder is empty.");
  EXPECT_FALSE(appState().isRestoreRunning("set-bmr"));
}

}  // namespace
}  // namespace corvane::ui::testing

namespace corvane::ui::testing {
namespace {

// Closes the page while the runner is held, then lets it go on, to show that the run belongs to
// the application and not to the page.
TEST_F(BmrRestoreTest, APageClosedMidRunLeavesTheRunToEndAndTheJobEnded) {
  useWorkerThreads();
  startApp();
  auto hold = std::make_shared<Hold>();
  ports_.runBmr = [hold](const ManifestInfo&, const std::string&, const CancellationToken& token,
                         const std::function<void(const BmrRestoreProgress&)>& report) {
    report(progress(10, 100, 1, 10));
    hold->wait(token);
    // Sent after the page has been closed, so the progress path must cope without it.
    report(progress(100, 100, 10, 10));
    return BmrRestoreResult{};
  };
  openPage();
  pick(QStringLiteral("G:\\"));
  click("bmrRestore.start");
  ASSERT_TRUE(pumpPaced([&] { return hold->waiting.load(); }));
  presenter_.closePage(page_);
  // Runs the pending events, so the closing is dealt with before the runner is released.
  pump();
  hold->released = true;
  // There is no page left to ask for a result, so the end of the job is read from the application
  // state.
  ASSERT_TRUE(pumpPaced([&] { return !appState().isRestoreRunning("set-bmr"); }));
}

}  // namespace
}  // namespace corvane::ui::testing
