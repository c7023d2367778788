// The Restore page's file restore when things go wrong, end to end with the
// real runners: the cloud peer gone between the backup and the listing or
// the restore, files and folders in the way, ZIP targets that cannot be
// written, and restore points whose paths or roots were edited to lead out
// of the chosen place. Each ends on a page that says what happened, with
// the job ended and nothing written outside the target.
#include <QtWidgets/QRadioButton>

#include <random>

#include "services/restore/restore_test_fixture.h"
#include "ui/screens/restore/restore_panel_test_fixture.h"
#include "ui/screens/restore/restore_screen.h"

namespace corvane::ui::testing {
namespace {

namespace fs = std::filesystem;
using Mode = RestoreDestinationMode;

std::string hostileFileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every regular file below `root`, relative to it.
std::vector<std::string> regularFilesUnder(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

class RestoreHostileTest : public RestorePanelTest {
 protected:
  // Backs `content` up to `destination` through the state and hands back the
  // restore point as the Select Files step does, every file marked.
  FileRestoreRequest backedUp(const std::map<std::string, std::string>& content, const DestinationConfig& destination) {
    source_ = writeSource("src", content);
    const BackupSet set = fileSet("set-h", "Hostile", source_, {destination});
    EXPECT_TRUE(backUp(set));
    RealRestoreRunner::Options options;
    options.keys = keys_.get();
    RealRestoreRunner lister(appState().settings().storagePrefixId(), appState().backupSets(), options);
    ManifestListResult listed = lister.listManifestsWithDiagnostics(FileEntries::skip);
    EXPECT_EQ(listed.manifests.size(), 1u);
    ManifestInfo point = listed.manifests.at(0);
    lister.readFileList(point);
    return {point, RealRestoreRunner::buildTree(point).allFiles()};
  }

  // Opens the panel on the real runner, starts a restore to `where` and
  // waits for the completion view.
  bool restoreTo(FileRestoreRequest request, Mode mode, const fs::path& where) {
    delete panel_.data();
    open(std::move(request), /*realRunner=*/true);
    if (mode != Mode::original) choose(mode);
    if (mode == Mode::custom) type(QStringLiteral("restore.customFolder"), QString::fromStdString(where.string()));
    if (mode == Mode::zip) type(QStringLiteral("restore.zipPath"), QString::fromStdString(where.string()));
    press(QStringLiteral("restore.start"));
    // Original location and an existing ZIP ask before replacing anything.
    if (mode != Mode::custom &&
        pumpUntil([&] { return presenter_.current() != nullptr || panel_->step() != 2; }) && presenter_.current())
      presenter_.press(mode == Mode::zip ? QStringLiteral("Replace") : QStringLiteral("Overwrite"));
    return pumpUntil([&] { return panel_->step() == 4; }, std::chrono::seconds(120));
  }

  QString title() const { return text(QStringLiteral("restore.complete.title")); }
  std::string errorsShown() const { return text(QStringLiteral("restore.complete.errorText")).toStdString(); }

  fs::path source_;
};

TEST_F(RestoreHostileTest, ACloudPeerGoneEndsTheListingAndTheRestoreWithTheirErrorsAndLeavesNoFileBehind) {
  std::mt19937 random(11);
  std::string large(2 * 1024 * 1024 + 5, '\0');
  for (char& c : large) c = static_cast<char>(random());
  auto peer = ownS3Peer();
  FileRestoreRequest request = backedUp({{"a.txt", "alpha"}, {"deep/large.bin", large}}, s3Destination(peer->baseUrl()));
  ASSERT_EQ(request.files.size(), 2u);
  peer.reset();  // the peer stops between the Select Files step and the start

  // The listing ends: no spinner, and the page says what it could not read.
  auto* page = new RestoreScreen(app().pages());
  page->resize(1000, 700);
  page->show();
  ASSERT_TRUE(pumpUntil([&] { return !page->loading(); }, std::chrono::seconds(120)));
  pump();
  auto* loading = page->findChild<QWidget*>(QStringLiteral("restore.loading"));
  ASSERT_NE(loading, nullptr);
  EXPECT_FALSE(loading->isVisibleTo(page));
  auto* gaps = page->findChild<QWidget*>(QStringLiteral("restore.gapsNotice"));
  const bool saidSo = (gaps && gaps->isVisibleTo(page)) || lastMessage().startsWith(QStringLiteral("Failed to load backups: "));
  EXPECT_TRUE(saidSo) << lastMessage().toStdString();
  delete page;

  // The restore fails with the destination's reason (not one "missing
  // chunk" per file), its job ended, and nothing created: no folder, no
  // file, no archive of nothing.
  const std::string reason = "Cannot read the backup from ";
  const fs::path out = scratch() / "out";
  ASSERT_TRUE(restoreTo(request, Mode::custom, out));
  EXPECT_EQ(title(), QStringLiteral("Restore Finished with Errors"));
  EXPECT_NE(errorsShown().find("• " + reason), std::string::npos) << errorsShown();
  EXPECT_NE(errorsShown().find("127.0.0.1"), std::string::npos) << errorsShown();
  EXPECT_FALSE(appState().isRestoreRunning("set-h"));
  EXPECT_FALSE(appState().hasActiveRestores());
  EXPECT_FALSE(fs::exists(out));
  ASSERT_TRUE(waitForNotices(2));
  EXPECT_EQ(notices().back().rfind("Restore Failed | " + reason, 0), 0u) << notices().back();

  const fs::path zip = scratch() / "out.zip";
  ASSERT_TRUE(restoreTo(request, Mode::zip, zip));
  EXPECT_EQ(title(), QStringLiteral("Restore Finished with Errors"));
  EXPECT_NE(errorsShown().find("• " + reason), std::string::npos) << errorsShown();
  EXPECT_FALSE(text(QStringLiteral("restore.complete.savedTo")).contains(QStringLiteral("out.zip")));
  EXPECT_FALSE(appState().hasActiveRestores());
  EXPECT_FALSE(fs::exists(zip));
}

TEST_F(RestoreHostileTest, AFolderWhereAFileBelongsFailsThatFileAloneAndAReadOnlyFileIsReplaced) {
  FileRestoreRequest request = backedUp({{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c/d.txt", "delta"}},
                                        localDestination("hostile"));
  const fs::path out = scratch() / "out";
  fs::create_directories(out / "src" / "b.txt" / "inside");  // a folder in b.txt's place
  std::ofstream(out / "src" / "a.txt") << "old";
  fs::permissions(out / "src" / "a.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(restoreTo(request, Mode::custom, out));
  EXPECT_EQ(title(), QStringLiteral("Restore Finished with Errors"));
  EXPECT_EQ(text(QStringLiteral("restore.complete.summary")).left(16), QStringLiteral("2 files restored"));
  EXPECT_NE(errorsShown().find("b.txt"), std::string::npos) << errorsShown();
  EXPECT_EQ(hostileFileText(out / "src" / "a.txt"), "alpha");
  EXPECT_EQ(hostileFileText(out / "src" / "c" / "d.txt"), "delta");
  EXPECT_TRUE(fs::is_directory(out / "src" / "b.txt" / "inside")) << "the folder in the way stays as it was";
  EXPECT_EQ(regularFilesUnder(out), (std::vector<std::string>{"src/a.txt", "src/c/d.txt"})) << "no temporary left";
  EXPECT_FALSE(appState().hasActiveRestores());
}

TEST_F(RestoreHostileTest, AZipThatCannotBeWrittenEndsFailedAndAMissingFolderIsCreated) {
  FileRestoreRequest request = backedUp({{"a.txt", "alpha"}}, localDestination("hostile"));
  std::ofstream(scratch() / "plain-file") << "not a folder";
  struct Case {
    const char* name;
    fs::path zip;
  };
  const std::vector<Case> refused = {
      {"its folder is a file", scratch() / "plain-file" / "out.zip"},
      {"its folder takes no files", fs::path("/proc") / "corvane-restore-test.zip"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(restoreTo(request, Mode::zip, c.zip));
    EXPECT_EQ(title(), QStringLiteral("Restore Finished with Errors"));
    EXPECT_FALSE(errorsShown().empty());
    EXPECT_FALSE(fs::exists(c.zip));
    EXPECT_FALSE(appState().hasActiveRestores());
  }
  const fs::path made = scratch() / "not" / "yet" / "there.zip";
  ASSERT_TRUE(restoreTo(request, Mode::zip, made));
  EXPECT_EQ(title(), QStringLiteral("Restore Complete!")) << errorsShown();
  const auto entries = corvane::testing_support::readZip(made);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(toString(entries.begin()->second), "alpha");
}

TEST_F(RestoreHostileTest, EditedPathsAndRootsNeverLeadOutOfTheChosenPlace) {
  FileRestoreRequest request = backedUp({{"a.txt", "alpha"}, {"b.txt", "beta"}}, localDestination("hostile"));
  ASSERT_EQ(request.files.size(), 2u);
  // A restore point whose file list was edited: b.txt's path climbs out,
  // then is absolute, with b.txt's own chunk behind it.
  const fs::path absolute = scratch() / "absolute-escape.txt";
  int round = 0;
  for (const std::string& hostile : {std::string("src/../../escape.txt"), std::string("src\\..\\..\\escape.txt"),
                                     absolute.string()}) {
    SCOPED_TRACE(hostile);
    FileRestoreRequest edited = request;
    FileTreeNode& b = edited.files[0].relativePath == "src/b.txt" ? edited.files[0] : edited.files[1];
    ASSERT_EQ(b.relativePath, "src/b.txt");
    b.relativePath = hostile;
    b.name = "escape.txt";
    const fs::path out = scratch() / "deep" / ("out" + std::to_string(++round));
    ASSERT_TRUE(restoreTo(edited, Mode::custom, out));
    EXPECT_EQ(title(), QStringLiteral("Restore Finished with Errors"));
    EXPECT_NE(errorsShown().find("refusing"), std::string::npos) << errorsShown();
    EXPECT_EQ(regularFilesUnder(out), (std::vector<std::string>{"src/a.txt"})) << errorsShown();

    const fs::path zip = scratch() / "deep" / ("out" + std::to_string(round) + ".zip");
    ASSERT_TRUE(restoreTo(edited, Mode::zip, zip));
    const auto entries = corvane::testing_support::readZip(zip);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->first, "src/a.txt");

    // Original location: beside the source folder, never above it; an
    // absolute path names no root of the set, and the mode is unavailable.
    delete panel_.data();
    open(edited, /*realRunner=*/true);
    if (in<QRadioButton>(QStringLiteral("restore.mode.original"))->isEnabled()) {
      ASSERT_TRUE(restoreTo(edited, Mode::original, source_));
      EXPECT_EQ(title(), QStringLiteral("Restore Finished with Errors"));
      EXPECT_NE(errorsShown().find("refusing"), std::string::npos) << errorsShown();
      EXPECT_EQ(hostileFileText(source_ / "a.txt"), "alpha");
    } else {
      EXPECT_EQ(hostile, absolute.string());
    }
    EXPECT_FALSE(fs::exists(scratch().parent_path() / "escape.txt"));
    EXPECT_FALSE(fs::exists(scratch() / "escape.txt"));
    EXPECT_FALSE(fs::exists(absolute));
    EXPECT_FALSE(appState().hasActiveRestores());
  }

  // A restore point whose include root was edited: a relative root would
  // land in the working folder, a root with ".." somewhere else than it
  // reads. Original location is unavailable, and nothing runs.
  for (const std::string& root : {std::string("src"), std::string("escape/src"),
                                  (scratch() / "deep" / ".." / ".." / "src").string()}) {
    SCOPED_TRACE(root);
    FileRestoreRequest edited = request;
    edited.restorePoint.includePaths = {root};
    delete panel_.data();
    presenter_.messages.clear();
    open(edited, /*realRunner=*/true);
    auto* original = in<QRadioButton>(QStringLiteral("restore.mode.original"));
    EXPECT_FALSE(original->isEnabled());
    EXPECT_FALSE(original->isChecked());
    EXPECT_EQ(text(QStringLiteral("restore.mode.original.subtitle")),
              QString::fromStdString("Original location unavailable: \"" + root +
                                     "\" is not a full path on this computer."));
    EXPECT_TRUE(in<QRadioButton>(QStringLiteral("restore.mode.custom"))->isChecked());
    press(QStringLiteral("restore.start"));
    EXPECT_EQ(lastMessage(), QStringLiteral("Please select a destination folder"));
    EXPECT_EQ(panel_->step(), 2);
    EXPECT_FALSE(appState().hasActiveRestores());
  }
}

}  // namespace
}  // namespace corvane::ui::testing
