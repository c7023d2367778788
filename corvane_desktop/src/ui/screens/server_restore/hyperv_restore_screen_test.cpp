// The Hyper-V restore page over scripted runners: the restorable rule and
// the selection, the replace prompt and the refusal to write onto a disk of
// a VM registered here, the totals the run registers, cancellation, progress
// at 0 bytes, the result tiles and the failure form.
#include "ui/screens/server_restore/hyperv_restore_screen.h"

#include <gtest/gtest.h>

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "services/app_state/server_capabilities.h"
#include "ui/screens/server_restore/server_restore_test_fixture.h"
#include "ui/widgets/circular_progress.h"

namespace corvane::ui::testing {
namespace {

// Leaving out chunk_hashes, rather than writing an empty list, is what makes a disk unrestorable
// here. The ids "aa" and "bb" never lead to real chunks, because the runners in these tests are
// scripted and read no storage.
Json disk(const std::string& file, std::int64_t size, bool chunks) {
  Json d = {{"file_name", file}, {"size_bytes", size}};
  if (chunks) d["chunk_hashes"] = Json::array({"aa", "bb"});
  return d;
}

// Web01 (two disks), Legacy (no chunk ids: cannot be restored), Db01 (one
// disk, no generation recorded).
Json threeVms() {
  // The sizes are chosen so that sums are easy to recognise in the page's texts: Web01 holds
  // 1048576 + 524288 = 1572864 bytes (1.5 MB), Legacy 2048 (2.0 KB) and Db01 3145728 (3.0 MB). The
  // order matters, as tests address tiles by position: 0 is Web01, 1 is Legacy, 2 is Db01.
  return {{"hyperv_manifest_version", 3},
          {"vms",
           {{{"name", "Web01"}, {"generation", 2}, {"processor_count", 4}, {"memory_mb", 4096},
             {"disks", {disk("web.vhdx", 1048576, true), disk("data.vhdx", 524288, true)}}},
            {{"name", "Legacy"}, {"generation", 1}, {"processor_count", 1}, {"memory_mb", 512},
             {"disks", {disk("old.vhd", 2048, false)}}},
            {{"name", "Db01"}, {"processor_count", 2}, {"memory_mb", 2048},
             {"disks", {disk("db.vhdx", 3 * 1048576, true)}}}}}};
}

// Stands in for the host's capability probe, with Hyper-V present and the other features absent.
// enumerateVMs returns a copy of vms as it is at the time of the call, so a test can register a VM
// after startup and have only later queries see it.
struct HostVms : ServerCapabilityProbe {
  std::vector<HypervVmInfo> vms;
  bool hypervInstalled() override { return true; }
  bool sqlServerInstalled() override { return false; }
  bool systemStateAvailable() override { return false; }
  bool bmrAvailable() override { return false; }
  std::vector<HypervVmInfo> enumerateVMs() override { return vms; }
  void cleanupOrphanedCheckpoints() override {}
};

// Fixture that opens the page with a scripted runner and a scripted host. Anything a test changes
// in ports_ has to be set before openPage, since the page takes the seams by value when it is
// constructed. The set id "set-hv" given there is the key under which tests look up the running
// job.
class HypervRestoreTest : public ServerRestoreTest {
 protected:
  void SetUp() override {
    ServerRestoreTest::SetUp();
    // The probe is handed over as a pointer to a fixture member, so later changes to hostVms_.vms
    // are seen through it.
    adjustDeps_ = [this](AppStateDeps& deps) { deps.capabilities = &hostVms_; };
    // The default runner records which names it was given and whether replacing was allowed, then
    // succeeds at once without reporting progress. An empty runs_ therefore proves that no run was
    // started.
    ports_.runHyperv = [this](const ManifestInfo&, const std::string& target, const std::set<std::string>& names,
                              bool replace, const CancellationToken&,
                              const std::function<void(const HypervRestoreProgress&)>&) {
      runs_.push_back({names, replace});
      HypervRestoreResult r;
      r.success = true;
      r.targetFolder = target;
      return r;
    };
  }
  HypervRestoreScreen* openPage(Json manifest = threeVms()) {
    page_ = open(new HypervRestoreScreen(app().pages(), point("hyperv", "set-hv", "Hyper-V Hosts", std::move(manifest)),
                                         ports_));
    return page_;
  }
  // The answer has to be queued before the click, because the click is what opens the picker that
  // consumes it. An empty string plays a cancelled picker.
  void pick(const QString& folder) {
    presenter_.pickerAnswers.push_back(folder);
    click("hypervRestore.browse");
  }
  QCheckBox* box(int i) { return find<QCheckBox>(QStringLiteral("hypervRestore.vm.%1.box").arg(i)); }
  QString startText() { return find<QPushButton>("hypervRestore.start")->text(); }

