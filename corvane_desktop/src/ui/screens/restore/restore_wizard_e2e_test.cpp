// End to end through the Restore page, from the Source step to the result:
// real backups (the file runner through the state, or under another
// machine's key folder), the real listing, Select Files with the root marked
// by a click on its check box, the Destination step and the real restore
// runner. Every restored file is compared with its source, name and bytes;
// ZIP archives are read back with libzip.
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOption>

#include <zip.h>

#include <cstring>

#include "services/backup/real_backup_runner.h"
#include "services/jobs/job_backends.h"
#include "services/restore/real_restore_runner.h"
#include "ui/screens/encryption/passphrase_dialog.h"
#include "ui/screens/restore/restore_test_fixture.h"

namespace corvane::ui::testing {
namespace wizard_cases {

namespace fs = std::filesystem;

// Used twice: to set up the other machine's keys and as the text typed into the dialog. The two
// must match for the import to succeed.
constexpr const char* kSourceMachinePassphrase = "the other machine's pass phrase";

// Whether two files hold the same bytes, read a piece at a time.
bool sameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  // A file that cannot be opened counts as different, so a missing restored file fails the
  // comparison.
  if (!x || !y) return false;
  std::vector<char> bx(1 << 20), by(1 << 20);
  while (true) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    // Lengths are compared first because only gcount bytes of each buffer belong to this round;
    // the rest is left from the round before.
    if (x.gcount() != y.gcount()) return false;
    if (std::memcmp(bx.data(), by.data(), static_cast<std::size_t>(x.gcount())) != 0) return false;
    // A short read puts the stream in a failed state, which marks the last piece. With 1 MiB and
    // 10 bytes, round one compares the full buffer and round two the 10 bytes, then this line
    // confirms that the second file has nothing left either.
    if (!x) return !y.read(by.data(), 1) && y.gcount() == 0;
  }
}

std::string bytesOfFile(const fs::path& p) {
  // Holds the whole file in memory, so it is used for small files. One that cannot be opened reads
  // as an empty string, the same as an empty file.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<fs::path> filesBelow(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), root));
  // Directory iteration has no fixed order; without sorting, equal trees could compare as
  // different.
  std::sort(out.begin(), out.end());
  return out;
}

// "" when `restored` holds exactly the files of `source`, each byte-identical.
std::string folderDiffers(const fs::path& source, const fs::path& restored) {
  // Checked first because the directory iterator throws on a missing folder, which would hide the
  // plain message.
  if (!fs::is_directory(restored)) return "no folder " + restored.string();
  const std::vector<fs::path> expected = filesBelow(source);
  const std::vector<fs::path> got = filesBelow(restored);
  // Compares the names, not just the number of files, so the message can show two equal counts
  // when a file came back under another name.
  if (got != expected)
    return "restored " + std::to_string(got.size()) + " files where the source has " + std::to_string(expected.size());
  for (const fs::path& relative : expected)
    if (!sameBytes(source / relative, restored / relative)) return "differs: " + relative.string();
  return "";
}

// "" when the archive holds exactly the files of `source` under `prefix`,
// each entry read back through libzip a piece at a time.
std::string zipDiffers(const fs::path& source, const std::string& prefix, const fs::path& zip) {
  int error = 0;
  // zip_discard closes the archive without writing anything back, which suits an archive opened
  // only to be read. The pointer skips its deleter when the open failed.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(zip.c_str(), ZIP_RDONLY, &error), &zip_discard);
  if (!archive) return "cannot open the archive: libzip error " + std::to_string(error);
  std::size_t files = 0;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive.get(), 0); ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
    // ZIP marks a folder entry by a trailing slash; those are left out because filesBelow lists no
    // folders.
    if (name && !std::string_view(name).ends_with('/')) ++files;
  }
  const std::vector<fs::path> expected = filesBelow(source);
  // Equal counts here, together with each expected name being found below, also rule out extra
  // files in the archive.
  if (files != expected.size())
    return "the archive has " + std::to_string(files) + " files where the source has " +
           std::to_string(expected.size());
  std::vector<char> fromZip(1 << 20), fromFile(1 << 20);
  for (const fs::path& relative : expected) {
    // ZIP entry names use forward slashes on every system, hence generic_string. With prefix
    // "src/", the file Docs/report.txt is looked up as "src/Docs/report.txt".
    const std::string name = prefix + relative.generic_string();
    // Declared after the archive and inside the loop, so each entry is closed before the next is
    // opened and before the archive goes.
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zip_fopen(archive.get(), name.c_str(), 0), &zip_fclose);
    if (!entry) return "not in the archive: " + name;
    std::ifstream in(source / relative, std::ios::binary);
    while (true) {
      const zip_int64_t got = zip_fread(entry.get(), fromZip.data(), fromZip.size());
      in.read(fromFile.data(), static_cast<std::streamsize>(fromFile.size()));
      // A negative count is a read error, for instance damaged data, and is reported like a wrong
      // length. It must be caught before the cast to an unsigned size below.
      if (got < 0 || got != in.gcount()) return "differs in length: " + name;
      if (std::memcmp(fromZip.data(), fromFile.data(), static_cast<std::size_t>(got)) != 0) return "differs: " + name;
      // Both sides gave nothing, so both ended together. An empty file gets here in its first
      // round.
      if (got == 0) break;
    }
  }
  return "";
}

