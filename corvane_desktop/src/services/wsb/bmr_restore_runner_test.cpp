/*
 * These tests make real image restore points through the WsbRunnerTest fixture, restore them into
 * folders on a mapped F: drive and compare the files, reports and instructions found there. Most
 * of them alter the manifest, a stored pack or the keys between backup and restore to reach one
 * failure path. ManifestInfo is passed to the runner by value, so a manifest has to be edited
 * before its runner is built. The last test checks the instructions text alone and needs no
 * backup.
 */
#include "services/wsb/bmr_restore_runner.h"

#include "hashing/content_hasher.h"
#include "services/rotation/rotation_halt_test_fixture.h"
#include "services/wsb/wsb_test_fixture.h"

namespace corvane {
namespace {

using wsb_testing::WsbRunnerTest;
namespace fs = std::filesystem;

class BmrRestoreRunnerTest : public WsbRunnerTest {
 protected:
  // Uses EXPECT because ASSERT can only be used in functions that return void; a failed backup is
  // therefore reported while the helper carries on.
  ManifestInfo backedUp() {
    const RunnerResult r = runImage(imageSet({"C:"}));
    EXPECT_TRUE(r.success) << r.errorMessage.value_or("");
    return restorePoint(imageSet({"C:"}), r.manifestKey);
  }
};

TEST_F(BmrRestoreRunnerTest, BadEntriesAreSkippedAndTheOthersRebuilt) {
  ManifestInfo point = backedUp();
  // A reference into this test's own point, so the edits below reach the runner built from it.
  Json& files = point.manifest["files"];
  ASSERT_GE(files.size(), 4u);
  // Each of the first four entries is broken in a different way, so each must give its own
  // message. The size of 5 in the fourth matters, because an entry with no chunks is accepted when
  // it was stored empty.
  files[0]["relative_path"] = "../outside.txt";
  files[1]["chunk_hashes"][0] = std::string(64, 'a');  // not in the catalog
  files[2]["chunk_count"] = 99;
  files[3]["size_bytes"] = 5;
  files[3]["chunk_hashes"] = Json::array();
  BmrRestoreRunner runner(point, "F:\\restore", restoreOptions());
  const BmrRestoreResult r = runner.restore();
  EXPECT_FALSE(r.success);
  ASSERT_EQ(r.files.size(), files.size());
  EXPECT_NE(r.files[0].error.value_or("").find("unsafe relative_path"), std::string::npos);
  EXPECT_NE(r.files[1].error.value_or("").find("Missing chunk in pack catalog: " + std::string(64, 'a')),
            std::string::npos);
  EXPECT_NE(r.files[2].error.value_or("").find("chunk_count=99"), std::string::npos);
  EXPECT_NE(r.files[3].error.value_or("").find("no chunk_hashes"), std::string::npos);
  EXPECT_EQ(r.filesFailed(), 4);
  // From F:\restore the path "../outside.txt" would land directly in F:\, so that is where the
  // test looks.
  EXPECT_FALSE(fs::exists(drive("F") / "outside.txt"));
  // The rest came back, with the instructions beside them.
  EXPECT_EQ(r.instructionsPath, "F:\\restore\\RESTORE_INSTRUCTIONS.txt");
  EXPECT_TRUE(fs::exists(drive("F") / "restore/RESTORE_INSTRUCTIONS.txt"));
}

// A file that cannot be rebuilt whole (a chunk unreadable past its first)
// leaves nothing at its name, neither truncated nor partial, and the report
// says so; a RESTORE_INSTRUCTIONS.txt the user keeps in the folder stays.
TEST_F(BmrRestoreRunnerTest, AFileThatFailsHalfWayLeavesNothingAtItsNameAndTheUsersInstructionsStay) {
  ManifestInfo point = backedUp();
  Json& files = point.manifest["files"];
  // The list size stands for "none found", as no index can equal it. The loop keeps the last file
  // with two or more chunks.
  std::size_t big = files.size();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i]["chunk_hashes"].size() >= 2) big = i;
  }
  ASSERT_LT(big, files.size()) << "no file of several chunks";
  // Only the second hash is replaced, so the first chunk is still good and the failure is not at
  // the start of the file.
  files[big]["chunk_hashes"][1] = std::string(64, 'b');
  const std::string broken = files[big]["relative_path"].get<std::string>();
  fs::create_directories(drive("F") / "restore");
  // These notes do not begin with the agent's title, so the restore must leave them alone and use
  // the other name.
  backup_testing::writeBytes(drive("F") / "restore/RESTORE_INSTRUCTIONS.txt", toBytes("my own notes"));

  const BmrRestoreResult r = BmrRestoreRunner(point, "F:\\restore", restoreOptions()).restore();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.filesFailed(), 1);
  EXPECT_NE(r.files[big].error.value_or("").find("its partial copy was removed; nothing was written at its name"),
            std::string::npos)
      << r.files[big].error.value_or("");
  EXPECT_FALSE(fs::exists(drive("F") / "restore" / broken));
  // The whole tree is searched because a partial copy sits beside its final file, which may be in
  // a subfolder.
  for (const auto& e : fs::recursive_directory_iterator(drive("F") / "restore")) {
    EXPECT_EQ(e.path().string().find("corvane-partial"), std::string::npos) << e.path();
  }
  EXPECT_EQ(backup_testing::readBytes(drive("F") / "restore/RESTORE_INSTRUCTIONS.txt"), toBytes("my own notes"));
  EXPECT_EQ(r.instructionsPath, "F:\\restore\\RESTORE_INSTRUCTIONS-Corvane.txt");
  EXPECT_TRUE(fs::exists(drive("F") / "restore/RESTORE_INSTRUCTIONS-Corvane.txt"));

  // The agent's own instructions are replaced by the next restore.
  const BmrRestoreResult again = BmrRestoreRunner(backedUp(), "F:\\again", restoreOptions()).restore();
  ASSERT_TRUE(again.success);
  // Restores into the same folder as the run before, which left instructions starting with the
  // agent's title. They are replaced under the normal name, so the alternative name must not
  // appear.
  const BmrRestoreResult third = BmrRestoreRunner(backedUp(), "F:\\again", restoreOptions()).restore();
  EXPECT_EQ(third.instructionsPath, "F:\\again\\RESTORE_INSTRUCTIONS.txt");
  EXPECT_FALSE(fs::exists(drive("F") / "again/RESTORE_INSTRUCTIONS-Corvane.txt"));
}

