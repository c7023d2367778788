// The Restore page's destination panel: the checks before a run, the
// pickers, the original location beside each root with its overwrite
// prompt, the restoring and completion views, cancelling, failures, and a
// panel closed while its run goes on.
#include <QtCore/QDir>
#include <QtCore/QRegularExpression>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>

#include <fstream>

#include "services/keys/manifest_encrypt_worker.h"
#include "ui/screens/encryption/passphrase_dialog.h"
#include "ui/screens/restore/restore_panel_test_fixture.h"
#include "ui/screens/restore/restore_texts.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/icons.h"
#include "ui/widgets/restore_in_progress_dialog.h"

namespace corvane::ui::testing {
namespace {

using Mode = RestoreDestinationMode;

// Each case is valid up to the check it is meant to hit, so its message shows which check fired.
// The refusals come straight from the click, before any work is handed to the bridge, which is why
// the test reads the message without pumping events.
TEST_F(RestorePanelTest, EachCheckStopsTheStartWithItsMessageBeforeAnythingRuns) {
  const std::string folder = (scratch() / "out").string();
  // The refusals name an example of this system's own paths.
  const RestorePathExamples examples = restorePathExamples(thisHostSystem(), QDir::homePath());
  // One start that must be refused: the marked files, the include paths of the point, the choice
  // and texts on the form, and the message expected.
  struct Case {
    const char* name;
    std::vector<FileTreeNode> files;
    std::vector<std::string> roots;
    Mode mode;
    QString folder, zip;
    QString message;
  };
  // The first case has a usable folder but marks only a directory, which proves that directories
  // do not count as files. The second has a file but no include paths, so its original location
  // cannot be worked out.
  const std::vector<Case> cases = {
      {"no file among the marks", {FileTreeNode("docs", true, "docs")}, {"/home/me/docs"}, Mode::custom,
       QString::fromStdString(folder), {}, QStringLiteral("Please select at least one file to restore")},
      {"original without include paths", {file("docs/a.txt")}, {}, Mode::original, {}, {},
       QStringLiteral("Cannot determine original location")},
      {"empty folder", {file("docs/a.txt")}, {"/home/me/docs"}, Mode::custom, {}, {},
       QStringLiteral("Please select a destination folder")},
      {"relative folder", {file("docs/a.txt")}, {"/home/me/docs"}, Mode::custom, QStringLiteral("restored"), {},
       QStringLiteral("The destination folder must be a full path, such as ") + examples.folder},
      {"empty ZIP path", {file("docs/a.txt")}, {"/home/me/docs"}, Mode::zip, {}, {},
       QStringLiteral("Please specify a ZIP file location")},
      {"relative ZIP path", {file("docs/a.txt")}, {"/home/me/docs"}, Mode::zip, {}, QStringLiteral("out.zip"),
       QStringLiteral("The ZIP file location must be a full path, such as ") + examples.zip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The panel of the previous case goes first, so the lookups by object name find the controls
    // of the new one.
    delete panel_.data();
    // Cleared for each case; a message left from the previous one could otherwise pass for this
    // one's.
    presenter_.messages.clear();
    open({restorePoint(c.roots), c.files});
    // A fresh form already stands on the original location, and with no include paths that choice
    // stays enabled, so Start itself has to refuse it.
    if (c.mode != Mode::original) choose(c.mode);
    // Both texts are typed whatever the mode, the unused one being empty. The check must read the
    // field that belongs to the chosen mode.
    type(QStringLiteral("restore.customFolder"), c.folder);
    type(QStringLiteral("restore.zipPath"), c.zip);
    press(QStringLiteral("restore.start"));
    EXPECT_EQ(lastMessage(), c.message);
    EXPECT_EQ(presenter_.messages.back().kind, MessageKind::error);
    EXPECT_EQ(panel_->step(), 2);
    EXPECT_TRUE(presenter_.journal.empty()) << "no dialog, not even the key step's";
    EXPECT_FALSE(appState().hasActiveRestores());
  }
  // Looked at once after the loop, which covers every case: a runner call made by any of them
  // would still be recorded here.
  EXPECT_TRUE(runnerCalls().empty());
}

// The hints come from the same function as the examples in the refusals, so a user who follows a
// hint gives a path of the form Start accepts.
TEST_F(RestorePanelTest, TheFieldsHintAtPathsOfThisSystemThatItTakesAsWhole) {
  open({restorePoint({"/home/me/docs"}), {file("docs/a.txt")}});
  choose(Mode::custom);
  const RestorePathExamples examples = restorePathExamples(thisHostSystem(), QDir::homePath());
  EXPECT_EQ(in<QLineEdit>(QStringLiteral("restore.customFolder"))->placeholderText(), examples.folder);
  EXPECT_EQ(in<QLineEdit>(QStringLiteral("restore.zipPath"))->placeholderText(), examples.zip);
  EXPECT_EQ(in<QLineEdit>(QStringLiteral("restore.tempFolder"))->placeholderText(), examples.temp);
  // The test is the one the panel applies to typed paths, so a relative example would contradict
  // the panel's own check.
  for (const QString& hint : {examples.folder, examples.zip, examples.temp}) {
    // Each example is a whole path here, the form the Start refuses otherwise.
    EXPECT_TRUE(std::filesystem::path(hint.toStdString()).is_absolute()) << hint.toStdString();
  }
  shot(panel_, QStringLiteral("destination_hints"));
}

// An icon name the font table lacks falls back to the "?" glyph: every button
// of the panel shows the icon it names (Choose File its "save" disk).
TEST_F(RestorePanelTest, EveryButtonShowsItsOwnIconNotTheFallback) {
  // The ZIP choice is made so that its row, with Choose File, is the one on show.
  open({restorePoint({"/home/me/docs"}), {file("docs/a.txt")}});
  choose(Mode::zip);
  // The fallback is drawn at the size the buttons are compared at, 18 pixels, and in the brand
  // colour, so that a button that fell back in that colour gives an equal image.
  const QImage fallback = QIcon(iconPixmap(QStringLiteral("help"), 18, AppTheme::brand())).pixmap(18).toImage();
  // Buttons without an icon are skipped, so the rest are counted. Without the count the test would
  // also pass if no button had an icon at all.
  int withIcon = 0;
  for (auto* b : panel_->findChildren<QPushButton*>()) {
    if (b->icon().isNull()) continue;
    ++withIcon;
    EXPECT_NE(b->icon().pixmap(18).toImage(), fallback) << b->objectName().toStdString();
  }
  EXPECT_GE(withIcon, 3);  // Browse, Choose File, Back at least
  // Checks the font table directly: were the save icon unknown, its glyph would be the same as the
  // one for help.
  EXPECT_NE(iconGlyph(QStringLiteral("save")), iconGlyph(QStringLiteral("help")));
}

// Walks through the three choices in one panel, because what is tested is also what survives a
// change of choice. Picker answers are queued before the click that uses them.
TEST_F(RestorePanelTest, BrowseAndChooseFileGoThroughThePresenterAndShowTheChoice) {
  open({restorePoint({"/home/me/docs"}), {file("docs/a.txt")}});
  // The form opens on the original location, which has no field, so the folder row must be hidden
  // at first.
  EXPECT_FALSE(shown(QStringLiteral("restore.customFolder")));
  choose(Mode::custom);
  EXPECT_TRUE(shown(QStringLiteral("restore.customFolder")));
  // No folder is chosen yet, so the line that repeats the choice stays hidden until the picker has
  // answered.
  EXPECT_FALSE(shown(QStringLiteral("restore.customSelected")));
  presenter_.pickerAnswers.push_back(QStringLiteral("/srv/restored"));
  press(QStringLiteral("restore.browse"));
  EXPECT_EQ(presenter_.pickerTitles.back(), QStringLiteral("Choose restore destination"));
  EXPECT_EQ(text(QStringLiteral("restore.customSelected")), QStringLiteral("Selected: /srv/restored"));

  choose(Mode::zip);
  EXPECT_FALSE(shown(QStringLiteral("restore.customFolder")));
  presenter_.pickerAnswers.push_back(QStringLiteral("/srv/out.zip"));
  press(QStringLiteral("restore.chooseFile"));
  EXPECT_EQ(presenter_.pickerTitles.back(), QStringLiteral("Save ZIP archive as"));
  // The suggested name is the word restored, a dash, exactly 13 digits and the extension, such as
  // restored-1234567890123.zip. The anchors rule out a folder in front of it.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^restored-\\d{13}\\.zip$"))
                  .match(presenter_.pickerSuggestions.back())
                  .hasMatch())
      << presenter_.pickerSuggestions.back().toStdString();
  EXPECT_EQ(text(QStringLiteral("restore.zipSelected")), QStringLiteral("Will save to: /srv/out.zip"));

  choose(Mode::custom);  // the text typed for one mode stays
  EXPECT_EQ(in<QLineEdit>(QStringLiteral("restore.customFolder"))->text(), QStringLiteral("/srv/restored"));
  presenter_.pickerAnswers.push_back(QString());  // a cancelled picker changes nothing
  press(QStringLiteral("restore.browse"));
  EXPECT_EQ(in<QLineEdit>(QStringLiteral("restore.customFolder"))->text(), QStringLiteral("/srv/restored"));

  // The staging folder toggles and says it does nothing yet.
  auto* temp = in<QAbstractButton>(QStringLiteral("restore.useTemp"));
  EXPECT_EQ(temp->toolTip(), QStringLiteral("Has no effect yet"));
  EXPECT_FALSE(shown(QStringLiteral("restore.tempFolder")));
  // The temporary folder is independent of the three choices: its row follows the box alone, and
  // here it opens while the alternate location is chosen.
  press(QStringLiteral("restore.useTemp"));
  EXPECT_TRUE(shown(QStringLiteral("restore.tempFolder")));
  presenter_.pickerAnswers.push_back(QStringLiteral("/tmp/stage"));
  press(QStringLiteral("restore.tempBrowse"));
  EXPECT_EQ(presenter_.pickerTitles.back(), QStringLiteral("Choose temporary directory"));
  EXPECT_EQ(in<QLineEdit>(QStringLiteral("restore.tempFolder"))->text(), QStringLiteral("/tmp/stage"));
}

// Follows one run from click to Done. The runner reports one of two files and then waits, so the
// restoring view can be read at a known point. Files made by the fixture count 100 bytes each,
// which gives the 200 in total and the 100 done.
TEST_F(RestorePanelTest, AFolderRestoreRunsShowsItsProgressAndCompletes) {
  const std::string out = (scratch() / "out").string();
  reportFiles_ = 1;
  hold_ = true;
  open({restorePoint({"/home/me/docs"}), {file("docs/a.txt"), file("docs/b.txt")}});
  choose(Mode::custom);
  type(QStringLiteral("restore.customFolder"), QString::fromStdString(out));
  press(QStringLiteral("restore.start"));
  // Two things have to be true: the runner has reached its hold, and the progress view has come up
  // on the GUI thread. Either can happen first, so waiting for one would leave the other to
  // chance.
  ASSERT_TRUE(pumpUntil([&] { return held_.load() && shown(QStringLiteral("restore.percent")); }));
  EXPECT_EQ(panel_->step(), 3);
  ASSERT_TRUE(panel_->runningJobId());
  EXPECT_TRUE(appState().isRestoreRunning("set-1"));
  // The job the restore road registers; `restore run` leaves the same one
  // (cli/restore_run_road_test.cpp).
  const auto job = appState().activeRestoreForSet("set-1");
  // The job is checked before it is read, since there is none if the run was not registered.
  ASSERT_TRUE(job);
  EXPECT_EQ(job->backupSetName(), "Documents");
  EXPECT_EQ(job->jobType(), "restore");
  EXPECT_EQ(job->status(), "running");
  EXPECT_EQ(job->filesTotal(), 2);
  // The total comes from the marked files: two of 100 bytes each.
  ASSERT_TRUE(appState().restoreProgressFor(job->id()));
  EXPECT_EQ(appState().restoreProgressFor(job->id())->bytesTotal, 200);
  // One file of two is done, 100 of 200 bytes, hence 50 percent.
  EXPECT_EQ(text(QStringLiteral("restore.percent")), QStringLiteral("50%"));
  EXPECT_EQ(text(QStringLiteral("restore.metric.restored")), QStringLiteral("100 B (1 file)"));
  // The time left is taken from the progress report and not worked out by the view: the 100 bytes
  // still to go at 2.0 KB/s would take far less than 5 seconds.
  EXPECT_EQ(text(QStringLiteral("restore.metric.eta")), QStringLiteral("5 sec"));
  EXPECT_EQ(text(QStringLiteral("restore.metric.elapsed")), QStringLiteral("1m 1s"));
  EXPECT_EQ(text(QStringLiteral("restore.metric.rate")), QStringLiteral("2.0 KB/s"));
  shot(panel_, QStringLiteral("restoring"));

  // Lets the waiting runner finish. The step is polled because the outcome reaches the panel
  // through the event loop.
  release_ = true;
  ASSERT_TRUE(pumpUntil([&] { return panel_->step() == 4; }));
  // The list holds the steps announced by signal. Step 2 is not in it, because the panel starts
  // there and setStep() announces changes only.
  EXPECT_EQ(steps_, (std::vector<int>{3, 4}));
  EXPECT_EQ(text(QStringLiteral("restore.complete.title")), QStringLiteral("Restore Complete!"));
  EXPECT_EQ(text(QStringLiteral("restore.complete.summary")), QStringLiteral("2 files restored (200 B)"));
  EXPECT_EQ(text(QStringLiteral("restore.complete.savedTo")), QStringLiteral("Saved to: ") + QString::fromStdString(out));
  // Neither notice may appear after a clean run of a complete point, so both the error list and
  // the list of what the point lacks are checked.
  EXPECT_FALSE(shown(QStringLiteral("restore.complete.errors")));
  EXPECT_FALSE(shown(QStringLiteral("restore.complete.lacks")));
  EXPECT_FALSE(appState().hasActiveRestores());
  // Notifications are waited for separately, as the step can reach 4 before the last one has been
  // recorded.
  ASSERT_TRUE(waitForNotices(2));
  EXPECT_EQ(notices(), (std::vector<std::string>{"Restore Started | 2 files",
                                                 "Restore Completed | 2 files restored to " + out}));
  // A folder target needs a single runner call, unlike an original location with several roots.
  ASSERT_EQ(runnerCalls().size(), 1u);
  EXPECT_EQ(runnerCalls()[0].where, out);

  bool done = false;
  // Done leaves the panel as it is and only emits the signal; showing a fresh first step is up to
  // the page.
  QObject::connect(panel_, &RestoreDestinationPanel::doneRequested, [&] { done = true; });
  press(QStringLiteral("restore.done"));
  EXPECT_TRUE(done);
}

// A restore of a point whose backup failed brings back every file the point
// holds, and says, as restore run does, what the point lacks: an amber mark
// in place of the check, the items in a notice under the result, and the
// same in the notification. A point only its mark calls failed (a run of
// an older build) says it may lack what its backup could not store.
TEST_F(RestorePanelTest, ARestoreOfAFailedBackupsPointSaysWhatItLacks) {
  // The two ways a point can be known to be incomplete: its manifest records the failed items, or
  // the manifest says nothing and only the mark on the point does. The first can name the items,
  // the second can only warn.
  struct Case {
    const char* name;
    Json manifest;
    bool marked;
    QString lacks;
  };
  const std::vector<Case> cases = {
      {"recorded",
       Json{{"run_complete", false},
            {"failed_item_count", 2},
            {"failed_items", Json::array({"docs/readme.txt", "docs/notes.txt"})}},
       false, QStringLiteral("This restore point lacks 2 items its backup could not store: docs/readme.txt, docs/notes.txt.")},
      {"marked", Json::object(), true,
       QStringLiteral("This restore point is of a backup that failed: it may lack what that backup could not store (see "
                      "that backup's log).")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restores to a folder of its own, so the path in the notification also tells the
    // cases apart.
    const std::string out = (scratch() / (std::string("out-") + c.name)).string();
    ManifestInfo point = restorePoint({"/home/me/docs"}, c.manifest);
    point.markedIncomplete = c.marked;
    open({point, {file("docs/a.txt")}});
    choose(RestoreDestinationMode::custom);
    type(QStringLiteral("restore.customFolder"), QString::fromStdString(out));
    // Notifications pile up over the cases. Waiting for two more than there were before the start
    // keeps the second case from being satisfied by those of the first.
    const std::size_t before = notices().size();
    press(QStringLiteral("restore.start"));
    ASSERT_TRUE(pumpUntil([&] { return panel_->step() == 4; }));
    // The run itself succeeded, so the title stays the one for success; what the point lacks shows
    // in the mark and the notice only.
    EXPECT_EQ(text(QStringLiteral("restore.complete.title")), QStringLiteral("Restore Complete!"));
    EXPECT_EQ(in<QLabel>(QStringLiteral("restore.complete.mark"))->accessibleName(),
              QStringLiteral("Succeeded; the restore point lacks items"));
    EXPECT_EQ(text(QStringLiteral("restore.complete.summary")), QStringLiteral("1 file restored (100 B)"));
    ASSERT_TRUE(shown(QStringLiteral("restore.complete.lacks")));
    EXPECT_EQ(text(QStringLiteral("restore.complete.lacks.text")), c.lacks);
    EXPECT_FALSE(shown(QStringLiteral("restore.complete.errors")));
    ASSERT_TRUE(waitForNotices(before + 2));
    // In the notification the sentence follows a dash, so its first letter is lowered and its full
    // stop dropped: "This restore point lacks ... docs/notes.txt." becomes "this restore point
    // lacks ... docs/notes.txt". Both expected texts begin with a capital T and end with a full
    // stop, which this edit needs.
    std::string lacks = c.lacks.toStdString();
    lacks[0] = 't';
    lacks.pop_back();
    EXPECT_EQ(notices().back(), "Restore Completed | 1 file restored to " + out + " — " + lacks);
    if (!c.marked) shot(panel_, QStringLiteral("complete_lacks"));
    delete panel_.data();
    pump();
  }
}

// The runner reports 12 of 20 files and waits there, so the cancel falls at a known count. The
// hold is never released: the runner must end because of the cancel alone.
TEST_F(RestorePanelTest, CancellingAfterTwelveFilesEndsWithTheCancelledResult) {
  std::vector<FileTreeNode> files;
  for (int i = 0; i < 20; ++i) files.push_back(file("docs/f" + std::to_string(i) + ".txt"));
  reportFiles_ = 12;
  hold_ = true;
  open({restorePoint({"/home/me/docs"}), files});
  choose(Mode::zip);
  const std::string zip = (scratch() / "out.zip").string();
  type(QStringLiteral("restore.zipPath"), QString::fromStdString(zip));
  press(QStringLiteral("restore.start"));
  // The text is polled as well as the hold, because the cancelled result is built from the last
  // report that has arrived.
  ASSERT_TRUE(settle([&] { return held_.load() && text(QStringLiteral("restore.metric.restored")).contains("12 files"); }));

  // "Keep running" leaves it running.
  press(QStringLiteral("restore.cancelRestore"));
  // This answer comes back as a no, and the run must still be registered after the events have
  // been handled.
  ASSERT_NE(presenter_.current(), nullptr);
  EXPECT_EQ(presenter_.journal.back().title, QStringLiteral("Cancel running restore?"));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Keep running")));
  pump();
  EXPECT_TRUE(appState().isRestoreRunning("set-1"));

  // The same button must ask again after a refusal. On a yes the job is found among the active
  // restores and its set is cancelled.
  press(QStringLiteral("restore.cancelRestore"));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel restore")));
  ASSERT_TRUE(pumpUntil([&] { return panel_->step() == 4; }));
  // The view knows only success or not, and a cancelled result is not a success, so the title is
  // the one for errors. The notification below does say it was cancelled.
  EXPECT_EQ(text(QStringLiteral("restore.complete.title")), QStringLiteral("Restore Finished with Errors"));
  // The figures are those of the last report: 12 files of 100 bytes make 1200 bytes, shown as 1.2
  // KB.
  EXPECT_EQ(text(QStringLiteral("restore.complete.summary")), QStringLiteral("12 files restored (1.2 KB)"));
  // A cancelled result keeps its target path, since files may already be there; a failed one has
  // no such line.
  EXPECT_EQ(text(QStringLiteral("restore.complete.savedTo")), QStringLiteral("Saved to: ") + QString::fromStdString(zip));
  EXPECT_EQ(text(QStringLiteral("restore.complete.errorText")),
            QStringLiteral("1 error:\n• Restore cancelled by user."));
  ASSERT_TRUE(waitForNotices(2));
  EXPECT_EQ(notices().back(), "Restore Cancelled | 12 files restored before cancel");
  EXPECT_FALSE(appState().hasActiveRestores());
}

// Sets apart two bad endings: an exception, which leaves no result, and a runner that returns a
// result listing errors. The second counts as finished, so its figures and its path are shown.
TEST_F(RestorePanelTest, ARunnerThatThrowsOrReportsErrorsEndsWithThem) {
  const std::string out = (scratch() / "out").string();
  struct Case {
    const char* name;
    // Stands in for the end of the runner; it is given the destination and either returns the
    // result or throws.
    std::function<FileRestoreResult(const std::string&)> finish;
    QString summary;
    // Whether the line with the destination is expected. A runner that throws leaves no target
    // path to show.
    bool savedTo;
    QString errors;
    std::string notice;
  };
  // In the second case the heading counts 7 errors but only the first five are listed, so a long
  // list cannot swamp the view. Its 2048 bytes are shown as 2.0 KB, which fixes the unit at 1024.
  const std::vector<Case> cases = {
      {"a runner that throws", [](const std::string&) -> FileRestoreResult { throw std::runtime_error("disk gone"); },
       QStringLiteral("0 files restored (0 B)"), false, QStringLiteral("1 error:\n• disk gone"),
       "Restore Failed | disk gone"},
      {"a result with seven errors",
       [](const std::string& where) {
         FileRestoreResult r;
         r.success = false;
         r.filesRestored = 3;
         r.bytesRestored = 2048;
         r.targetPath = where;
         for (int i = 1; i <= 7; ++i) r.errors.push_back("error " + std::to_string(i));
         return r;
       },
       QStringLiteral("3 files restored (2.0 KB)"), true,
       QStringLiteral("7 errors:\n• error 1\n• error 2\n• error 3\n• error 4\n• error 5"),
       "Restore Finished with Errors | 3 files restored to " + out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delete panel_.data();
    // Set before the panel is opened, so the run of this case ends in the way the case describes.
    finish_ = c.finish;
    open({restorePoint({"/home/me/docs"}), {file("docs/a.txt")}});
    choose(Mode::custom);
    type(QStringLiteral("restore.customFolder"), QString::fromStdString(out));
    press(QStringLiteral("restore.start"));
    ASSERT_TRUE(pumpUntil([&] { return panel_->step() == 4; }));
    EXPECT_EQ(text(QStringLiteral("restore.complete.title")), QStringLiteral("Restore Finished with Errors"));
    EXPECT_EQ(text(QStringLiteral("restore.complete.summary")), c.summary);
    EXPECT_EQ(shown(QStringLiteral("restore.complete.savedTo")), c.savedTo);
    EXPECT_EQ(text(QStringLiteral("restore.complete.errorText")), c.errors);
    // Waits for the text and not for a number of notifications: those of the first case are still
    // in the list during the second, so a count of two would be reached too early.
    ASSERT_TRUE(pumpUntil([&] { return !notices().empty() && notices().back() == c.notice; }))
        << (notices().empty() ? std::string() : notices().back());
    EXPECT_FALSE(appState().hasActiveRestores());
  }
  shot(panel_, QStringLiteral("complete_with_errors"));
}

// Two roots share the folder name Photos, so the restore point shows the second as "Photos (2)".
// The test checks that this made-up name is turned back into the real one and that each file goes
// to its own root.
TEST_F(RestorePanelTest, OriginalLocationRestoresEachRootBesideItselfAndAsksBeforeOverwriting) {
  const auto a = scratch() / "a";
  const auto b = scratch() / "b";
  std::filesystem::create_directories(a / "Photos");
  std::filesystem::create_directories(b / "Photos");
  // Two of the three marked files already exist and 3.jpg does not, so the question must speak of
  // 2 files and not of 3.
  std::ofstream(a / "Photos" / "1.jpg") << "mine";
  std::ofstream(b / "Photos" / "2.jpg") << "mine too";
  const std::vector<std::string> roots = {(a / "Photos").string(), (b / "Photos").string()};
  open({restorePoint(roots), {file("Photos/1.jpg"), file("Photos (2)/2.jpg"), file("Photos (2)/3.jpg")}});
  // Both top folders match a root, so the original location is available and stays chosen.
  EXPECT_TRUE(in<QRadioButton>(QStringLiteral("restore.mode.original"))->isChecked());
  presenter_.setShotPrefix(QStringLiteral("restore_destination"));
  press(QStringLiteral("restore.start"));
  // The dialog comes up only after the existing files have been counted off the GUI thread, so it
  // has to be waited for.
  ASSERT_TRUE(pumpUntil([&] { return presenter_.current() != nullptr; }));
  presenter_.setShotPrefix({});
  EXPECT_EQ(presenter_.journal.back().title, QStringLiteral("Overwrite 2 existing files?"));
  EXPECT_EQ(presenter_.current()->focusWidget(), presenter_.current()->findChild<QWidget*>("restore.overwrite.Cancel"))
      << "Cancel is the default";
  // Declining must leave no trace: no runner call, still step 2 and nothing registered.
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel")));
  pump();
  EXPECT_TRUE(runnerCalls().empty());
  EXPECT_EQ(panel_->step(), 2);
  EXPECT_FALSE(appState().hasActiveRestores());

  // A second start works only if the declined one cleared its flag, and it asks again because the
  // earlier answer is not remembered.
  press(QStringLiteral("restore.start"));
  ASSERT_TRUE(pumpUntil([&] { return presenter_.current() != nullptr; }));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Overwrite")));
  ASSERT_TRUE(pumpUntil([&] { return panel_->step() == 4; }));
  const auto calls = runnerCalls();
  // The calls follow the order of the include paths. Each goes to the folder that holds the root,
  // since the paths already begin with Photos: Photos/1.jpg below a gives a/Photos/1.jpg. Files of
  // the second root lose the "(2)".
  ASSERT_EQ(calls.size(), 2u) << "one folder restore per root";
  EXPECT_EQ(calls[0].where, a.string());
  EXPECT_EQ(calls[0].paths, (std::vector<std::string>{"Photos/1.jpg"}));
  EXPECT_EQ(calls[1].where, b.string());
  EXPECT_EQ(calls[1].paths, (std::vector<std::string>{"Photos/2.jpg", "Photos/3.jpg"}));
  // The results of both calls are added up: one file and two files, 100 bytes each.
  EXPECT_EQ(text(QStringLiteral("restore.complete.summary")), QStringLiteral("3 files restored (300 B)"));
  ASSERT_TRUE(waitForNotices(2));
  // With more than one destination the text lists them in the same order, parted by a semicolon.
  EXPECT_EQ(notices().back(), "Restore Completed | 3 files restored to " + a.string() + "; " + b.string());
}

// The only root is named docs, so the Music file belongs to none. One such file is enough to rule
// out the original location for the whole restore, although docs/a.txt could go back.
TEST_F(RestorePanelTest, AFileOfNoRootLeavesTheOriginalLocationUnavailableSayingWhy) {
  open({restorePoint({"/home/me/docs"}), {file("docs/a.txt"), file("Music/b.mp3")}});
  auto* original = in<QRadioButton>(QStringLiteral("restore.mode.original"));
  EXPECT_FALSE(original->isEnabled());
  // The form moves on to the alternate location by itself, so that a disabled choice is not left
  // selected.
  EXPECT_TRUE(in<QRadioButton>(QStringLiteral("restore.mode.custom"))->isChecked());
  EXPECT_TRUE(text(QStringLiteral("restore.mode.original.subtitle")).contains(QStringLiteral("\"Music\"")));
  // A screen reader must get the same reason that is shown under the choice.
  EXPECT_EQ(original->accessibleDescription(), text(QStringLiteral("restore.mode.original.subtitle")));
}

// The look finds the archive, so a count of 1 leads to the question. As with the overwrite
// question, declining has to free the panel for a new start.
TEST_F(RestorePanelTest, AnExistingZipIsReplacedOnlyAfterConfirmation) {
  const auto zip = scratch() / "old.zip";
  // Any existing file at the path counts; the content is never looked at, so it need not be a real
  // archive.
  std::ofstream(zip) << "old";
  open({restorePoint({"/home/me/docs"}), {file("docs/a.txt")}});
  choose(Mode::zip);
  type(QStringLiteral("restore.zipPath"), QString::fromStdString(zip.string()));
  press(QStringLiteral("restore.start"));
  ASSERT_TRUE(pumpUntil([&] { return presenter_.current() != nullptr; }));
  EXPECT_EQ(presenter_.journal.back().title, QStringLiteral("Replace existing ZIP file?"));
  presenter_.pressEscape();  // Escape does not close it: only a button does
  pump();
  ASSERT_NE(presenter_.current(), nullptr);
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel")));
  pump();
  // Neither Escape nor Cancel may have let the runner start.
  EXPECT_TRUE(runnerCalls().empty());
  press(QStringLiteral("restore.start"));
  ASSERT_TRUE(pumpUntil([&] { return presenter_.current() != nullptr; }));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Replace")));
  ASSERT_TRUE(pumpUntil([&] { return panel_->step() == 4; }));
  ASSERT_EQ(runnerCalls().size(), 1u);
  EXPECT_EQ(runnerCalls()[0].kind, "zip");
}

// Only the views belong to the panel. The run, its registration and its notifications must carry
// on without it.
TEST_F(RestorePanelTest, APanelClosedDuringItsRunLeavesTheRunToEndAndNotify) {
  hold_ = true;
  reportFiles_ = 2;
  open({restorePoint({"/home/me/docs"}), {file("docs/a.txt"), file("docs/b.txt"), file("docs/c.txt")}});
  choose(Mode::custom);
  type(QStringLiteral("restore.customFolder"), QString::fromStdString((scratch() / "out").string()));
  press(QStringLiteral("restore.start"));
  // The panel is deleted only once the runner is known to be at work, so this is a closing during
  // the run and not before it.
  ASSERT_TRUE(pumpUntil([&] { return held_.load(); }));
  delete panel_.data();
  pump();
  EXPECT_TRUE(appState().isRestoreRunning("set-1")) << "leaving the page does not stop the run";
  // With the panel gone there is no button left to press, so the set is cancelled through the
  // state directly.
  appState().cancelRestore("set-1");
  ASSERT_TRUE(pumpUntil([&] { return !appState().hasActiveRestores(); }));
  ASSERT_TRUE(waitForNotices(2));
  // Two of the three files were reported before the hold. The count is right without a panel, so
  // it does not come from the restoring view.
  EXPECT_EQ(notices().back(), "Restore Cancelled | 2 files restored before cancel");
}

// A set can have one restore at a time, across panels. The second panel's own flag does not help
// here, because each panel knows only its own start; the refusal comes from the shared start
// sequence.
TEST_F(RestorePanelTest, ASecondPanelOfARunningSetIsRefusedNamingItAndStartsOnceTheRunEnded) {
  hold_ = true;
  const FileRestoreRequest request{restorePoint({"/home/me/docs"}), {file("docs/a.txt")}};
  const QString out = QString::fromStdString((scratch() / "out").string());
  // Works on whichever panel was opened last, so the same steps serve for both.
  auto startIn = [&](const QString& folder) {
    choose(Mode::custom);
    type(QStringLiteral("restore.customFolder"), folder);
    press(QStringLiteral("restore.start"));
  };
  open(request);
  startIn(out);
  ASSERT_TRUE(pumpUntil([&] { return held_.load(); }));
  // A second visit while the first run goes on builds a panel of its own.
  QPointer<RestoreDestinationPanel> first = panel_;
  // Opening again makes panel_ point to the new panel, which is why the first one was remembered
  // above.
  open(request);
  startIn(out + QStringLiteral("-again"));
  ASSERT_TRUE(pumpUntil([&] { return presenter_.current() != nullptr; }));
  EXPECT_EQ(presenter_.journal.back().title, QStringLiteral("Restore already in progress"));
  // The dialog names the set that is being restored, so the user can tell which run is in the way.
  EXPECT_TRUE(presenter_.journal.back().labels.contains(restoreInProgressText(QStringLiteral("Documents"))));
  ASSERT_TRUE(presenter_.press(QStringLiteral("OK")));
  pump();
  // A refused start must not look like a running one: the panel shows the form, holds no job, and
  // the runner has still been called only once.
  EXPECT_EQ(panel_->step(), 2);
  EXPECT_FALSE(panel_->runningJobId());
  EXPECT_EQ(runnerCalls().size(), 1u);
  EXPECT_EQ(appState().activeRestores().size(), 1u);

  release_ = true;
  // The first panel still follows its own run to the end, undisturbed by the second.
  ASSERT_TRUE(pumpUntil([&] { return first->step() == 4; }));
  EXPECT_FALSE(appState().hasActiveRestores());
  press(QStringLiteral("restore.start"));  // the refusal left the second panel free to start
  ASSERT_TRUE(pumpUntil([&] { return panel_->step() == 4; }));
  ASSERT_EQ(runnerCalls().size(), 2u);
  // The folder typed before the refusal is still in the field and is the one used.
  EXPECT_EQ(runnerCalls()[1].where, (out + QStringLiteral("-again")).toStdString());
  // panel_ now points to the second panel, so the first is deleted here by hand.
  delete first.data();
}

// The key dialog comes after the user has started the restore, so closing the page while it is
// open must not drop the run. The overwrite question differs: there nothing goes on without the
// panel.
TEST_F(RestorePanelTest, APanelClosedDuringTheKeyDialogStillRunsTheRestoreTheUserConfirmed) {
  EncryptionKeyService::Options options;
  options.setupParams = [](Bytes salt) { return testing_support::fastKdfParams(std::move(salt)); };
  // A second key service with a storage root of its own plays the other machine. Its keys differ
  // from the ones in use here, which is what makes the start sequence ask for a passphrase.
  EncryptionKeyService source(db_, audit_, protector_, options);
  source.setStorageRoot(scratch() / "machine-a");
  source.setPassphrase("source pass");
  // The manifest is encrypted with the source's key and carries its parameters and key envelope,
  // so the passphrase is enough to open it on another machine.
  const Json manifest = Json::parse(toString(encodeManifestIsolated(
      Json::parse(R"({"backup_set_id":"set-1"})"), source.kdfParams(), source.encryptor()->keyBytes(),
      source.masterKeyEnvelope())));

  open({restorePoint({"/home/me/docs"}, manifest), {file("docs/a.txt")}});
  choose(Mode::custom);
  type(QStringLiteral("restore.customFolder"), QString::fromStdString((scratch() / "out").string()));
  press(QStringLiteral("restore.start"));
  // The cast also makes sure that the dialog on show is the one for the passphrase and not another
  // question.
  ASSERT_TRUE(pumpUntil([&] { return qobject_cast<PassphraseDialog*>(presenter_.current()) != nullptr; }));
  auto* dialog = qobject_cast<PassphraseDialog*>(presenter_.current());
  EXPECT_EQ(presenter_.journal.back().title, QStringLiteral("Import Encryption from Source Machine"));
  // The dialog is used again after this line, so it must not be owned by the panel.
  delete panel_.data();
  pump();
  // The passphrase matches the one the source was set up with; the import could not succeed with
  // another.
  dialog->field()->setText(QStringLiteral("source pass"));
  QTest::mouseClick(dialog->findChild<QPushButton*>("passphrase.submit"), Qt::LeftButton);
  ASSERT_TRUE(waitForNotices(2));
  EXPECT_EQ(notices(), (std::vector<std::string>{"Restore Started | 1 file",
                                                 "Restore Completed | 1 file restored to " +
                                                     (scratch() / "out").string()}));
  // Waited for on its own, as the notification can be there before the run has left the list of
  // active restores.
  EXPECT_TRUE(pumpUntil([&] { return !appState().hasActiveRestores(); }));
  // The import unlocked the key service in use here, not just the one that played the source.
  EXPECT_TRUE(keys_->isUnlocked());
}

// The focus chain also includes hidden widgets, so the ZIP field and its button can be checked
// although the alternate location is chosen.
TEST_F(RestorePanelTest, EveryControlHasANameAndTheKeyboardFollowsTheReadingOrder) {
  open({restorePoint({"/home/me/docs"}), {file("docs/a.txt")}});
  press(QStringLiteral("restore.useTemp"));
  choose(Mode::custom);
  const QStringList expected = {
      "restore.mode.original", "restore.mode.custom", "restore.customFolder", "restore.browse",
      "restore.mode.zip",      "restore.zipPath",     "restore.chooseFile",   "restore.useTemp",
      "restore.tempFolder",    "restore.tempBrowse",  "restore.back",         "restore.start"};
  QStringList order;
  QWidget* w = in(QStringLiteral("restore.mode.original"));
  // The chain is a ring and never ends by itself, so the walk stops after 200 widgets if some
  // control is not found. It begins at the first choice, since a ring has no start of its own.
  for (int i = 0; i < 200 && w; ++i, w = w->nextInFocusChain()) {
    // Other widgets in between are passed over and a name is taken once, so the list shows the
    // order of first visits.
    if (expected.contains(w->objectName()) && !order.contains(w->objectName())) order << w->objectName();
    if (order.size() == expected.size()) break;
  }
  EXPECT_EQ(order, expected);
  for (const QString& name : expected) {
    QWidget* control = in(name);
    // Stops at a control that was not found, because the next lines would read through a null
    // pointer.
    ASSERT_NE(control, nullptr) << name.toStdString();
    EXPECT_FALSE(control->accessibleName().isEmpty()) << name.toStdString();
    EXPECT_NE(control->focusPolicy(), Qt::NoFocus) << name.toStdString();
  }
  shot(panel_, QStringLiteral("destination"));
}

}  // namespace
}  // namespace corvane::ui::testing