// 2,000 files: 1,998 small ones (one in 50 empty) spread over nested
// folders with non-ASCII names, "Ünïcødé ファイル.txt" at the top and one
// file of 64 MiB.
void writeLargeTree(const fs::path& root) {
  const std::vector<std::string> folders = {"",          "Docs",       "Docs/2026",   "Docs/2026/Q1 Ünïcødé",
                                            "写真",      "写真/旅行",  "deep/a/b/c/d", "Ωmega & Co"};
  // The empty name stands for the root itself. Parents are created along with each folder, so
  // "deep/a/b/c/d" needs only one entry.
  for (const auto& f : folders) fs::create_directories(root / fs::u8path(f));
  for (int i = 0; i < 1998; ++i) {
    // Files go round the eight folders in turn and the number keeps each name unique. File 14
    // lands in "deep/a/b/c/d" (14 % 8 = 6) and, as a multiple of 7, takes the non-ASCII name.
    const std::string& folder = folders[static_cast<std::size_t>(i) % folders.size()];
    const std::string name = (i % 7 == 0 ? "Ünïcødé ファイル " : "file ") + std::to_string(i) + ".txt";
    std::ofstream out(root / fs::u8path(folder) / fs::u8path(name), std::ios::binary);
    // Opening the stream has already created the file, so multiples of 50 stay as empty files: 0,
    // 50 and so on to 1950, 40 in all. The padding of up to 299 characters varies the sizes.
    if (i % 50 != 0) out << "file " << i << " " << std::string(static_cast<std::size_t>(i % 300), 'x') << "\n";
  }
  std::ofstream(root / fs::u8path("Ünïcødé ファイル.txt"), std::ios::binary) << "Grüße, こんにちは\n";
  fs::create_directories(root / "media");
  std::ofstream large(root / "media" / "large.bin", std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  // A fixed start value gives the same bytes on each run. The state carries over from one block to
  // the next, so the blocks differ and a piece restored in the wrong place would show as a
  // difference.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int mib = 0; mib < 64; ++mib) {
    for (auto& word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    // 131,072 words of 8 bytes make 1 MiB, written 64 times. This file brings the total to 1,998 +
    // 1 + 1 = 2,000.
    large.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

// Drives the page the way a user does, through its step numbers: 0 Source, 1 Select Files, 2
// Destination, 3 restoring, 4 complete. The helpers follow that order: selectEverything, start,
// waitComplete, then done, which returns to step 0 so that another round can begin. A fatal
// assertion inside a helper ends only that helper, not the test that called it.
class RestoreWizardTest : public RestorePageTest {
 protected:
  template <class W = QWidget>
  W* inPanel(const QString& name) const {
    // The panel is asked for on each call, not kept, so a lookup works on whatever the page holds
    // at that moment. Null means there is no panel or no child of that type and name.
    QWidget* panel = page_->destinationPanel();
    return panel ? panel->findChild<W*>(name) : nullptr;
  }
  void pressInPanel(const char* name) {
    auto* w = inPanel<QAbstractButton>(QString::fromLatin1(name));
    ASSERT_NE(w, nullptr) << name;
    press(w);
  }

  // From the Source step: opens the card, marks the root by a click on its
  // check box and continues to the Destination step.
  void selectEverything(const std::string& setId, std::size_t destination, std::size_t expectedFiles) {
    ASSERT_EQ(page_->step(), 0);
    RestorePointCard* c = card(setId, destination);
    ASSERT_NE(c, nullptr) << "no card for destination " << destination;
    press(c->action());
    // The restore point must have been opened before the step is checked and the tree is used.
    waitOpened();
    ASSERT_EQ(page_->step(), 1);
    SelectFilesStep* step = page_->selectStep();
    QTreeView* tree = step->treeView();
    const QModelIndex root = step->treeModel()->indexOf(step->root());
    // visualRect gives an empty rectangle for a row that is not visible, so the root is brought
    // into view first.
    tree->scrollTo(root);
    QStyleOptionViewItem option;
    option.initFrom(tree);
    option.rect = tree->visualRect(root);
    // The style places the check box according to what else the row shows. Leaving out the text or
    // the icon here could put the click beside the box.
    option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay |
                      QStyleOptionViewItem::HasDecoration;
    const QRect box = tree->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, tree);
    // Sent to the viewport because visualRect uses its coordinates; a click on the tree itself
    // would be offset by any header or frame.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, box.center());
    pump();
    // The label proves that marking the root took in all files below it, and that the click hit
    // the box at all.
    ASSERT_EQ(labelText(QStringLiteral("restore.select.count")),
              (expectedFiles == 1 ? QStringLiteral("1 file selected") : QStringLiteral("%1 files selected").arg(expectedFiles)));
    press(inPage(QStringLiteral("restore.select.continue")));
    ASSERT_EQ(page_->step(), 2);
  }
  // On the Destination step: the mode, its path, Start Restore.
  void start(const char* mode, const char* field = nullptr, const fs::path& where = {}) {
    // The mode is chosen before its path is typed. A mode without a path leaves `field` null and
    // only the mode and Start Restore are pressed.
    pressInPanel(mode);
    if (field) {
      auto* f = inPanel<QLineEdit>(QString::fromLatin1(field));
      ASSERT_NE(f, nullptr) << field;
      f->setText(QString::fromStdString(where.string()));
    }
    pressInPanel("restore.start");
  }
  // Waits for the completion view, moving the loop's clock so paced
  // progress is delivered; `whileRestoring` sees each step of the wait.
  void waitComplete(const std::function<void()>& whileRestoring = {}) {
    ASSERT_TRUE(pumpUntil(
        [&] {
          // Each poll first moves the clock, then lets the callback look at the restoring view,
          // and only then tests for the end. The callback can therefore run many times and must
          // cope with that.
          advance(std::chrono::milliseconds(100));
          if (whileRestoring && page_->step() == 3) whileRestoring();
          return page_->step() == 4;
        },
        std::chrono::seconds(120)));
    // Reaching the last step is not enough; the title must report success. If it does not, the
    // view's error text is printed with the failure.
    EXPECT_EQ(inPanel<QLabel>(QStringLiteral("restore.complete.title"))->text(), QStringLiteral("Restore Complete!"))
        << inPanel<QLabel>(QStringLiteral("restore.complete.errorText"))->text().toStdString();
  }
  void done() {
    pressInPanel("restore.done");
    ASSERT_EQ(page_->step(), 0);
  }
  bool overwritePrompt() const {
    // The presenter may have no dialog open, so that is tested before the name is read.
    return presenter_.current() && presenter_.current()->objectName() == QStringLiteral("restore.overwrite");
  }
  std::vector<std::string> noticeTitles() const {
    std::vector<std::string> out;
    for (const auto& n : notificationsShown()) out.push_back(n.title);
    return out;
  }
};

// Two sources and two forms of output make four restores of one backup, each checked against the
// untouched source tree.
TEST_F(RestoreWizardTest, TwoThousandFilesComeBackByteIdenticalFromAFolderAndFromTheCloudIntoAFolderAndAZip) {
  const fs::path source = scratch() / "src";
  writeLargeTree(source);
  const std::size_t fileCount = filesBelow(source).size();
  ASSERT_EQ(fileCount, 2000u);
  startApp();
  const DestinationConfig local = localDestination("folder");
  // The order sets the destination indexes used below: 0 is the folder, 1 the cloud.
  const BackupSet set = fileSet("set-wizard", "Wizard", source, {local, DestinationConfig(BackupDestination::cloud)});
  ASSERT_TRUE(backUp(set));
  openPage();
  ASSERT_EQ(cards().size(), 2u);

  struct Source {
    const char* name;
    std::size_t destination;
    const char* destinationName;
  };
  // Lives outside the loop so that the picture is taken once and its absence can be reported at
  // the end.
  bool shotRestoring = false;
  // The folder has to come first: the cloud's round begins by deleting the folder's copy.
  for (const Source& s : {Source{"folder", 0, "Local PC"}, Source{"cloud", 1, "Corvane Cloud"}}) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(inCard<QLabel>(card(set.id(), s.destination), "restore.card.destination")->text().contains(
        QString::fromLatin1(s.destinationName)));
    // The cloud's card must read from the cloud alone: the folder's copy is gone.
    if (s.destination == 1) fs::remove_all(*local.localPath());

    const fs::path folder = scratch() / (std::string("restored-") + s.name);
    selectEverything(set.id(), s.destination, fileCount);
    start("restore.mode.custom", "restore.customFolder", folder);
    waitComplete([&] {
      // The cloud's restoring view with its first figures, in the page's frame.
      QWidget* percent = inPanel(QStringLiteral("restore.percent"));
      // Leaves early once the picture is taken, during the folder's round (destination 0), and
      // while no percentage is visible yet.
      if (shotRestoring || !s.destination || !percent || !percent->isVisibleTo(page_)) return;
      shotRestoring = true;
      shot(QStringLiteral("wizard_restoring"));
    });
    if (s.destination == 1) shot(QStringLiteral("wizard_complete"));
    // The restore recreates the source folder by its own name, so the files lie in "src" below the
    // chosen folder; the archive's entries carry the same name as a prefix.
    EXPECT_EQ(folderDiffers(source, folder / "src"), "");
    done();

    const fs::path zip = scratch() / (std::string("restored-") + s.name + ".zip");
    // The page is back at the Source step after done(), so the card is opened and the root marked
    // again for the ZIP.
    selectEverything(set.id(), s.destination, fileCount);
    start("restore.mode.zip", "restore.zipPath", zip);
    waitComplete();
    EXPECT_EQ(inPanel<QLabel>(QStringLiteral("restore.complete.savedTo"))->text(),
              QStringLiteral("Saved to: ") + QString::fromStdString(zip.string()));
    EXPECT_EQ(zipDiffers(source, "src/", zip), "");
    done();
  }
  EXPECT_TRUE(shotRestoring) << "the restoring view never showed";
  // One notification for each of the four restores; the wait allows for one that arrives after the
  // completion view.
  EXPECT_TRUE(pumpUntil([&] {
    const auto titles = noticeTitles();
    return std::count(titles.begin(), titles.end(), "Restore Completed") == 4;
  }));
}

TEST_F(RestoreWizardTest, BackThenContinueKeepsTheDestinationChoices) {
  const fs::path source = writeSource("keep", {{"a.txt", "alpha"}, {"b/c.txt", "gamma"}});
  startApp();
  const BackupSet set = fileSet("set-keep", "Keep", source, {localDestination("keep-folder")});
  ASSERT_TRUE(backUp(set));
  openPage();
  selectEverything(set.id(), 0, 2);
  const QString folder = QString::fromStdString((scratch() / "restored-keep").string());
  const QString zip = QString::fromStdString((scratch() / "keep.zip").string());
  const QString temp = QString::fromStdString((scratch() / "staging").string());
  // Both modes get a path although only the last one chosen is used. This shows that the fields of
  // a mode not selected are kept too.
  pressInPanel("restore.mode.custom");
  inPanel<QLineEdit>(QStringLiteral("restore.customFolder"))->setText(folder);
  pressInPanel("restore.mode.zip");
  inPanel<QLineEdit>(QStringLiteral("restore.zipPath"))->setText(zip);
  pressInPanel("restore.useTemp");
  inPanel<QLineEdit>(QStringLiteral("restore.tempFolder"))->setText(temp);
  pump();

  pressInPanel("restore.back");
  ASSERT_EQ(page_->step(), 1);
  // The card is not opened again, so this also relies on the file selection surviving the way
  // back.
  press(inPage(QStringLiteral("restore.select.continue")));
  ASSERT_EQ(page_->step(), 2);
  EXPECT_TRUE(inPanel<QRadioButton>(QStringLiteral("restore.mode.zip"))->isChecked());
  EXPECT_EQ(inPanel<QLineEdit>(QStringLiteral("restore.zipPath"))->text(), zip);
  // The field must be shown as well as filled, as it belongs to the mode that is selected.
  EXPECT_TRUE(inPanel(QStringLiteral("restore.zipPath"))->isVisibleTo(page_));
  EXPECT_EQ(inPanel<QLineEdit>(QStringLiteral("restore.customFolder"))->text(), folder);
  EXPECT_TRUE(inPanel<QCheckBox>(QStringLiteral("restore.useTemp"))->isChecked());
  EXPECT_EQ(inPanel<QLineEdit>(QStringLiteral("restore.tempFolder"))->text(), temp);
  shot(QStringLiteral("wizard_destination_kept"));
  // The kept choice restores as it was made.
  pressInPanel("restore.start");
  waitComplete();
  // writeSource named the folder "keep", so that is the prefix inside the archive.
  EXPECT_EQ(zipDiffers(source, "keep/", fs::path(zip.toStdString())), "");
}

TEST_F(RestoreWizardTest, ABackupOfAnotherMachinesKeySetupAsksForItsPassphraseAndThenRestoresByteIdentical) {
  const fs::path source = writeSource(
      "src", {{"Ünïcødé ファイル.txt", "Grüße"}, {"empty.txt", ""}, {"Docs/report.txt", "quarterly\n"}});
  startApp();
  const DestinationConfig destination = localDestination("folder");
  const BackupSet set = fileSet("set-foreign", "Other machine", source, {destination});
  // The set is stored without being backed up here; the runner below reads it back from the
  // database.
  appState().addBackupSet(set);
  pump();

  // The other machine: a key setup in a folder of its own, and its run.
  EncryptionKeyService::Options options;
  // Cheap key-derivation settings keep the test quick; the salt is still the one handed in by the
  // service.
  options.setupParams = [](Bytes salt) { return testing_support::fastKdfParams(std::move(salt)); };
  EncryptionKeyService other(db_, audit_, protector_, options);
  // A storage root of its own keeps this key setup apart from the one belonging to the app under
  // test.
  other.setStorageRoot(scratch() / "machine-b");
  other.setPassphrase(kSourceMachinePassphrase);
  RealBackupRunnerOptions runnerOptions;
  // The runner gets a plain pointer, so `other` must outlive it. It is also needed later to read
  // the manifest and to compare fingerprints.
  runnerOptions.keys = &other;
  // Uses this app's storage prefix and the same destination, so that the page's listing finds the
  // run among the set's backups.
  RealBackupRunner runner(*db_.getBackupSet(set.id()), appState().settings().storagePrefixId(),
                          buildDestinationBackend(destination), runnerOptions);
  const RunnerResult ran = runner.run(nullptr, 2);
  ASSERT_TRUE(ran.success) << ran.errorMessage.value_or("");
  // Confirms the starting point: the other machine's run has left this one without keys, so the
  // setup found at the end must come from the import.
  ASSERT_FALSE(keys_->isConfigured());

  // Its manifest, body-encrypted, cannot be read here at all: the listing
  // counts it among the locked ones.
  const fs::path manifestFile = fs::path(*destination.localPath()) / ran.manifestKey;
  const Json stored = Json::parse(bytesOfFile(manifestFile));
  ASSERT_TRUE(stored.contains("encrypted_body"));
  openPage();
  EXPECT_TRUE(cards().empty());
  EXPECT_EQ(page_->lockedCount(), 1);

  // The same run with its body readable and the version-2 key fields beside
  // it (the packs stay under the other machine's key).
  Json readable = Json::object();
  for (const char* field : {"encryption_version", "kdf_params", "master_key_envelope"}) readable[field] = stored[field];
  const Json body = resolveManifestBody(stored, other.encryptor().get());
  // Fields already copied from the stored manifest win over those of the same name in the body.
  // The encrypted body itself is not carried over.
  for (const auto& [key, value] : body.items())
    if (!readable.contains(key)) readable[key] = value;
  ASSERT_EQ(readable["encryption_version"], 2);
  // Written over the same manifest, so the listing still meets a single backup. The temporary
  // stream closes at the end of the statement, before the refresh reads the file.
  std::ofstream(manifestFile, std::ios::binary | std::ios::trunc) << readable.dump();
  press(inPage(QStringLiteral("restore.refresh")));
  waitListed();
  ASSERT_EQ(cards().size(), 1u);

  presenter_.setShotPrefix(QStringLiteral("restore_wizard"));
  const fs::path folder = scratch() / "restored";
  selectEverything(set.id(), 0, 3);
  start("restore.mode.custom", "restore.customFolder", folder);
  // Start Restore leads to the passphrase dialog instead of straight to the restore, because this
  // machine has no key for the packs.
  ASSERT_TRUE(pumpUntil([&] { return qobject_cast<PassphraseDialog*>(presenter_.current()) != nullptr; }));
  EXPECT_EQ(presenter_.journal.back().title, QStringLiteral("Import Encryption from Source Machine"));
  auto* dialog = qobject_cast<PassphraseDialog*>(presenter_.current());
  dialog->field()->setText(QString::fromUtf8(kSourceMachinePassphrase));
  QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("passphrase.submit")), Qt::LeftButton);
  // Start Restore is not pressed again: submitting the passphrase has to carry on the restore that
  // was waiting.
  waitComplete();
  EXPECT_EQ(folderDiffers(source, folder / "src"), "");
  // This machine now holds the other machine's setup.
  EXPECT_TRUE(keys_->isConfigured());
  // Equal fingerprints show that the other machine's key was taken over and not replaced by a new
  // one.
  EXPECT_EQ(keys_->activeDekFingerprint(), other.activeDekFingerprint());
}