// A byte flipped in the image's pack: the restore that meets it reads the
// piece again and records it as damaged, so the next image backup stores
// that content again from the volume (its catalog leaves the recorded copy
// out) instead of leaning on the bad copy, and the new point restores.
TEST_F(BmrRestoreRunnerTest, ADamagedPieceIsRecordedAndTheNextImageStoresItAgain) {
  const RunnerResult first = runImage(imageSet({"C:"}));
  ASSERT_TRUE(first.success) << first.errorMessage.value_or("");
  std::string pack;
  // Keeps the last key ending in ".pack", which passes over other objects stored under the same
  // prefix.
  for (const std::string& k : keysOf("bmr set.1", "packs")) {
    if (k.ends_with(".pack")) pack = k;
  }
  ASSERT_FALSE(pack.empty());
  Bytes bytes = *backend_->get(pack);
  // Flips one bit and leaves the length as it was, so the damage shows in the content and not in
  // the size.
  bytes[bytes.size() / 2] ^= 0x01;
  ASSERT_TRUE(backend_->put(pack, bytes));

  BmrRestoreRunner damaged(restorePoint(imageSet({"C:"}), first.manifestKey), "F:\\first", restoreOptions());
  const BmrRestoreResult failed = damaged.restore();
  EXPECT_FALSE(failed.success);
  std::string errors;
  // The errors are joined because which file fails depends on what the middle of the pack holds.
  for (const auto& f : failed.files) errors += f.error.value_or("");
  EXPECT_NE(errors.find("recorded as such, so the set's next backup stores this content again"), std::string::npos)
      << errors;
  bool recorded = false;
  for (const std::string& k : keysOf("bmr set.1", "packs")) recorded |= k.find(".damaged-") != std::string::npos;
  EXPECT_TRUE(recorded);

  // Moves the fixture's clock on, so the second backup has a later time than the first.
  wb_.now += std::chrono::minutes(1);
  const RunnerResult second = runImage(imageSet({"C:"}));
  ASSERT_TRUE(second.success) << second.errorMessage.value_or("");
  // The test itself changes nothing on C: between the two runs, so an upload here goes with the
  // damaged content being stored again.
  EXPECT_GT(second.bytesUploaded, 0);
  BmrRestoreRunner healed(restorePoint(imageSet({"C:"}), second.manifestKey), "F:\\second", restoreOptions());
  EXPECT_TRUE(healed.restore().success);
}