  // What the default runner was called with: the VM names passed on and the replace flag. One
  // entry is added per run.
  struct Run {
    std::set<std::string> names;
    bool replace;
  };
  HostVms hostVms_;
  std::vector<Run> runs_;
  HypervRestoreScreen* page_ = nullptr;
};

// Two conditions hold the start button back, and each is shown alone: first two VMs are ticked but
// no folder is chosen, then a folder is chosen but nothing is ticked. Legacy never counts, so the
// label starts at 2 for three VMs.
TEST_F(HypervRestoreTest, AVmThatCannotBeRestoredStartsUntickedAndTheButtonCountsTheSelection) {
  startApp();
  openPage();
  EXPECT_EQ(text("hypervRestore.headerLine"), "Backup taken 2026-11-05 14:07 · destination: Local Backup · 3 VMs");
  struct Tile {
    bool ticked, enabled, missingLine;
    QString detail;
  };
  // Ticked and enabled go together, and the missing line is their opposite. Disk sizes are summed
  // per VM, so Web01 shows 1572864 / 1048576 = 1.5 MB, and Db01, whose manifest records no
  // generation, shows "Gen ?".
  const std::vector<Tile> tiles = {
      {true, true, false, "Gen 2 · 4 vCPU · 4096 MB RAM · 2 disks · 1.5 MB"},
      {false, false, true, "Gen 1 · 1 vCPU · 512 MB RAM · 1 disk · 2.0 KB"},
      {true, true, false, "Gen ? · 2 vCPU · 2048 MB RAM · 1 disk · 3.0 MB"},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(box(i)->isChecked(), tiles[i].ticked);
    EXPECT_EQ(box(i)->isEnabled(), tiles[i].enabled);
    EXPECT_EQ(shown(QStringLiteral("hypervRestore.vm.%1.missing").arg(i)), tiles[i].missingLine);
    EXPECT_EQ(text(QStringLiteral("hypervRestore.vm.%1.detail").arg(i)), tiles[i].detail);
  }
  EXPECT_EQ(startText(), "Restore 2 VMs");
  EXPECT_FALSE(enabled("hypervRestore.start")) << "no target folder yet";
  shootFitted(page_, QStringLiteral("hyperv_selection"));

  pick(QStringLiteral("E:\\Restore"));
  EXPECT_EQ(presenter_.pickerTitles.back(), "Choose where to restore VHDs");
  EXPECT_EQ(find<QLineEdit>("hypervRestore.folder")->text(), "E:\\Restore");
  EXPECT_TRUE(enabled("hypervRestore.start"));
  pick(QString());  // a cancelled picker keeps the folder
  EXPECT_EQ(presenter_.pickerStartFolders.back(), "E:\\Restore");
  EXPECT_EQ(find<QLineEdit>("hypervRestore.folder")->text(), "E:\\Restore");

  // Going 2, 1, 0 covers the singular "1 VM" and the plural that zero takes as well.
  box(2)->click();
  pump();
  EXPECT_EQ(startText(), "Restore 1 VM");
  box(0)->click();
  pump();
  EXPECT_EQ(startText(), "Restore 0 VMs");
  EXPECT_FALSE(enabled("hypervRestore.start"));
}

// A point of a backup that failed says so above its VMs, as restore list
// marks it, and its finished restore says which VMs it lacks; a point dated
// ahead of this machine's clock says that; any other point says nothing.
TEST_F(HypervRestoreTest, APointOfABackupThatFailedOrDatedAheadSaysSoAndItsRestoreWhatItLacks) {
  startApp();
  Json failed = threeVms();
  // These three manifest fields make up the note: the run was incomplete, one item failed, and its
  // name is Sql02. Sql02 is not among the VMs, so it gets no tile and the note is where the user
  // learns of it.
  failed["run_complete"] = false;
  failed["failed_item_count"] = 1;
  failed["failed_items"] = Json::array({"Sql02"});
  openPage(failed);
  ASSERT_TRUE(shown("hypervRestore.pointNote"));
  const QString lacks = QStringLiteral("This restore point lacks 1 item its backup could not store: Sql02.");
  EXPECT_EQ(text("hypervRestore.pointNote.text"), lacks);
  shootFitted(page_, QStringLiteral("hyperv_failed_point"));
  pick(QStringLiteral("E:\\Restore"));
  click("hypervRestore.start");
  ASSERT_TRUE(pumpPaced([&] { return page_->result().has_value(); }));
  // The title judges the restore run, not the backup: each VM that the point does hold came back,
  // so it reads as completed, and the missing item is told separately below it.
  EXPECT_EQ(text("hypervRestore.resultTitle"), "Restore completed");
  ASSERT_TRUE(shown("hypervRestore.resultLacks"));
  EXPECT_EQ(text("hypervRestore.resultLacks.text"), lacks);
  shootFitted(page_, QStringLiteral("hyperv_failed_point_result"));
  presenter_.closePage(page_);
  pump();

  ManifestInfo ahead = point("hyperv", "set-hv", "Hyper-V Hosts", threeVms());
  // Only the key differs from an ordinary point, so the note about the future date must come from
  // the timestamp in the key's file name.
  ahead.key = "users/u/sets/set-hv/manifests/4102444800000.json";  // 2100-01-01
  page_ = open(new HypervRestoreScreen(app().pages(), ahead, ports_));
  ASSERT_TRUE(shown("hypervRestore.pointNote"));
  EXPECT_TRUE(text("hypervRestore.pointNote.text").startsWith("This restore point is dated in the future"));
  presenter_.closePage(page_);
  pump();

  // The counter-check: the same steps over a complete, normally dated point show neither note,
  // before or after the run.
  openPage();
  EXPECT_FALSE(shown("hypervRestore.pointNote"));
  pick(QStringLiteral("E:\\Restore"));
  click("hypervRestore.start");
  ASSERT_TRUE(pumpPaced([&] { return page_->result().has_value(); }));
  EXPECT_FALSE(shown("hypervRestore.resultLacks"));
}

// The manifest has no "vms" entry at all, which the page has to treat as an empty list. The folder
// is picked so that a missing folder cannot be the reason the button stays disabled.
TEST_F(HypervRestoreTest, AManifestWithoutVmsShowsTheNoteAndCannotStart) {
  startApp();
  openPage(Json{{"hyperv_manifest_version", 3}});
  EXPECT_TRUE(shown("hypervRestore.noVms"));
  EXPECT_TRUE(text("hypervRestore.headerLine").endsWith("· 0 VMs"));
  pick(QStringLiteral("E:\\Restore"));
  EXPECT_FALSE(enabled("hypervRestore.start"));
}

// Steps a run on a real worker through two progress reports and a partly failed result. The runner
// blocks on the shared Hold after each report, which gives the GUI side a stable state to check.
// The Hold is shared by pointer because the lambda, copied into the page's seams, and the test
// both use it.
TEST_F(HypervRestoreTest, TheRunRegistersTheSelectedVmsTotalsAndFollowsTheBytes) {
  useWorkerThreads();
  startApp();
  auto hold = std::make_shared<Hold>();
  ports_.runHyperv = [hold](const ManifestInfo&, const std::string& target, const std::set<std::string>&,
                            bool, const CancellationToken& token,
                            const std::function<void(const HypervRestoreProgress&)>& report) {
    report(HypervRestoreProgress{"Web01", "web.vhdx", 0, 1572864, 0});
    hold->wait(token);
    // Re-arms the Hold for the second wait. This has to come before the next report: the test
    // releases again only once it has seen that report, so the reset cannot wipe out the second
    // release.
    hold->released = false;
    report(HypervRestoreProgress{"Web01", "data.vhdx", 1048576, 1572864, 500});
    hold->wait(token);
    HypervRestoreResult r;
    r.targetFolder = target;
    r.logPath = "";
    // One disk succeeds and one fails with an error text. That single failure is enough to mark
    // the whole VM's tile as not ok, while the good disk keeps its plain line.
    HypervVmRestoreReport vm{"Web01", target + "\\Web01", {}};
    vm.disks.push_back({"web.vhdx", target + "\\Web01\\web.vhdx", 1048576, true, std::nullopt});
    vm.disks.push_back({"data.vhdx", target + "\\Web01\\data.vhdx", 0, false, "Chunk hash mismatch for bb"});
    r.vmReports.push_back(vm);
    r.success = false;
    return r;
  };
  openPage();
  pick(QStringLiteral("E:\\Restore"));
  box(2)->click();  // Db01 out: the run registers Web01 alone
  pump();
  click("hypervRestore.start");
  // Both conditions are needed: waiting says the worker has sent its first report, and the shown
  // counts say that the report has reached the GUI thread.
  ASSERT_TRUE(pumpPaced([&] { return hold->waiting.load() && shown("hypervRestore.counts"); }));
  const auto job = appState().activeRestoreForSet("set-hv");
  ASSERT_TRUE(job);
  // Web01 has two disks. Db01 was unticked and Legacy cannot be selected, so their disks must not
  // be counted.
  EXPECT_EQ(job->filesTotal(), 2) << "the disks of the selected VMs";
  EXPECT_EQ(text("hypervRestore.line"), "Restoring Web01 / web.vhdx");
  EXPECT_EQ(text("hypervRestore.counts"), "0 B of 1.5 MB (0.0%)");
  EXPECT_TRUE(find<CircularProgress>("hypervRestore.ring")->indeterminate()) << "0 bytes done keeps it spinning";
  shootFitted(page_, QStringLiteral("hyperv_restoring"));

  hold->released = true;
  ASSERT_TRUE(pumpPaced([&] { return text("hypervRestore.line") == "Restoring Web01 / data.vhdx"; }));
  // 1048576 of 1572864 bytes is 66.67 percent, shown with one decimal as 66.7.
  EXPECT_EQ(text("hypervRestore.counts"), "1.0 MB of 1.5 MB (66.7%)");
  const auto progress = appState().restoreProgressFor(job->id());
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->currentItem, std::optional<std::string>("Web01 / data.vhdx"));
  EXPECT_EQ(progress->bytesTotal, 1572864);
  // The rate follows from the report itself: 1048576 bytes with 500 as its last value, scaled by
  // 1000, gives 2097152 per second.
  EXPECT_EQ(progress->transferRateBps, 1048576 * 1000 / 500);

