// The System State restore page over scripted runners: what the restore
// point's roles make of the chips and texts, the run's panels through the
// wbadmin phase, the failure forms, cancellation, and a page closed mid-run.
#include "ui/screens/server_restore/system_state_restore_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QPushButton>

#include "ui/screens/server_restore/server_restore_test_fixture.h"
#include "ui/theme/app_theme.h"
#include "ui/widgets/chip.h"
#include "ui/widgets/circular_progress.h"

namespace corvane::ui::testing {
namespace {

// Builds both complete and sparse manifests: a null roles value, an empty computer or an empty
// version each leave their key out altogether, so the page sees a missing field and not a blank
// one. With the defaults there are three files of one chunk each.
Json sysstateManifest(Json roles, const std::string& computer = "DC01", const std::string& version = "11/05/2026-14:00",
                      int files = 3) {
  Json m = {{"backup_type", "sysstate"}, {"files", Json::array()}};
  for (int i = 0; i < files; ++i) {
    m["files"].push_back({{"relative_path", "WindowsImageBackup/DC01/file" + std::to_string(i)},
                          {"size_bytes", 100},
                          {"chunk_hashes", Json::array({"aa"})}});
  }
  if (!computer.empty()) m["computer_name"] = computer;
  // Json() is null and means "no roles_captured key", which is a different input from an object
  // whose roles are all false.
  if (!roles.is_null()) m["roles_captured"] = std::move(roles);
  if (!version.empty()) m["system_state_meta"] = {{"version_id", version}};
  return m;
}

// The phase decides the path: "wbadmin" replaces whatever path was passed with the command text,
// while other phases carry the file path. done and total count chunks, so progress("reassembling",
// 3, 10) is what the page shows as "3 of 10 chunks (30.0%)".
SystemStateRestoreProgress progress(const std::string& phase, std::int64_t done, std::int64_t total,
                                    const std::string& path = "WindowsImageBackup/DC01/file1") {
  return SystemStateRestoreProgress{phase, phase == "wbadmin" ? "wbadmin start systemstaterecovery" : path, done, total};
}

// Opens the page over the fixture's scripted ports and starts a run. The page's constructor takes
// the ports by value, so a test sets its runner in ports_ before it calls openPage; one set
// afterwards would not reach that page.
class SystemStateRestoreTest : public ServerRestoreTest {
 protected:
  // The restore point's id is "set-ss", the key under which the tests ask appState() whether a
  // restore is running. Its name, "DC01 System State", is separate from the computer name, which
  // the page reads from the manifest. page_ points to the page opened last.
  SystemStateRestoreScreen* openPage(Json manifest) {
    page_ = open(new SystemStateRestoreScreen(app().pages(), point("sysstate", "set-ss", "DC01 System State",
                                                                   std::move(manifest)),
                                              ports_));
    return page_;
  }
  void confirmAndStart() {
    // The tick has to come before the click, because the start button stays disabled until the box
    // is checked.
    find<QCheckBox>("sysstateRestore.confirm")->setChecked(true);
    pump();
    click("sysstateRestore.start");
  }
  SystemStateRestoreScreen* page_ = nullptr;
};

// Opens a fresh page for each case and compares the role chips and the warning and confirmation
// texts with what the manifest's roles should give. In the third case active_directory is the text
// "true" and hyperv the number 1: neither counts as captured, so only certificate_services is
// marked and the texts stay in their form without Active Directory.
TEST_F(SystemStateRestoreTest, RolesCountOnlyAsTheBooleanTrueAndActiveDirectorySwitchesTheTexts) {
  struct Case {
    const char* name;
    Json roles;
    std::vector<std::string> captured;
    bool ad;
  };
  const std::vector<Case> cases = {
      {"no roles_captured", Json(), {}, false},
      {"AD and DNS", {{"active_directory", true}, {"dns", true}, {"iis", false}}, {"active_directory", "dns"}, true},
      {"true as text", {{"active_directory", "true"}, {"hyperv", 1}, {"certificate_services", true}},
       {"certificate_services"}, false},
  };
  startApp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    openPage(sysstateManifest(c.roles));
    // Walks the full list of roles and not just the keys of the case, so a role that the manifest
    // leaves out must still have a chip, and that chip must read as not captured.
    for (const auto& role : kSystemStateRoles) {
      auto* chip = find<Chip>(QStringLiteral("sysstateRestore.role.") + QString::fromLatin1(role.key));
      ASSERT_NE(chip, nullptr);
      const bool expected = std::find(c.captured.begin(), c.captured.end(), role.key) != c.captured.end();
      EXPECT_EQ(chip->property("captured").toBool(), expected) << role.key;
    }
    // Active Directory is the role that changes the restart procedure, so its chip takes the
    // warning colour once captured and the muted one otherwise.
    EXPECT_EQ(find<Chip>("sysstateRestore.role.active_directory")->colour(),
              c.ad ? AppTheme::warning() : AppTheme::muted());
    EXPECT_EQ(text("sysstateRestore.warningTitle"), systemStateWarningTitle(c.ad));
    EXPECT_EQ(text("sysstateRestore.warningText"), systemStateWarningText(c.ad));
    EXPECT_EQ(find<QCheckBox>("sysstateRestore.confirm")->text(), systemStateConfirmText(c.ad));
    if (c.ad) {
      EXPECT_TRUE(text("sysstateRestore.warningTitle").contains("Directory Services Restore Mode (DSRM)"));
      shootFitted(page_, QStringLiteral("sysstate_selection_ad"));
    } else if (c.roles.is_null()) {
      shootFitted(page_, QStringLiteral("sysstate_selection"));
    }
    // Each case closes its page before the next one opens, since the widgets of every page carry
    // the same object names.
    presenter_.closePage(page_);
    pump();
  }
}

// A missing computer is shown as "(unknown)" and is not filled in from the restore point's name,
// while a missing version hides its line instead of showing a placeholder. The two manifests also
// cover both word forms: 1 gives "1 file", 3 gives "3 files".
TEST_F(SystemStateRestoreTest, TheHeaderFallsBackForAMissingComputerAndVersionAndSaysFileForOne) {
  startApp();
  openPage(sysstateManifest(Json(), "", "", 1));
  EXPECT_EQ(text("sysstateRestore.headerLine"),
            "Backup taken 2026-11-05 14:07 · source: (unknown) · destination: Local Backup · 1 file");
  EXPECT_FALSE(shown("sysstateRestore.versionLine"));
  // The title uses the restore point's name, so it still says DC01 although the manifest has no
  // computer name.
  EXPECT_EQ(page_->windowTitle(), "Restore System State from DC01 System State");
  presenter_.closePage(page_);
  openPage(sysstateManifest(Json(), "DC01", "11/05/2026-14:00", 3));
  EXPECT_EQ(text("sysstateRestore.headerLine"),
            "Backup taken 2026-11-05 14:07 · source: DC01 · destination: Local Backup · 3 files");
  EXPECT_EQ(text("sysstateRestore.versionLine"), "wbadmin version: 11/05/2026-14:00");
}

// The runner stops at the hold twice, after 3 of 10 chunks and again in the wbadmin phase, so that
// each form of the restoring panel can be checked while the run stands still. The test moves it on
// by setting released.
TEST_F(SystemStateRestoreTest, TheRunFollowsTheChunksThenTheWbadminPhaseHidesCancelAndEndsWithTheRebootBanner) {
  // The runner blocks inside hold->wait, so it must not run on the test's thread, which is the one
  // that releases it.
  useWorkerThreads();
  startApp();
  auto hold = std::make_shared<Hold>();
  auto phase = std::make_shared<std::atomic<int>>(0);
  // The process id in the name keeps test processes that run at the same time from sharing one log
  // file.
  const std::string logPath =
      (std::filesystem::temp_directory_path() / ("sysstate-restore-" + std::to_string(::getpid()) + ".log")).string();
  std::ofstream(logPath) << "log\n";
  ports_.runSystemState = [hold, phase, logPath](const ManifestInfo&, const CancellationToken& token,
                                        const std::function<void(const SystemStateRestoreProgress&)>& report) {
    report(progress("reassembling", 3, 10));
    hold->wait(token);
    // Without this reset the second wait would find the hold still open and return at once. It
    // comes before the wbadmin report because the test sets released again only after it has seen
    // that phase, so the second release cannot be overwritten here.
    hold->released = false;
    report(progress("wbadmin", 10, 10));
    *phase = 1;
    hold->wait(token);
    SystemStateRestoreResult r;
    r.success = true;
    r.filesRestored = 1;
    r.rebootRequired = true;
    r.logPath = logPath;
    return r;
  };
  openPage(sysstateManifest(Json()));
  EXPECT_FALSE(enabled("sysstateRestore.start")) << "enabled only by the confirmation box";
  confirmAndStart();
  // The report comes from a worker, so the test waits for its text to appear; the checks below
  // rely on the panel having been drawn from that report.
  ASSERT_TRUE(pumpPaced([&] { return text("sysstateRestore.counts") == "3 of 10 chunks (30.0%)"; }));
  EXPECT_TRUE(shown("sysstateRestore.restoring"));
  EXPECT_FALSE(shown("sysstateRestore.confirmation"));
  EXPECT_EQ(text("sysstateRestore.line"), "Reassembling WindowsImageBackup/DC01/file1");
  EXPECT_TRUE(shown("sysstateRestore.cancelRestore"));
  EXPECT_FALSE(shown("sysstateRestore.note"));
  EXPECT_TRUE(appState().isRestoreRunning("set-ss"));
  shootFitted(page_, QStringLiteral("sysstate_restoring"));

  hold->released = true;
  ASSERT_TRUE(pumpPaced([&] { return text("sysstateRestore.line") == "Running wbadmin systemstaterecovery…"; }));
  EXPECT_FALSE(shown("sysstateRestore.cancelRestore")) << "a cancel no longer reaches wbadmin";
  EXPECT_TRUE(shown("sysstateRestore.note"));
  // The report carries 10 of 10 chunks, yet the page shows neither the counts nor a full ring:
  // those chunks measure the reassembling, and say nothing of how far wbadmin has come.
  EXPECT_FALSE(shown("sysstateRestore.counts"));
  EXPECT_TRUE(find<CircularProgress>("sysstateRestore.ring")->indeterminate());
  shootFitted(page_, QStringLiteral("sysstate_restoring_wbadmin"));

  hold->released = true;
  ASSERT_TRUE(pumpPaced([&] { return page_->result().has_value(); }));
  EXPECT_FALSE(appState().isRestoreRunning("set-ss"));
  EXPECT_EQ(text("sysstateRestore.resultTitle"), "Restore complete");
  EXPECT_EQ(text("sysstateRestore.resultLine"), "wbadmin successfully overlaid the System State. 1 file restored.");
  EXPECT_TRUE(shown("sysstateRestore.rebootBanner"));
  EXPECT_FALSE(shown("sysstateRestore.staging"));
  shootFitted(page_, QStringLiteral("sysstate_result_reboot"));
  click("sysstateRestore.viewLog");
  ASSERT_EQ(urls_.opened.size(), 1u);
  // Only part of the file name is compared, so the form the temporary path takes as a URL does not
  // matter.
  EXPECT_NE(urls_.opened[0].find("sysstate-restore-"), std::string::npos);
  std::filesystem::remove(logPath);
}

// Covers three ways to fail: a result with an error and a staging path, a default result with
// neither, which must read "Unknown error." and show no staging box, and an exception from the
// runner, whose text becomes the result line.
TEST_F(SystemStateRestoreTest, FailuresEndOnTheFailureFormWithTheStagingBoxOnlyWhenAPathWasKept) {
  struct Case {
    const char* name;
    // A function and not a stored result, so that the last case can throw in place of returning.
    std::function<SystemStateRestoreResult()> run;
    std::string line;
    bool staging;
  };
  const std::vector<Case> cases = {
      {"failed with staging",
       [] {
         SystemStateRestoreResult r;
         r.error = "wbadmin exited with code 5";
         r.stagingPath = "C:\\Corvane\\sysstate-restore\\set-ss-1800000000000";
         return r;
       },
       "wbadmin exited with code 5", true},
      {"failed without staging or text", [] { return SystemStateRestoreResult{}; }, "Unknown error.", false},
      {"raised before any work",
       []() -> SystemStateRestoreResult { throw StateError("System State manifest has no version id."); },
       "System State manifest has no version id.", false},
  };
  startApp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c refers to an element of cases, which outlives the run: the iteration waits for the result
    // before it moves on.
    ports_.runSystemState = [&c](const ManifestInfo&, const CancellationToken&,
                                 const std::function<void(const SystemStateRestoreProgress&)>&) { return c.run(); };
    openPage(sysstateManifest(Json()));
    confirmAndStart();
    // Waiting on result() works for the throwing case too, because the page turns that exception
    // into a result of its own.
    ASSERT_TRUE(pumpPaced([&] { return page_->result().has_value(); }));
    EXPECT_FALSE(shown("sysstateRestore.restoring"));
    EXPECT_EQ(text("sysstateRestore.resultTitle"), "Restore failed");
    EXPECT_EQ(text("sysstateRestore.resultLine"), QString::fromStdString(c.line));
    EXPECT_EQ(shown("sysstateRestore.staging"), c.staging);
    EXPECT_FALSE(shown("sysstateRestore.rebootBanner"));
    EXPECT_FALSE(appState().isRestoreRunning("set-ss")) << "the job is ended in every case";
    if (c.staging) {
      EXPECT_EQ(text("sysstateRestore.stagingPath"), "C:\\Corvane\\sysstate-restore\\set-ss-1800000000000");
      shootFitted(page_, QStringLiteral("sysstate_result_staging"));
    }
    presenter_.closePage(page_);
    pump();
  }
}