TEST_F(BmrRestoreRunnerTest, RefusalsAndEmptyManifests) {
  ManifestInfo point = backedUp();
  // Three spaces are trimmed to nothing and refused like an empty folder.
  BmrRestoreRunner blank(point, "   ", restoreOptions());
  EXPECT_THROW(blank.restore(), StateError);
  ManifestInfo climbing = point;
  climbing.storagePrefix = "users/../x";
  BmrRestoreRunner prefix(climbing, "F:\\x", restoreOptions());
  EXPECT_THROW(prefix.restore(), StateError);
  // The prefix is refused before createTargetFolder runs, so not even an empty folder may appear.
  EXPECT_FALSE(fs::exists(drive("F") / "x"));

  ManifestInfo empty = point;
  // With no "files" there are no entries, hence no failures and no successes. The restore must
  // still not count as a success, and no instructions are written.
  empty.manifest.erase("files");
  BmrRestoreRunner none(empty, "F:\\empty", restoreOptions());
  const BmrRestoreResult r = none.restore();
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.instructionsPath);
  EXPECT_FALSE(fs::exists(drive("F") / "empty/RESTORE_INSTRUCTIONS.txt"));
}

TEST_F(BmrRestoreRunnerTest, CancellingDuringTheSecondFileKeepsTheFirst) {
  const ManifestInfo point = backedUp();
  CancellationToken token;
  BmrRestoreRunner runner(point, "F:\\", restoreOptions());
  std::string first;
  // The token is copied into the optional parameter, so cancelling the original in the callback
  // has to reach that copy.
  EXPECT_THROW(runner.restore(token,
                              [&](const BmrRestoreProgress& p) {
                                if (p.fileIndex == 0) first = p.relativePath;
                                // Progress is reported while a file is being rebuilt, so this
                                // cancels inside the second file and not between two files.
                                if (p.fileIndex == 1) token.cancel();
                              }),
               BackupCancelledException);
  // The second file starts only after the first was renamed into place, so the first must still be
  // there under its final name.
  EXPECT_TRUE(fs::exists(drive("F") / first));
  EXPECT_FALSE(fs::exists(drive("F") / "RESTORE_INSTRUCTIONS.txt"));
}

// Every rebuilt file below a folder, relative path → SHA-256 of its
// content (the instructions beside them carry the time of the restore).
std::map<std::string, std::string> treeOf(const fs::path& root) {
  // Only regular files are recorded, with forward slashes in their paths, so the order of the walk
  // and empty folders do not affect a comparison.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).generic_string();
    if (e.is_regular_file() && rel != "RESTORE_INSTRUCTIONS.txt") out[rel] = hashChunk(backup_testing::readBytes(e.path()));
  }
  return out;
}