  hold->released = true;
  ASSERT_TRUE(pumpPaced([&] { return page_->result().has_value(); }));
  EXPECT_FALSE(appState().isRestoreRunning("set-hv"));
  // A result returned with success false reads "completed with errors". An exception from the
  // runner gives "Restore failed" instead, as AnErrorBeforeAnyWorkEndsOnTheFailureForm checks.
  EXPECT_EQ(text("hypervRestore.resultTitle"), "Restore completed with errors");
  EXPECT_EQ(text("hypervRestore.resultLine"), "Restored to E:\\Restore");
  EXPECT_EQ(text("hypervRestore.report.0.disk.0"), "web.vhdx — 1.0 MB");
  EXPECT_EQ(text("hypervRestore.report.0.disk.1"), "data.vhdx — 0 B (Chunk hash mismatch for bb)");
  EXPECT_FALSE(find<QWidget>("hypervRestore.report.0")->property("ok").toBool());
  shootFitted(page_, QStringLiteral("hyperv_result"));
}

// Declining and accepting are tried on the same page, so this also shows that a declined prompt
// leaves the page ready for a second start.
TEST_F(HypervRestoreTest, ExistingDiskFilesAreReplacedOnlyAfterAYes) {
  startApp();
  std::vector<std::string> asked;
  ports_.existingPaths = [&asked](const std::vector<std::string>& paths) {
    asked = paths;
    // Reports two of the three candidates as present, so the prompt's number must come from the
    // files found (2) and not from the files the run would write (3).
    return std::vector<std::string>{paths.front(), paths.back()};
  };
  openPage();
  pick(QStringLiteral("E:\\Restore"));
  click("hypervRestore.start");
  // Paths are built as target, VM name, file name, in manifest order. Legacy's old.vhd is absent
  // because an unselected VM writes nothing.
  EXPECT_EQ(asked, (std::vector<std::string>{"E:\\Restore\\Web01\\web.vhdx", "E:\\Restore\\Web01\\data.vhdx",
                                             "E:\\Restore\\Db01\\db.vhdx"}));
  ASSERT_TRUE(presenter_.current());
  EXPECT_EQ(presenter_.journal.back().title, "Replace 2 existing disk files?");
  shoot(presenter_.current(), QStringLiteral("hyperv_replace_prompt"));
  ASSERT_TRUE(presenter_.press("Keep files"));
  pump();
  EXPECT_TRUE(runs_.empty());
  EXPECT_TRUE(shown("hypervRestore.selection"));

  click("hypervRestore.start");
  ASSERT_TRUE(presenter_.press("Replace"));
  ASSERT_TRUE(pumpPaced([&] { return page_->result().has_value(); }));
  // Exactly one run in total: the declined attempt added none, and the accepted one carries the
  // replace flag.
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_TRUE(runs_[0].replace);
  EXPECT_EQ(runs_[0].names, (std::set<std::string>{"Web01", "Db01"}));
}

// The host's disk path and the path the run would write differ in letter case and slashes, yet
// must be taken as the same file. The refusal quotes the path as the run would write it, not as
// the host spells it.
TEST_F(HypervRestoreTest, AFolderWhereARunWouldWriteOntoADiskOfAVmOnThisHostIsRefused) {
  HypervVmInfo web;
  web.name = "Web01";
  HypervDiskInfo live;
  live.path = "d:/vms/WEB01/Web.vhdx";  // as Windows compares: any case, either slash
  web.disks.push_back(live);
  hostVms_.vms = {web};
  startApp();
  bool detected = false;
  // Detection must have finished before the start click, so that the registered VM is already
  // known to the app state when the page compares paths.
  appState().detectServerCapabilities([&] { detected = true; });
  ASSERT_TRUE(pumpPaced([&] { return detected; }));
  bool checked = false;
  ports_.existingPaths = [&checked](const std::vector<std::string>& paths) {
    checked = true;
    // Every target file is reported as existing, which would normally bring up the replace prompt.
    // The clash with a registered disk has to win over it.
    return paths;
  };
  openPage();
  pick(QStringLiteral("D:\\VMs"));
  click("hypervRestore.start");
  pump();
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(presenter_.current(), nullptr) << "no replace prompt: the folder is refused outright";
  ASSERT_FALSE(presenter_.messages.empty());
  EXPECT_EQ(presenter_.messages.back().text,
            "D:\\VMs\\Web01\\web.vhdx is a disk of the virtual machine \"Web01\" on this host; choose another folder.");
  EXPECT_EQ(presenter_.messages.back().kind, MessageKind::error);
  EXPECT_TRUE(shown("hypervRestore.selection"));
  shootFitted(page_, QStringLiteral("hyperv_refused_folder"));
}

// Nothing sets released in this test, so only the cancelled token can end the runner's wait. The
// runner also reports no progress, which is why the line still shows its starting text.
TEST_F(HypervRestoreTest, CancellingReturnsToTheSelectionAsItWas) {
  useWorkerThreads();
  startApp();
  auto hold = std::make_shared<Hold>();
  ports_.runHyperv = [hold](const ManifestInfo&, const std::string&, const std::set<std::string>&, bool,
                            const CancellationToken& token, const std::function<void(const HypervRestoreProgress&)>&) {
    hold->wait(token);
    return HypervRestoreResult{};
  };
  openPage();
  pick(QStringLiteral("E:\\Restore"));
  click("hypervRestore.start");
  ASSERT_TRUE(pumpPaced([&] { return hold->waiting.load() && shown("hypervRestore.restoring"); }));
  EXPECT_EQ(text("hypervRestore.line"), "Starting restore…");
  click("hypervRestore.cancelRestore");
  // The cancel button only raises a confirmation; the run is cancelled once that is pressed.
  ASSERT_TRUE(presenter_.press("Cancel restore"));
  ASSERT_TRUE(pumpPaced([&] { return shown("hypervRestore.selection"); }));
  EXPECT_FALSE(appState().isRestoreRunning("set-hv"));
  EXPECT_EQ(find<QLineEdit>("hypervRestore.folder")->text(), "E:\\Restore");
  // Folder and ticks survive the cancelled run, so the user can start again without choosing anew.
  EXPECT_EQ(page_->selected(), (std::set<std::string>{"Web01", "Db01"}));
  EXPECT_EQ(messageTexts().back(), "Restore cancelled. Any partially-written VHDX files remain in the target folder.");
}

// The runner throws instead of returning, and the page must still set a result, show the
// exception's text unchanged and end the job, so that the set is not left marked as running.
TEST_F(HypervRestoreTest, AnErrorBeforeAnyWorkEndsOnTheFailureForm) {
  startApp();
  ports_.runHyperv = [](const ManifestInfo&, const std::string&, const std::set<std::string>&, bool,
                        const CancellationToken&,
                        const std::function<void(const HypervRestoreProgress&)>&) -> HypervRestoreResult {
    // The lambda needs its explicit return type: a body that only throws would be deduced as
    // returning void and would not fit the seam.
    throw StateError("Manifest storage_prefix contains characters that look like path injection");
  };
  openPage();
  pick(QStringLiteral("E:\\Restore"));
  click("hypervRestore.start");
  ASSERT_TRUE(pumpPaced([&] { return page_->result().has_value(); }));
  EXPECT_FALSE(shown("hypervRestore.restoring"));
  EXPECT_EQ(text("hypervRestore.resultTitle"), "Restore failed");
  EXPECT_EQ(text("hypervRestore.resultLine"), "Manifest storage_prefix contains characters that look like path injection");
  EXPECT_FALSE(appState().isRestoreRunning("set-hv"));
}

}  // namespace
}  // namespace corvane::ui::testing