// Answers the question once with no and once with yes. The first answer must leave the run
// untouched; the second must bring the page back to the confirmation panel without a result, so a
// cancelled run is not presented as a failed one.
TEST_F(SystemStateRestoreTest, CancellingAsksFirstThenReturnsToTheTickedConfirmation) {
  useWorkerThreads();
  startApp();
  auto hold = std::make_shared<Hold>();
  ports_.runSystemState = [hold](const ManifestInfo&, const CancellationToken& token,
                                 const std::function<void(const SystemStateRestoreProgress&)>& report) {
    report(progress("reassembling", 1, 10));
    // Nothing sets released in this test, so it is the cancelled token that ends this wait.
    hold->wait(token);
    return SystemStateRestoreResult{};
  };
  openPage(sysstateManifest(Json()));
  confirmAndStart();
  // The button alone would show only that the panel was drawn; hold->waiting also proves that the
  // runner has reached its wait, so the cancel arrives in the middle of the run.
  ASSERT_TRUE(pumpPaced([&] { return shown("sysstateRestore.cancelRestore") && hold->waiting; }));
  click("sysstateRestore.cancelRestore");
  ASSERT_TRUE(presenter_.current());
  EXPECT_EQ(presenter_.journal.back().title, "Cancel running restore?");
  ASSERT_TRUE(presenter_.press("Keep running"));
  pump();
  EXPECT_TRUE(appState().isRestoreRunning("set-ss")) << "Keep running answers no";
  click("sysstateRestore.cancelRestore");
  ASSERT_TRUE(presenter_.press("Cancel restore"));
  ASSERT_TRUE(pumpPaced([&] { return shown("sysstateRestore.confirmation"); }));
  // The box keeps its tick, so the restore can be started again without confirming a second time.
  EXPECT_TRUE(find<QCheckBox>("sysstateRestore.confirm")->isChecked());
  EXPECT_FALSE(page_->result().has_value());
  EXPECT_FALSE(appState().isRestoreRunning("set-ss"));
  EXPECT_EQ(messageTexts().back(),
            "Restore cancelled before wbadmin executed. No changes have been applied to the system.");
}

