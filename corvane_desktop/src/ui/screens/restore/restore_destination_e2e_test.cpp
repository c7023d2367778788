// End to end through the destination panel: files backed up by the real
// file runner to a local folder come back through the panel, with the real
// restore runner, byte for byte, into a folder and into a ZIP archive.
#include <sys/stat.h>

#include <random>

#include "services/restore/restore_test_fixture.h"
#include "ui/screens/restore/restore_panel_test_fixture.h"

namespace corvane::ui::testing {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so nothing is translated. A file that cannot be opened also gives an empty
// string, so for empty.txt it is the lstat in expectModes that shows the file is there.
std::string bytesOfFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST_F(RestorePanelTest, FilesBackedUpLocallyComeBackByteIdenticalToAFolderAndToAZip) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  // 3 MiB and 17 bytes make 3145745 bytes, so the file does not end on a whole mebibyte and its
  // last piece is a short one for any power-of-two block size above 16 bytes.
  std::string large(3 * 1024 * 1024 + 17, '\0');
  for (char& c : large) c = static_cast<char>(random());
  const std::map<std::string, std::string> content = {
      {"Übersicht.txt", "Grüße aus Köln"},
      {"empty.txt", ""},
      {"日本/メモ.md", "# メモ\n"},
      {"deep/er/large.bin", large},
  };
  const fs::path source = writeSource("src", content);
  // Each comes back no wider than 0644 and no wider than it was backed up.
  const std::map<std::string, mode_t> modes = {
      {"Übersicht.txt", 0644}, {"empty.txt", 0755}, {"日本/メモ.md", 0600}, {"deep/er/large.bin", 0640}};
  for (const auto& [relative, mode] : modes) ASSERT_EQ(::chmod((source / fs::u8path(relative)).c_str(), mode), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t umaskNow = ::umask(0);
  ::umask(umaskNow);
  // A failed ASSERT inside this lambda leaves the lambda only; the test itself goes on.
  auto expectModes = [&](const fs::path& root) {
    for (const auto& [relative, mode] : modes) {
      struct stat st {};
      ASSERT_EQ(::lstat((root / fs::u8path(relative)).c_str(), &st), 0) << relative;
      // The mask 07777 drops the file type bits. With a umask of 022, 0755 is expected back as
      // 0644 and 0640 as 0640; with 077, 0644 becomes 0600.
      EXPECT_EQ(st.st_mode & 07777, mode & 0644 & ~umaskNow) << relative;
    }
  };
  const BackupSet set = fileSet("set-e2e", "Round trip", source, {localDestination("e2e")});
  ASSERT_TRUE(backUp(set));

  // The restore point as the Select Files step hands it over.
  RealRestoreRunner::Options options;
  options.keys = keys_.get();
  RealRestoreRunner lister(appState().settings().storagePrefixId(), appState().backupSets(), options);
  ManifestListResult listed = lister.listManifestsWithDiagnostics(FileEntries::skip);
  ASSERT_EQ(listed.manifests.size(), 1u);
  ManifestInfo point = listed.manifests.front();
  // The listing above skipped the file entries, so they are read into point before buildTree()
  // makes the tree from them.
  lister.readFileList(point);
  const std::vector<FileTreeNode> files = RealRestoreRunner::buildTree(point).allFiles();
  ASSERT_EQ(files.size(), content.size());

  // Into a folder.
  const fs::path out = scratch() / "restored";
  open({point, files}, /*realRunner=*/true);
  choose(RestoreDestinationMode::custom);
  type(QStringLiteral("restore.customFolder"), QString::fromStdString(out.string()));
  press(QStringLiteral("restore.start"));
  // Step 4 is the one that shows the result. The 60 seconds are a limit, not a delay: the wait
  // ends as soon as the step is reached.
  ASSERT_TRUE(pumpUntil([&] { return panel_->step() == 4; }, std::chrono::seconds(60)));
  EXPECT_EQ(text(QStringLiteral("restore.complete.title")), QStringLiteral("Restore Complete!"))
      << text(QStringLiteral("restore.complete.errorText")).toStdString();
  // Restored paths begin with "src", the name of the source folder itself. Comparing inside
  // EXPECT_TRUE keeps a mismatch from printing megabytes of random bytes.
  for (const auto& [relative, bytes] : content)
    EXPECT_TRUE(bytesOfFile(out / "src" / fs::u8path(relative)) == bytes) << relative;
  expectModes(out / "src");

  // Into a ZIP archive.
  delete panel_.data();
  const fs::path zip = scratch() / "restored.zip";
  open({point, files}, /*realRunner=*/true);
  choose(RestoreDestinationMode::zip);
  type(QStringLiteral("restore.zipPath"), QString::fromStdString(zip.string()));
  press(QStringLiteral("restore.start"));
  ASSERT_TRUE(pumpUntil([&] { return panel_->step() == 4; }, std::chrono::seconds(60)));
  EXPECT_EQ(text(QStringLiteral("restore.complete.savedTo")), QStringLiteral("Saved to: ") + QString::fromStdString(zip.string()));
  const auto entries = corvane::testing_support::readZip(zip);
  for (const auto& [relative, bytes] : content) {
    auto it = entries.find("src/" + relative);
    ASSERT_NE(it, entries.end()) << relative;
    EXPECT_TRUE(toString(it->second) == bytes) << relative;
  }
  const auto zipModes = corvane::testing_support::zipEntryModes(zip);
  // The umask plays no part here: the modes are those recorded in the archive, so 0755 is expected
  // as 0644 under any umask.
  for (const auto& [relative, mode] : modes) EXPECT_EQ(zipModes.at("src/" + relative), mode & 0644) << relative;

  // Back to where they came from, with one file changed since the backup.
  std::ofstream(source / "Übersicht.txt", std::ios::binary | std::ios::trunc) << "changed here";
  delete panel_.data();
  presenter_.journal.clear();
  open({point, files}, /*realRunner=*/true);
  // No destination is chosen this time, because the form starts on the original location.
  press(QStringLiteral("restore.start"));
  ASSERT_TRUE(pumpUntil([&] { return presenter_.current() != nullptr; }));
  // All four files still exist at the source, so the question counts four, although only one was
  // changed.
  EXPECT_EQ(presenter_.journal.back().title, QStringLiteral("Overwrite %1 existing files?").arg(content.size()));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel")));
  pump();
  // Cancel must leave the changed file as it is; pressing Start again then has to ask the question
  // afresh.
  EXPECT_EQ(bytesOfFile(source / "Übersicht.txt"), "changed here");
  press(QStringLiteral("restore.start"));
  ASSERT_TRUE(pumpUntil([&] { return presenter_.current() != nullptr; }));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Overwrite")));
  ASSERT_TRUE(pumpUntil([&] { return panel_->step() == 4; }, std::chrono::seconds(60)));
  EXPECT_EQ(text(QStringLiteral("restore.complete.title")), QStringLiteral("Restore Complete!"))
      << text(QStringLiteral("restore.complete.errorText")).toStdString();
  for (const auto& [relative, bytes] : content) EXPECT_TRUE(bytesOfFile(source / fs::u8path(relative)) == bytes) << relative;
  // empty.txt was 0755 on disk until now, so this also checks that an overwritten file does not
  // keep its wider mode.
  expectModes(source);
}

}  // namespace
}  // namespace corvane::ui::testing