namespace corvane::ui::testing {
namespace {

// What was detected at startup may be out of date by the time files are to be replaced. The VM is
// registered only after startup, so the refusal can come only from a fresh query of the host.
TEST_F(HypervRestoreTest, ReplacingAsksTheHostForItsVmsAgainFirst) {
  startApp();  // the window's detection finds no VM yet
  ports_.existingPaths = [](const std::vector<std::string>& paths) { return paths; };
  openPage();
  HypervVmInfo web;
  web.name = "Web01";
  HypervDiskInfo base;
  base.path = "D:\\Other\\base.vhdx";
  // The disk's own path lies elsewhere, so the parent path alone causes the clash. The message
  // names Web01, the host's VM that uses the file, although the file would be written for the
  // restore point's Db01.
  base.parentPath = "E:\\Restore\\Db01\\db.vhdx";  // the parent of a checkpoint counts too
  web.disks.push_back(base);
  hostVms_.vms = {web};  // ...and one is registered since
  pick(QStringLiteral("E:\\Restore"));
  click("hypervRestore.start");
  ASSERT_TRUE(pumpUntil([&] { return !presenter_.messages.empty(); }));
  EXPECT_EQ(presenter_.messages.back().text,
            "E:\\Restore\\Db01\\db.vhdx is a disk of the virtual machine \"Web01\" on this host; choose another "
            "folder.");
  EXPECT_EQ(presenter_.current(), nullptr);
  EXPECT_TRUE(runs_.empty());
  // A refusal has to end the checking state as well, or the button would stay disabled and no
  // other folder could be tried.
  EXPECT_TRUE(enabled("hypervRestore.start"));
}

// The second report and the result arrive after the page was closed, so neither may depend on the
// page still being there.
TEST_F(HypervRestoreTest, APageClosedMidRunLeavesTheRunToEndAndTheJobEnded) {
  useWorkerThreads();
  startApp();
  auto hold = std::make_shared<Hold>();
  ports_.runHyperv = [hold](const ManifestInfo&, const std::string& target, const std::set<std::string>&, bool,
                            const CancellationToken& token,
                            const std::function<void(const HypervRestoreProgress&)>& report) {
    report(HypervRestoreProgress{"Web01", "web.vhdx", 10, 100, 5});
    hold->wait(token);
    report(HypervRestoreProgress{"Web01", "web.vhdx", 100, 100, 9});
    HypervRestoreResult r;
    r.success = true;
    r.targetFolder = target;
    return r;
  };
  openPage();
  pick(QStringLiteral("E:\\Restore"));
  click("hypervRestore.start");
  ASSERT_TRUE(pumpPaced([&] { return hold->waiting.load(); }));
  presenter_.closePage(page_);
  pump();
  hold->released = true;
  // The end is read from the app state, not from page_, which is not to be used once the page is
  // closed.
  ASSERT_TRUE(pumpPaced([&] { return !appState().isRestoreRunning("set-hv"); }));
}

}  // namespace
}  // namespace corvane::ui::testing