TEST_F(RestoreWizardTest, OriginalLocationAsksBeforeOverwritingAChangedFileAndRestoresItOnlyWhenConfirmed) {
  const std::map<std::string, std::string> content = {
      {"Ünïcødé ファイル.txt", "Grüße aus Köln"}, {"empty.txt", ""}, {"Docs/2026/plan.md", "# Plan\n"}};
  const fs::path source = writeSource("src", content);
  startApp();
  const BackupSet set = fileSet("set-original", "Original", source, {localDestination("folder")});
  ASSERT_TRUE(backUp(set));
  const fs::path changed = source / fs::u8path("Ünïcødé ファイル.txt");
  // Only this file differs from the backup; the other two still match it.
  std::ofstream(changed, std::ios::binary | std::ios::trunc) << "changed here";
  openPage();
  presenter_.setShotPrefix(QStringLiteral("restore_wizard"));

  selectEverything(set.id(), 0, content.size());
  // Original location is the mode selected from the start, so the test presses Start Restore
  // without choosing one.
  EXPECT_TRUE(inPanel<QAbstractButton>(QStringLiteral("restore.mode.original"))->isChecked());
  pressInPanel("restore.start");
  ASSERT_TRUE(pumpUntil([&] { return overwritePrompt(); }));
  // The prompt counts the files that exist at the target, three here, not just the one that was
  // changed.
  EXPECT_EQ(presenter_.journal.back().title, QStringLiteral("Overwrite %1 existing files?").arg(content.size()));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel")));
  pump();
  // Cancel leaves the page on the Destination step with the changed file as it was, so nothing is
  // written before the answer.
  EXPECT_EQ(page_->step(), 2);
  EXPECT_EQ(bytesOfFile(changed), "changed here");

  // An earlier Cancel is not remembered: the second start has to ask again.
  pressInPanel("restore.start");
  ASSERT_TRUE(pumpUntil([&] { return overwritePrompt(); }));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Overwrite")));
  waitComplete();
  for (const auto& [relative, bytes] : content)
    EXPECT_TRUE(bytesOfFile(source / fs::u8path(relative)) == bytes) << relative;
  // The count shows that the files were replaced in place, with no renamed copies beside them and
  // none missing.
  EXPECT_EQ(filesBelow(source).size(), content.size());
}

}  // namespace wizard_cases
}  // namespace corvane::ui::testing