// The run outlives its page: it still reports progress and returns a success after the page has
// closed, and the running-restore entry must be cleared all the same.
TEST_F(SystemStateRestoreTest, APageClosedMidRunLeavesTheRunToEndAndTheJobEnded) {
  useWorkerThreads();
  startApp();
  auto hold = std::make_shared<Hold>();
  ports_.runSystemState = [hold](const ManifestInfo&, const CancellationToken& token,
                                 const std::function<void(const SystemStateRestoreProgress&)>& report) {
    report(progress("reassembling", 1, 10));
    hold->wait(token);
    // Sent once the page is closed, so this late report has no panel left to draw on and must do
    // no harm.
    report(progress("reassembling", 9, 10));
    SystemStateRestoreResult r;
    r.success = true;
    return r;
  };
  openPage(sysstateManifest(Json()));
  confirmAndStart();
  ASSERT_TRUE(pumpPaced([&] { return hold->waiting.load(); }));
  presenter_.closePage(page_);
  pump();
  hold->released = true;
  // page_ must not be used after closePage, so the end of the run is observed through the
  // application state and the restore point's id.
  ASSERT_TRUE(pumpPaced([&] { return !appState().isRestoreRunning("set-ss"); }));
}

// Runs a successful restore for each case and then answers the shutdown request differently: exit
// 0 is silent, another exit code appears in the message, and a process that did not start gives
// its reason.
TEST_F(SystemStateRestoreTest, RebootNowAsksShutdownForAnImmediateRestartAndReportsEachFailure) {
  struct Case {
    const char* name;
    ProcessResult answer;
    std::optional<QString> message;
  };
  const std::vector<Case> cases = {
      {"exit 0", ProcessResult::exited(0, ""), std::nullopt},
      {"exit 5", ProcessResult::exited(5, ""), QStringLiteral("Reboot request failed (exit 5). Please reboot manually.")},
      {"not started", ProcessResult::notStarted("No such file or directory"),
       QStringLiteral("Reboot request failed: No such file or directory — reboot manually.")},
  };
  startApp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These recordings belong to the fixture and would carry over between the cases; cleared, the
    // checks for one request and for no message concern this case alone.
    started_.clear();
    presenter_.messages.clear();
    ports_.runProcess = [this, &c](const ProcessRequest& r) {
      started_.push_back(r);
      return c.answer;
    };
    ports_.runSystemState = [](const ManifestInfo&, const CancellationToken&,
                               const std::function<void(const SystemStateRestoreProgress&)>&) {
      SystemStateRestoreResult r;
      r.success = true;
      r.filesRestored = 3;
      r.rebootRequired = true;
      return r;
    };
    openPage(sysstateManifest(Json()));
    confirmAndStart();
    ASSERT_TRUE(pumpPaced([&] { return shown("sysstateRestore.rebootNow"); }));
    click("sysstateRestore.rebootNow");
    // The button being enabled again is taken as the sign that the answer has been handled, so the
    // message checks come after this wait.
    ASSERT_TRUE(pumpPaced([&] { return enabled("sysstateRestore.rebootNow"); }));
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].program, "C:\\Windows\\System32\\shutdown.exe");
    // -r asks for a restart rather than a shutdown, and -t 0 sets the delay to zero seconds.
    EXPECT_EQ(started_[0].args, (std::vector<std::string>{"-r", "-t", "0"}));
    if (c.message) {
      ASSERT_FALSE(presenter_.messages.empty());
      EXPECT_EQ(presenter_.messages.back().text, *c.message);
      EXPECT_EQ(presenter_.messages.back().kind, MessageKind::error);
    } else {
      EXPECT_TRUE(presenter_.messages.empty());
    }
    EXPECT_TRUE(shown("sysstateRestore.result")) << "the page stays on the result panel";
    presenter_.closePage(page_);
    pump();
  }
}

}  // namespace
}  // namespace corvane::ui::testing
