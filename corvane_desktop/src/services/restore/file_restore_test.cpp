/*
 * Runs backups through a restore into a plain folder and into a zip archive, and checks the bytes,
 * paths, modes and error texts that come out. A typical test writes a backup with the fixture's
 * writeBackup, picks the restore point with newestRestorePoint, flattens its tree into a selection
 * and hands point, selection and destination index to a runner. Damage, planted links or a locked
 * key go in between those steps, because the restore has to meet them and the backup must not. The
 * tests share the fixture's scratch folder, two destinations and key store, so loops that write
 * more than one backup clear the destination first and give each pass its own output folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/atomic_file.h"
#include "services/restore/restore_test_fixture.h"

namespace corvane {
namespace {

using testing_support::patternBytes;
using testing_support::readZip;
using testing_support::RestoreTest;
using testing_support::SourceFile;

// Used as the run id of the backups here; it becomes the file name of both the manifest and the
// pack. The cut-pack test spells the same digits out in its expected message, so the two must
// change together.
constexpr std::int64_t kRun = 1767300000000;

// Gives 2007 files: seven chosen for size or name, plus 2000 small ones. Two sizes sit at 5 MiB
// and one byte above it, and two paths hold the same bytes ("spaces"), so content stored once
// still has to come back under both names.
std::vector<SourceFile> roundTripFiles() {
  std::vector<SourceFile> files = {
      {"Docs/empty.txt", {}},
      {"Docs/five-mib.bin", patternBytes(5 * 1024 * 1024, 1)},
      {"Docs/five-mib-plus-one.bin", patternBytes(5 * 1024 * 1024 + 1, 2)},
      {"Docs/with spaces/a file name.txt", toBytes("spaces")},
      {"Docs/Ünïcödé ✓/日本語.txt", toBytes("non-ascii")},
      {"Docs\\windows\\sub\\written on windows.txt", toBytes("backslashes")},
      {"Docs/same content.txt", toBytes("spaces")},
  };
  // Spreads the files over 20 folders of 100 each: i = 37 becomes Docs/many/d17/f37.txt. The
  // number in the body makes the contents differ, so a mix-up between files shows in the
  // comparison.
  for (int i = 0; i < 2000; ++i) {
    files.push_back({"Docs/many/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt",
                     toBytes("small file " + std::to_string(i))});
  }
  return files;
}

// Where a stored relative path lands below the target (either separator).
std::filesystem::path landing(const std::filesystem::path& root, const std::string& relativePath) {
  // Turns every backslash into a slash before joining, so "Docs\windows\sub\x" is looked for at
  // root/Docs/windows/sub/x and not as one file with backslashes in its name.
  std::string p = relativePath;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return root / p;
}

class FileRestoreTest : public RestoreTest {};

// Takes one file set through both outputs, first from a plain backup and then from an encrypted
// one. The restored content is compared with the source list in memory, so a loss during backup is
// caught as well as one during restore.
TEST_F(FileRestoreTest, RoundTripsByteIdenticalToAFolderAndAZipPlainAndEncrypted) {
  const auto files = roundTripFiles();
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    // Both passes write under the same run id, so the plain backup has to go before the encrypted
    // one is written.
    std::filesystem::remove_all(dest1_);
    if (encrypted) keys_->setPassphrase("correct horse");
    writeBackup(dest1_, kRun, files, encrypted);
    auto [point, from] = newestRestorePoint();
    ASSERT_EQ(point.files.size(), files.size());
    auto selection = RealRestoreRunner::buildTree(point).allFiles();

    const auto folder = scratch_.root() / (encrypted ? "out-enc" : "out-plain");
    std::vector<RestoreProgress> reports;
    FileRestoreResult r = runner().restore(folder.string(), point, [&](const RestoreProgress& p) { reports.push_back(p); },
                                           selection, std::nullopt, from);
    EXPECT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors.front());
    EXPECT_EQ(r.filesRestored, static_cast<std::int64_t>(files.size()));
    for (const auto& f : files) {
      auto restored = readFileIfExists(landing(folder, f.relativePath));
      // Stops the test before an absent file's empty optional is dereferenced on the next line.
      ASSERT_TRUE(restored.has_value()) << f.relativePath;
      EXPECT_TRUE(*restored == f.content) << f.relativePath;
    }
    ASSERT_FALSE(reports.empty());
    // The last progress report has to show completion: all files counted and the bytes done equal
    // to the announced total.
    EXPECT_EQ(reports.back().filesDone, static_cast<std::int64_t>(files.size()));
    EXPECT_EQ(reports.back().bytesDone, reports.back().totalBytes);

    const auto zipPath = scratch_.root() / "zips" / (encrypted ? "enc.zip" : "plain.zip");
    FileRestoreResult z = runner().restoreToZip(std::nullopt, point, nullptr, selection, zipPath.string(), from);
    EXPECT_TRUE(z.success) << (z.errors.empty() ? "" : z.errors.front());
    auto entries = readZip(zipPath);
    // Together with the lookup of each name below, equal counts prove that the archive holds no
    // extra entries.
    EXPECT_EQ(entries.size(), files.size());
    for (const auto& f : files) {
      std::string name = f.relativePath;
      for (char& c : name) {
        if (c == '\\') c = '/';
      }
      // Has to come before entries[name], which would insert an empty value for a missing name;
      // Docs/empty.txt would then seem to match although the archive lacks it.
      ASSERT_TRUE(entries.count(name)) << name;
      EXPECT_TRUE(entries[name] == f.content) << name;
    }
    // Staging files are gone once the archive is written.
    for (const auto& e : std::filesystem::directory_iterator(zipPath.parent_path())) {
      EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
    }
  }
}

// Each file comes back with the rights its manifest entry recorded, never
// wider than 0644, into a folder (small files, one streamed a piece at a
// time, one replacing a file already there) and into a zip alike; an entry
// without a mode gets 0644.
TEST_F(FileRestoreTest, RestoredFilesTakeTheirRecordedModeNeverWiderThan0644) {
  // The expected rights are the recorded mode masked with 0644: 0640 and 0444 stay as they are,
  // 0755 and 04755 both become 0644, and 0000 stays 0000. The entry with no mode at all stands for
  // a manifest that recorded none, which differs from a recorded 0000.
  const std::vector<SourceFile> files = {
      {"Docs/private.key", toBytes("key"), 0600},
      {"Docs/group.txt", toBytes("group"), 0640},
      {"Docs/tool.sh", toBytes("tool"), 0755},
      {"Docs/setuid.bin", toBytes("setuid"), 04755},
      {"Docs/readonly.txt", toBytes("readonly"), 0444},
      {"Docs/none.txt", toBytes("none"), 0000},
      {"Docs/older-entry.txt", toBytes("older")},
      {"Docs/large-private.bin", patternBytes(3 * 1024 * 1024 / 2, 7), 0600},
      {"Docs/replaced-private.txt", toBytes("replaced"), 0600},
  };
  writeBackup(dest1_, kRun, files, false);
  auto [point, from] = newestRestorePoint();
  const auto selection = RealRestoreRunner::buildTree(point).allFiles();
  // umask can be read only by setting it, so it is set to 0 and put back at once. It belongs to
  // the whole process, and a file made between the two calls would get wider rights.
  const mode_t umaskNow = ::umask(0);
  ::umask(umaskNow);
  // Files in a folder are also subject to the umask: with 022 a 0644 file keeps its mode, with 077
  // it becomes 0600.
  const auto expected = [&](const SourceFile& f) { return f.mode.value_or(0644) & 0644 & ~umaskNow; };

  const auto folder = scratch_.root() / "out";
  std::filesystem::create_directories(folder / "Docs");
  // Puts a 0644 file where a 0600 entry will land. The result must have the manifest's mode;
  // keeping the old file's rights would expose the private content.
  writeFileAtomic(folder / "Docs" / "replaced-private.txt", toBytes("was here"), 0644);
  FileRestoreResult r = runner().restore(folder.string(), point, nullptr, selection, std::nullopt, from);
  ASSERT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors.front());
  for (const SourceFile& f : files) {
    const auto path = landing(folder, f.relativePath);
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link left in place of the file would not pass
    // with its target's mode.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << f.relativePath;
    // The 07777 mask keeps the setuid, setgid and sticky bits in view, so a setuid bit surviving
    // from 04755 would fail here.
    EXPECT_EQ(st.st_mode & 07777, expected(f)) << f.relativePath;
    EXPECT_TRUE(readFileIfExists(path) == f.content) << f.relativePath;
  }

  const auto zipPath = scratch_.root() / "out.zip";
  FileRestoreResult z = runner().restoreToZip(std::nullopt, point, nullptr, selection, zipPath.string(), from);
  ASSERT_TRUE(z.success) << (z.errors.empty() ? "" : z.errors.front());
  const std::map<std::string, std::uint32_t> modes = testing_support::zipEntryModes(zipPath);
  for (const SourceFile& f : files) {
    ASSERT_TRUE(modes.count(f.relativePath)) << f.relativePath;
    // The umask plays no part here: the archive stores the mode as a value, so 0644 is expected
    // whatever the process's umask is.
    EXPECT_EQ(modes.at(f.relativePath), f.mode.value_or(0644) & 0644) << f.relativePath;
  }
}

// Only the second destination has a backup, so the listing must report index 1. The restore then
// has to work both with that index passed and with none passed.
TEST_F(FileRestoreTest, RestoresFromTheDestinationTheRestorePointWasListedFrom) {
  writeBackup(dest2_, kRun, {{"Docs/a.txt", toBytes("from the second destination")}}, false);
  ManifestListResult listed = runner({dest1_, dest2_}).listManifestsWithDiagnostics();
  ASSERT_EQ(listed.manifests.size(), 1u);
  EXPECT_EQ(listed.destinationIndexes[0], 1u);
  const ManifestInfo& point = listed.manifests[0];
  auto selection = RealRestoreRunner::buildTree(point).allFiles();
  for (std::optional<std::size_t> from : {std::optional<std::size_t>(1), std::optional<std::size_t>()}) {
    // The 9 serves only to name the folder for the pass without an index: the outputs are out1 and
    // out9, so the second pass cannot succeed on files left by the first.
    const auto out = scratch_.root() / ("out" + std::to_string(from.value_or(9)));
    FileRestoreResult r = runner({dest1_, dest2_}).restore(out.string(), point, nullptr, selection, std::nullopt, from);
    EXPECT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors.front());
    EXPECT_EQ(toString(*readFileIfExists(out / "Docs/a.txt")), "from the second destination");
  }
}

TEST_F(FileRestoreTest, TheRestorePointCarriesItsDestinationBackToTheRestore) {
  writeBackup(dest2_, kRun, {{"Docs/a.txt", toBytes("from the second destination")}}, false);
  // The first destination holds the same manifest but none of its packs, so
  // only the destination the restore point was listed from can restore it.
  const std::string manifestKey = "users/u1/sets/s1/manifests/" + std::to_string(kRun) + ".json";
  std::filesystem::create_directories((dest1_ / manifestKey).parent_path());
  writeFileAtomic(dest1_ / manifestKey, *readFileIfExists(dest2_ / manifestKey));
  ManifestListResult listed = runner({dest1_, dest2_}).listManifestsWithDiagnostics();
  // The same run listed from two destinations stays two entries; merging them would hide which
  // copy can be restored.
  ASSERT_EQ(listed.manifests.size(), 2u);
  for (const ManifestInfo& point : listed.manifests) {
    ASSERT_TRUE(point.destinationIndex.has_value());
    SCOPED_TRACE("listed from destination " + std::to_string(*point.destinationIndex));
    auto selection = RealRestoreRunner::buildTree(point).allFiles();
    const auto out = scratch_.root() / ("carried" + std::to_string(*point.destinationIndex));
    // No destination argument is passed here or for the zip, so the index carried inside the
    // restore point is what decides where the chunks are read.
    FileRestoreResult r = runner({dest1_, dest2_}).restore(out.string(), point, nullptr, selection);
    FileRestoreResult z =
        runner({dest1_, dest2_}).restoreToZip(std::nullopt, point, nullptr, selection, out.string() + ".zip");
    if (*point.destinationIndex == 1) {
      EXPECT_TRUE(r.success) << (r.errors.empty() ? "" : r.errors.front());
      EXPECT_EQ(toString(*readFileIfExists(out / "Docs/a.txt")), "from the second destination");
      EXPECT_TRUE(z.success) << (z.errors.empty() ? "" : z.errors.front());
      EXPECT_EQ(readZip(out.string() + ".zip").size(), 1u);
    } else {
      // Read from where it was listed: the first destination lacks the chunk.
      EXPECT_EQ(r.errors, (std::vector<std::string>{"Failed to download chunk for: Docs/a.txt (hash=" +
                                                     hashChunk(toBytes("from the second destination")) +
                                                     ") — no readable index of this set lists it"}));
      // The zip path must report the same failure in the same words as the folder path.
      EXPECT_EQ(z.errors, r.errors);
    }
  }
}

// Names in a folder (recursively), relative to it: what a restore left there.
std::vector<std::string> namesBelow(const std::filesystem::path& root) {
  // Folders are listed along with files, so one good file gives {"Docs", "Docs/good.txt"}. The
  // root must exist, because the iterator throws otherwise.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    names.push_back(e.path().lexically_relative(root).generic_string());
  }
  // Directory iteration has no defined order; sorting lets callers compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Four passes: small and large bad file, each plain and encrypted. In each, good.txt must be
// restored, bad.txt must give exactly one error, and the damage must be recorded next to the pack.
TEST_F(FileRestoreTest, AFlippedByteInAPackFailsThatFileAlone) {
  // A small body is read and checked whole; a large one is streamed to a
  // temporary file and checked at its end, which must leave nothing behind.
  for (std::size_t badSize : {std::size_t{0}, std::size_t{3 * 1024 * 1024}}) {
    for (bool encrypted : {false, true}) {
      SCOPED_TRACE(std::string(encrypted ? "encrypted" : "plain") + (badSize ? " large" : " small"));
      std::filesystem::remove_all(dest1_);
      // The key store outlives a pass, so the passphrase is set in the first encrypted pass and
      // the second one reuses the unlocked key.
      if (encrypted && !keys_->isUnlocked()) keys_->setPassphrase("pw");
      const Bytes bad = badSize ? patternBytes(badSize, 7) : toBytes("bad content");
      writeBackup(dest1_, kRun, {{"Docs/good.txt", toBytes("good content")}, {"Docs/bad.txt", bad}}, encrypted);
      // bad.txt's body is the second in the pack; flip a byte inside it.
      const auto packPath = dest1_ / "users/u1/sets/s1/packs" / (std::to_string(kRun) + ".pack");
      Bytes pack = *readFileIfExists(packPath);
      // Flipping one bit keeps the pack's length and offsets intact, so the fault can be found
      // only by checking the content, not by a short read.
      pack[pack.size() - 3] ^= 0x01;
      writeFileAtomic(packPath, pack);
      auto [point, from] = newestRestorePoint();
      auto selection = RealRestoreRunner::buildTree(point).allFiles();
      const auto out = scratch_.root() / ((encrypted ? "flip-enc-" : "flip-plain-") + std::to_string(badSize));
      FileRestoreResult r = runner().restore(out.string(), point, nullptr, selection, std::nullopt, from);
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.filesRestored, 1);
      ASSERT_EQ(r.errors.size(), 1u);
      // rfind with position 0 tests for a prefix: the message must begin with the path of the
      // failed file.
      EXPECT_EQ(r.errors[0].rfind("Docs/bad.txt: ", 0), 0u) << r.errors[0];
      // The damaged pack is named.
      EXPECT_NE(r.errors[0].find("(pack users/u1/sets/s1/packs/"), std::string::npos) << r.errors[0];
      // Only the plain pass is held to this wording, since an encrypted body can fail at its
      // authentication tag before any hash is compared.
      if (!encrypted) {
        EXPECT_NE(r.errors[0].find("Chunk hash mismatch"), std::string::npos) << r.errors[0];
      }
      // Damaged under the pack's own key (a tag that fails) or not matching
      // its id: the copy is recorded, so the next backup stores it again.
      EXPECT_NE(r.errors[0].find("recorded as such, so the set's next backup stores this content again"),
                std::string::npos)
          << r.errors[0];
      // The record is a file beside the pack with ".damaged-" in its name, so a scan of the packs
      // folder is enough to find it.
      bool recorded = false;
      for (const auto& e : std::filesystem::directory_iterator(packPath.parent_path())) {
        recorded = recorded || e.path().filename().string().find(".damaged-") != std::string::npos;
      }
      EXPECT_TRUE(recorded);
      // The exact listing rules out both a partial bad.txt and a leftover temporary file.
      EXPECT_EQ(namesBelow(out), (std::vector<std::string>{"Docs", "Docs/good.txt"}));

      // The archive gets a folder of its own, so the listing below can demand r.zip and nothing
      // else.
      const auto zips = out.string() + "-zip";
      FileRestoreResult z = runner().restoreToZip(std::nullopt, point, nullptr, selection, zips + "/r.zip", from);
      EXPECT_FALSE(z.success);
      ASSERT_EQ(z.errors.size(), 1u);
      EXPECT_NE(z.errors[0].find("(pack users/u1/sets/s1/packs/"), std::string::npos) << z.errors[0];
      // The call reports failure, yet the archive is still completed and readable with the one
      // good file in it.
      EXPECT_EQ(readZip(zips + "/r.zip").size(), 1u);
      EXPECT_EQ(namesBelow(zips), (std::vector<std::string>{"r.zip"}));
    }
  }
}

// A tag that fails in a pack that does not carry the marker of the
// restore's key may mean a key this machine does not hold: the copy is
// named but never recorded as damaged, so catalogs keep it.
TEST_F(FileRestoreTest, ATagFailureInAPackOfNoKnownKeyIsNotRecordedAsDamage) {
  keys_->setPassphrase("pw");
  writeBackup(dest1_, kRun, {{"Docs/good.txt", toBytes("good content")}, {"Docs/bad.txt", toBytes("bad content")}},
              true);
  const auto packs = dest1_ / "users/u1/sets/s1/packs";
  for (const auto& e : std::filesystem::directory_iterator(packs)) {
    // The marker is a separate file beside the pack with ".key-" in its name. It must go after the
    // backup has written it and before the restore looks for it.
    if (e.path().filename().string().find(".key-") != std::string::npos) std::filesystem::remove(e.path());
  }
  const auto packPath = packs / (std::to_string(kRun) + ".pack");
  Bytes pack = *readFileIfExists(packPath);
  pack[pack.size() - 3] ^= 0x01;
  writeFileAtomic(packPath, pack);
  auto [point, from] = newestRestorePoint();
  const auto out = scratch_.root() / "unmarked";
  FileRestoreResult r =
      runner().restore(out.string(), point, nullptr, RealRestoreRunner::buildTree(point).allFiles(), std::nullopt, from);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].rfind("Docs/bad.txt: ", 0), 0u) << r.errors[0];
  // Searches for the bare word, so any wording that claims the damage was recorded fails the test.
  EXPECT_EQ(r.errors[0].find("recorded"), std::string::npos) << r.errors[0];
  for (const auto& e : std::filesystem::directory_iterator(packs)) {
    EXPECT_EQ(e.path().filename().string().find(".damaged-"), std::string::npos) << e.path();
  }
}

TEST_F(FileRestoreTest, APackCutShortStillGivesTheFilesBeforeTheCut) {
  // Small bodies share one read; a large last body is streamed and the cut
  // is found only at its end.
  for (std::size_t lastSize : {std::size_t{0}, std::size_t{2 * 1024 * 1024 + 5}}) {
    SCOPED_TRACE(lastSize ? "large" : "small");
    std::filesystem::remove_all(dest1_);
    const Bytes last = lastSize ? patternBytes(lastSize, 8) : toBytes("third");
    writeBackup(dest1_, kRun, {{"Docs/a.txt", toBytes("first")}, {"Docs/b.txt", toBytes("second")}, {"Docs/c.txt", last}},
                false);
    // The cut falls inside the last body.
    const auto packPath = dest1_ / "users/u1/sets/s1/packs" / (std::to_string(kRun) + ".pack");
    // Two bytes are enough: "third" is left with three of its five. The index and manifest are
    // untouched and still describe the full length, so the restore learns of the cut only from the
    // pack itself.
    std::filesystem::resize_file(packPath, std::filesystem::file_size(packPath) - 2);
    auto [point, from] = newestRestorePoint();
    auto selection = RealRestoreRunner::buildTree(point).allFiles();
    const auto out = scratch_.root() / ("cut-" + std::to_string(lastSize));
    FileRestoreResult r = runner().restore(out.string(), point, nullptr, selection, std::nullopt, from);
    EXPECT_EQ(r.filesRestored, 2);
    // The message names the pack that is cut short, and the piece past its
    // end is recorded damaged, so the set's next backup stores it again.
    EXPECT_EQ(r.errors, (std::vector<std::string>{"Failed to download chunk for: Docs/c.txt (hash=" + hashChunk(last) +
                                                   ") — pack users/u1/sets/s1/packs/1767300000000.pack ends before "
                                                   "this piece does; its stored copy is damaged and is recorded as "
                                                   "such, so the set's next backup stores this content again"}));
    // The record's name is the run id, ".damaged-" and the hash of the lost content, so it
    // condemns one piece and leaves the rest of the pack usable.
    EXPECT_TRUE(std::filesystem::exists(dest1_ / "users/u1/sets/s1/packs" /
                                        (std::to_string(kRun) + ".damaged-" + hashChunk(last))));
    EXPECT_EQ(toString(*readFileIfExists(out / "Docs/a.txt")), "first");
    EXPECT_EQ(toString(*readFileIfExists(out / "Docs/b.txt")), "second");
    EXPECT_EQ(namesBelow(out), (std::vector<std::string>{"Docs", "Docs/a.txt", "Docs/b.txt"}));
  }
}

// Attacks the target from two sides: through paths in the manifest, and through links already in
// the target folder. Refused entries must produce errors without stopping the harmless files.
TEST_F(FileRestoreTest, PathsFromTheManifestNeverLeaveTheTarget) {
  // Eleven paths: climbs with either separator, absolute, UNC and drive forms, an empty path, an
  // embedded NUL and a trailing slash. The NUL case needs its explicit length of 9, since a plain
  // literal would end at the NUL and become "Docs/".
  const std::vector<std::string> hostile = {
      "../escaped.txt", "..\\escaped.txt", "Docs/../../escaped.txt", "/tmp/absolute.txt",
      "\\\\server\\share\\unc.txt", "C:\\Windows\\drive.txt", "c:relative.txt", "", "Docs/./../..", std::string("Docs/\0nul", 9), "Docs/folder/",
  };
  std::vector<SourceFile> files;
  for (const auto& p : hostile) files.push_back({p, toBytes("hostile " + p)});
  files.push_back({"Docs/fine.txt", toBytes("fine")});
  files.push_back({"link/into/outside.txt", toBytes("via a planted folder link")});
  files.push_back({"victim.txt", toBytes("replaces the planted file link")});
  files.push_back({"Docs/hard.txt", toBytes("replaces the planted hard link")});
  writeBackup(dest1_, kRun, files, false);
  auto [point, from] = newestRestorePoint();
  auto selection = RealRestoreRunner::buildTree(point).allFiles();

  // The target sits one level deeper than the scratch root, so a successful climb would land in a
  // folder the test owns and can inspect.
  const auto base = scratch_.root() / "restore-base";
  const auto target = base / "target";
  const auto outside = scratch_.root() / "outside";
  std::filesystem::create_directories(target);
  // The folder behind the link really exists, so following the link would succeed and leave
  // outside.txt there; without it, the later check would pass for the wrong reason.
  std::filesystem::create_directories(outside / "into");
  std::filesystem::create_symlink(outside, target / "link");
  writeFileAtomic(outside / "victim.txt", toBytes("must stay"));
  std::filesystem::create_symlink(outside / "victim.txt", target / "victim.txt");
  writeFileAtomic(outside / "hard.txt", toBytes("must stay too"));
  std::filesystem::create_directories(target / "Docs");
  // A hard link shares its data with the outside file, so writing in place would change both. The
  // restore has to put a new file under the name instead.
  std::filesystem::create_hard_link(outside / "hard.txt", target / "Docs/hard.txt");

  FileRestoreResult r = runner().restore(target.string(), point, nullptr, selection, std::nullopt, from);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.filesRestored, 3);  // fine.txt, victim.txt and hard.txt
  // Each hostile path, plus the planted folder link: once for its folder,
  // once for the file in it.
  EXPECT_EQ(r.errors.size(), hostile.size() + 2);
  for (const auto& e : r.errors) {
    EXPECT_TRUE(e.find("refusing") != std::string::npos) << e;
  }
  EXPECT_NE(std::find(r.errors.begin(), r.errors.end(),
                      "Failed to create " + (target / "link/into").string() +
                          ": refusing to follow a link planted in the target: " + (target / "link").string()),
            r.errors.end());
  EXPECT_EQ(toString(*readFileIfExists(target / "Docs/fine.txt")), "fine");
  EXPECT_EQ(toString(*readFileIfExists(outside / "victim.txt")), "must stay");
  EXPECT_EQ(toString(*readFileIfExists(outside / "hard.txt")), "must stay too");
  EXPECT_EQ(toString(*readFileIfExists(target / "Docs/hard.txt")), "replaces the planted hard link");
  EXPECT_FALSE(std::filesystem::is_symlink(target / "victim.txt"));
  EXPECT_EQ(toString(*readFileIfExists(target / "victim.txt")), "replaces the planted file link");
  EXPECT_FALSE(std::filesystem::exists(outside / "into/outside.txt"));
  // Both "../escaped.txt" and "Docs/../../escaped.txt" resolve to this path from the target; the
  // next check covers a climb one level further.
  EXPECT_FALSE(std::filesystem::exists(base / "escaped.txt"));
  EXPECT_FALSE(std::filesystem::exists(scratch_.root() / "escaped.txt"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/absolute.txt"));

  const auto zipPath = scratch_.root() / "hostile.zip";
  FileRestoreResult z = runner().restoreToZip(std::nullopt, point, nullptr, selection, zipPath.string(), from);
  // The planted links do not count here, because an archive is not written through the target
  // folder; only the eleven hostile paths fail.
  EXPECT_EQ(z.errors.size(), hostile.size());
  auto entries = readZip(zipPath);
  for (const auto& [name, data] : entries) {
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
    EXPECT_NE(name.front(), '/') << name;
    EXPECT_EQ(name.find(':'), std::string::npos) << name;
    EXPECT_EQ(name.find('\\'), std::string::npos) << name;
  }
  // Four entries: fine.txt, hard.txt, victim.txt and link/into/outside.txt, whose path is harmless
  // in itself.
  EXPECT_EQ(entries.size(), 4u);
}

TEST_F(FileRestoreTest, AMissingChunkFailsItsFileAndTheOthersAreRestored) {
  writeBackup(dest1_, kRun, {{"Docs/a.txt", toBytes("a")}}, false);
  auto [point, from] = newestRestorePoint();
  auto selection = RealRestoreRunner::buildTree(point).allFiles();
  // A selected file whose hash has the right length but was never backed up, so no index can list
  // it.
  FileTreeNode ghost("ghost.txt", false, "Docs/ghost.txt", 5, std::nullopt, std::string(64, 'a'));
  selection.push_back(ghost);
  selection.push_back(FileTreeNode("Docs", true, "Docs"));  // folders are ignored
  const auto out = scratch_.root() / "out";
  FileRestoreResult r = runner().restore(out.string(), point, nullptr, selection, std::nullopt, from);
  EXPECT_EQ(r.filesRestored, 1);
  EXPECT_EQ(r.errors, (std::vector<std::string>{"Failed to download chunk for: Docs/ghost.txt (hash=" +
                                                 std::string(64, 'a') + ") — no readable index of this set lists it"}));
  // An existing file of the same name is replaced.
  writeFileAtomic(out / "Docs/a.txt", toBytes("old and longer"));
  r = runner().restore(out.string(), point, nullptr, {selection[0]}, std::nullopt, from);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(toString(*readFileIfExists(out / "Docs/a.txt")), "a");
}

// The selection is built while the key is unlocked and the key is locked afterwards, so the
// refusal has to come from the restore itself. It must come before any output folder is made, for
// both kinds of output.
TEST_F(FileRestoreTest, ARefusedDecryptPlanWritesNothing) {
  keys_->setPassphrase("pw");
  writeBackup(dest1_, kRun, {{"Docs/a.txt", toBytes("secret")}}, true);
  auto [point, from] = newestRestorePoint();
  auto selection = RealRestoreRunner::buildTree(point).allFiles();
  keys_->lock();
  const auto out = scratch_.root() / "never-created";
  FileRestoreResult r = runner().restore(out.string(), point, nullptr, selection, std::nullopt, from);
  EXPECT_FALSE(r.success);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(out));
  FileRestoreResult z = runner().restoreToZip(std::nullopt, point, nullptr, selection, (out / "x.zip").string(), from);
  EXPECT_EQ(z.errors, r.errors);
  EXPECT_FALSE(std::filesystem::exists(out));
}

// The progress callback cancels at its first report, so the restore stops partway by throwing and
// does not return a result. What was already created stays on disk.
TEST_F(FileRestoreTest, CancellationRaisesAndKeepsFinishedFiles) {
  std::vector<SourceFile> files;
  for (int i = 0; i < 200; ++i) files.push_back({"Docs/f" + std::to_string(i), toBytes("x" + std::to_string(i))});
  writeBackup(dest1_, kRun, files, false);
  auto [point, from] = newestRestorePoint();
  auto selection = RealRestoreRunner::buildTree(point).allFiles();
  CancellationToken token;
  const auto out = scratch_.root() / "cancelled";
  EXPECT_THROW(runner().restore(out.string(), point, [&](const RestoreProgress&) { token.cancel(); }, selection,
                                token, from),
               BackupCancelledException);
  EXPECT_TRUE(std::filesystem::exists(out / "Docs"));
  // The token is already cancelled when this call starts, and no archive may appear under the
  // final name.
  EXPECT_THROW(runner().restoreToZip(token, point, nullptr, selection, (out / "c.zip").string(), from),
               BackupCancelledException);
  EXPECT_FALSE(std::filesystem::exists(out / "c.zip"));
}

// Selects just a folder node, which carries no file. That counts as success and must still give an
// archive that can be opened, with the missing parent folders deep/er created on the way.
TEST_F(FileRestoreTest, AZipOfNothingIsAnEmptyArchive) {
  writeBackup(dest1_, kRun, {{"Docs/a.txt", toBytes("a")}}, false);
  auto [point, from] = newestRestorePoint();
  const auto zipPath = scratch_.root() / "deep/er/empty.zip";
  FileRestoreResult z = runner().restoreToZip(std::nullopt, point, nullptr, {FileTreeNode("Docs", true, "Docs")},
                                              zipPath.string(), from);
  EXPECT_TRUE(z.success);
  EXPECT_EQ(z.filesRestored, 0);
  EXPECT_TRUE(readZip(zipPath).empty());
}

}  // namespace
}  // namespace corvane