// A rotation halted part-way leaves the set's packs under both keys and
// every manifest under the previous one: each image point still rebuilds
// the same tree, in this process and after the services start again.
TEST_F(BmrRestoreRunnerTest, APointHalfMovedByAHaltedRotationRebuildsTheSameTree) {
  // The same passphrase is needed again below, for the rotation and for the restarted services.
  keys_->setPassphrase("correct horse");
  const BackupSet set = imageSet({"C:", "D:"});
  std::vector<std::string> points;
  for (int run = 0; run < 2; ++run) {
    // The seed is 10 for the first run and 11 for the second, so the two points hold different
    // contents for archive.bin.
    backup_testing::writeBytes(drive("D") / "data/archive.bin", backup_testing::patternBytes(300 * 1024, 10 + run));
    const RunnerResult r = runImage(set);
    ASSERT_TRUE(r.success) << r.errorMessage.value_or("");
    points.push_back(r.manifestKey);
  }
  // The trees each point rebuilds before the rotation.
  std::vector<std::map<std::string, std::string>> before;
  // Restored with the current key while no rotation has begun; these trees are what the later
  // restores are compared with.
  for (std::size_t i = 0; i < points.size(); ++i) {
    BmrRestoreRunner runner(restorePoint(set, points[i], currentKey()), "F:\\before" + std::to_string(i),
                            restoreOptions());
    ASSERT_TRUE(runner.restore().success);
    before.push_back(treeOf(drive("F") / ("before" + std::to_string(i))));
  }
  // If both trees were equal, a restore that mixed up the two points would go unnoticed below.
  ASSERT_NE(before[0], before[1]);

  auto rotation = testing_support::haltRotationAfterOnePack(db_, *keys_, audit_, backend_, kUser, {set.id()},
                                                            "correct horse");
  // The check runs once in this process and once after a restart. The folder names differ
  // ("after0", then "again0"), so the second pass cannot find files left by the first.
  testing_support::inThisProcessAndAfterARestart(keys_, [&] { return makeService(); }, "correct horse", [&](bool restarted) {
    // Must hold before previousDek() is dereferenced below. A failed ASSERT leaves only this
    // lambda, not the whole test.
    ASSERT_TRUE(keys_->previousDek());
    for (std::size_t i = 0; i < points.size(); ++i) {
      const std::string folder = std::string(restarted ? "again" : "after") + std::to_string(i);
      // The manifests are still under the previous key, so the restore point is opened with that
      // one and not the current key.
      BmrRestoreRunner runner(restorePoint(set, points[i], keys_->previousDek()->copy()), "F:\\" + folder,
                              restoreOptions());
      const BmrRestoreResult r = runner.restore();
      EXPECT_TRUE(r.success) << points[i];
      EXPECT_EQ(treeOf(drive("F") / folder), before[i]) << points[i];
    }
  });
}

TEST(BmrInstructionsTest, TextNamesTheMachineAndWarnsAboutRecreatedDisks) {
  // The empty critical list and empty version id check what the text shows for a manifest that
  // lacks them.
  const std::string text = BmrRestoreRunner::instructionsText("Nightly image", "2024-01-15 08:31:02.000", "SRV01",
                                                              {}, "", {"C:", "D:"}, "2024-02-01 10:00:00.000");
  // "  Volumes:" has 10 characters, so six spaces bring the value to column 16.
  EXPECT_NE(text.find("  Volumes:      C:, D:\n"), std::string::npos);
  EXPECT_NE(text.find("  Critical:     (none recorded)\n"), std::string::npos);
  EXPECT_NE(text.find("       -version:\n"), std::string::npos);
  EXPECT_NE(text.find("       -machine:SRV01\n"), std::string::npos);
  EXPECT_NE(text.find("only at the root of a"), std::string::npos);
  EXPECT_NE(text.find("WARNING: -recreateDisks deletes every volume"), std::string::npos);
  EXPECT_TRUE(text.ends_with("Generated by Corvane on 2024-02-01 10:00:00.000.\n"));
  EXPECT_TRUE(text.starts_with("Corvane — Bare-Metal Recovery Image\n" + std::string(42, '=') + "\n\n"));
}

}  // namespace
}  // namespace corvane
