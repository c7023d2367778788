// A folder destination that has gone missing is never taken for an empty
// one, through the real executable on scratch folders: with the set's store
// moved away, or an empty folder in its place (the mount point of a drive
// that is not connected), `backup start` refuses with exit 1, naming the
// folder, and writes nothing; with the folder back, every restore point
// restores byte-identical and the next backup goes on. A set's first run
// still creates its folder.
#include <set>

#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

class MissingDestinationE2eTest : public CliTest {
 protected:
  // The file set "Docs" of `src` on the folder `store`, which need not exist.
  void createSet(const fs::path& src, const fs::path& store) {
    const CliRun run = cli({"sets", "create", "file", "Docs", "--source", src.string(), "--local-path", store.string()});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  }

  // Every restore point of "Docs" restores to the source as it was at its run.
  void expectEveryPointRestores(const std::vector<FileMap>& versions) {
    CliRun run = cli({"restore", "list", "Docs", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const Json points = parseJson(run.out)["manifests"];
    ASSERT_EQ(points.size(), versions.size()) << run.out;
    std::set<FileMap> expected(versions.begin(), versions.end());
    for (const Json& point : points) {
      const std::string version = std::to_string(point["version_ts"].get<std::int64_t>());
      const fs::path out = scratch() / ("restored-" + version);
      run = cli({"restore", "run", "Docs", "--output", out.string(), "--version", version});
      ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
      EXPECT_EQ(expected.erase(filesBelow(out / "Source")), 1u) << "point " << version << " restored other content";
    }
  }
};

TEST_F(MissingDestinationE2eTest, AStoreMovedAwayOrAnEmptyFolderInItsPlaceIsRefusedUntilTheFolderIsBack) {
  const fs::path src = folder("Source");
  const fs::path store = scratch() / "store";
  createSet(src, store);
  std::vector<FileMap> versions;
  for (int run = 0; run < 2; ++run) {
    writeFile(src / "a.txt", "alpha " + std::to_string(run) + "\n");
    writeFile(src / "sub" / "b.bin", randomBytes(40000 + run, static_cast<unsigned>(run)));
    const CliRun backup = cli({"backup", "start", "Docs"});
    ASSERT_EQ(backup.exitCode, 0) << backup.out << backup.err;
    versions.push_back(filesBelow(src));
  }
  // The set's first run made its folder.
  ASSERT_TRUE(fs::is_directory(store));
  writeFile(src / "a.txt", "changed while the drive was away\n");

  const fs::path away = scratch() / "away";
  fs::rename(store, away);
  struct Case {
    const char* name;
    bool emptyFolderInPlace;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"moved away", false, "the destination folder " + store.string() + " is missing (is the drive connected?)"},
      {"empty folder in its place", true,
       "the destination folder " + store.string() +
           " holds none of the restore points of \"Docs\" that this machine stored there (is the drive connected?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.emptyFolderInPlace) fs::create_directories(store);
    for (const bool json : {false, true}) {
      std::vector<std::string> args{"backup", "start", "Docs"};
      if (json) args.push_back("--json");
      const CliRun run = cli(args);
      EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
      const std::string said = json ? parseJson(run.out)["destinations"][0].value("error", "") : run.out;
      EXPECT_NE(said.find(c.says), std::string::npos) << run.out << run.err;
      EXPECT_EQ(run.out.find("✓ Backup complete"), std::string::npos) << run.out;
    }
    // Nothing was written: no folder made, nothing in the empty one.
    EXPECT_EQ(fs::exists(store), c.emptyFolderInPlace);
    if (c.emptyFolderInPlace) EXPECT_TRUE(fs::is_empty(store));
  }

  // The folder back: every point restores, and the next backup goes on.
  fs::remove(store);
  fs::rename(away, store);
  expectEveryPointRestores(versions);
  const CliRun backup = cli({"backup", "start", "Docs"});
  ASSERT_EQ(backup.exitCode, 0) << backup.out << backup.err;
  versions.push_back(filesBelow(src));
  expectEveryPointRestores(versions);
}

// A stale copy of the drive: the folder lists a point fewer than this
// machine stored there. The backup goes on (what is there is the set's
// store), the restore list gives what it finds and says what is missing,
// and it says so until the point is back, whatever runs in between.
TEST_F(MissingDestinationE2eTest, AFolderListingFewerPointsThanStoredIsSaidBesideTheRestoreList) {
  const fs::path src = folder("Source");
  const fs::path store = scratch() / "store";
  createSet(src, store);
  std::vector<FileMap> versions;
  for (int run = 0; run < 2; ++run) {
    writeFile(src / "a.txt", "alpha " + std::to_string(run) + "\n");
    ASSERT_EQ(cli({"backup", "start", "Docs"}).exitCode, 0);
    versions.push_back(filesBelow(src));
  }
  fs::path manifest;
  for (const auto& e : fs::recursive_directory_iterator(store)) {
    if (e.path().parent_path().filename() == "manifests" && (manifest.empty() || e.path() < manifest)) {
      manifest = e.path();
    }
  }
  ASSERT_FALSE(manifest.empty());
  const fs::path away = scratch() / manifest.filename();
  fs::rename(manifest, away);
  const std::string says = "Warning: the destination folder " + store.string() +
                           " lists 1 of the 2 restore points of \"Docs\" that this machine stored there; missing: " +
                           manifest.filename().string() + " (is the drive connected?)";
  CliRun run = cli({"restore", "list", "Docs"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.err.find(says), std::string::npos) << run.err;

  writeFile(src / "a.txt", "alpha 2\n");
  run = cli({"backup", "start", "Docs"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  versions.push_back(filesBelow(src));
  run = cli({"restore", "list", "Docs", "--json"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(parseJson(run.out)["manifests"].size(), 2u) << run.out;
  EXPECT_NE(run.err.find(std::string(says).replace(says.find("1 of the 2"), 10, "2 of the 3")), std::string::npos)
      << run.err;

  fs::rename(away, manifest);
  run = cli({"restore", "list", "Docs"});
  EXPECT_EQ(run.err.find("Warning"), std::string::npos) << run.err;
  expectEveryPointRestores(versions);
}

// A folder the set never stored a point in is the set's to create: the set
// moved to a new folder that does not exist yet runs and makes it.
TEST_F(MissingDestinationE2eTest, AFolderNewToTheSetIsCreatedByItsFirstRunThere) {
  const fs::path src = folder("Source");
  writeFile(src / "a.txt", "alpha\n");
  createSet(src, scratch() / "store");
  ASSERT_EQ(cli({"backup", "start", "Docs"}).exitCode, 0);
  const fs::path moved = scratch() / "new" / "store";
  const BackupSet set = db().getBackupSets().front();
  db().saveBackupSet(
      set.copyWith({.destinations = std::vector<DestinationConfig>{
                        DestinationConfig(BackupDestination::localPc, moved.string())}}));
  const CliRun run = cli({"backup", "start", "Docs"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(fs::is_directory(moved));
  expectEveryPointRestores({filesBelow(src)});
}

// A set that has run but holds no record of its folder (its records lost
// to a full machine disk, or kept by a build from before records were
// kept), and whose last run failed: any run of it may have stored points
// there, so with the drive gone (an empty mount point) the backup is
// refused and writes nothing; with the drive back every point restores.
TEST_F(MissingDestinationE2eTest, ASetThatRanWithoutARecordIsRefusedWithTheDriveGone) {
  const fs::path src = folder("Source");
  const fs::path store = scratch() / "store";
  writeFile(src / "a.txt", "alpha\n");
  createSet(src, store);
  CliRun run = cli({"backup", "start", "Docs"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const FileMap first = filesBelow(src);
  const std::string id = db().getBackupSets().front().id();
  db().db().execute("DELETE FROM settings WHERE key = ? OR key LIKE ?",
                    {"destination_points:" + id, "destination_points:" + id + ":%"});
  db().db().execute("UPDATE backup_sets SET last_run_status = 'failed' WHERE id = ?", {id});

  writeFile(src / "a.txt", "changed while the drive was away\n");
  const fs::path away = scratch() / "away";
  fs::rename(store, away);
  fs::create_directories(store);
  run = cli({"backup", "start", "Docs"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("the destination folder " + store.string() + " holds none of the restore points"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(fs::is_empty(store));

  fs::remove(store);
  fs::rename(away, store);
  expectEveryPointRestores({first});
}

// The set's folder written another way than when its points were stored
// (as an edit or a synchronised row can write it): with the drive gone (no
// folder, or an empty mount point) the backup is refused, whatever the
// spelling; with the drive back the next backup goes on, and every point
// restores without a warning that points are missing.
TEST_F(MissingDestinationE2eTest, AFolderWrittenAnotherWayIsJudgedByItsNormalForm) {
  const fs::path src = folder("Source");
  const fs::path store = scratch() / "drives" / "store";
  createSet(src, store);
  std::vector<FileMap> versions;
  writeFile(src / "a.txt", "alpha\n");
  ASSERT_EQ(cli({"backup", "start", "Docs"}).exitCode, 0);
  versions.push_back(filesBelow(src));
  const std::string at = store.string();
  const std::string drives = store.parent_path().string();
  const struct {
    std::string spelling;
    bool mountPointLeft;
  } cases[] = {{at + "/", true},
               {drives + "//store", false},
               {drives + "/./store", true},
               {drives + "/missing/../store", false},
               {drives + "/store/x/..", true}};
  const fs::path away = scratch() / "away";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spelling);
    BackupSet set = db().getBackupSets().front();
    db().saveBackupSet(set.copyWith(
        {.destinations = std::vector<DestinationConfig>{DestinationConfig(BackupDestination::localPc, c.spelling)}}));
    writeFile(src / "a.txt", "changed while the drive was away " + std::to_string(++n) + "\n");
    fs::rename(store, away);
    if (c.mountPointLeft) fs::create_directories(store);
    const CliRun run = cli({"backup", "start", "Docs"});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_EQ(run.out.find("✓ Backup complete"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("(is the drive connected?)"), std::string::npos) << run.out;
    // Nothing written: no folder made, nothing in the mount point.
    EXPECT_EQ(fs::exists(store), c.mountPointLeft);
    if (c.mountPointLeft) EXPECT_TRUE(fs::is_empty(store));
    fs::remove_all(store);
    fs::rename(away, store);
    // The drive back, the folder as first written: the run goes on.
    db().saveBackupSet(set);
    const CliRun back = cli({"backup", "start", "Docs"});
    ASSERT_EQ(back.exitCode, 0) << back.out << back.err;
    versions.push_back(filesBelow(src));
  }
  const CliRun listed = cli({"restore", "list", "Docs"});
  EXPECT_EQ(listed.err.find("Warning"), std::string::npos) << listed.err;
  expectEveryPointRestores(versions);
}

// Deleting a set takes this machine's records of where it stored its
// restore points with it.
TEST_F(MissingDestinationE2eTest, ADeletedSetsRecordsGoWithIt) {
  const fs::path src = folder("Source");
  writeFile(src / "a.txt", "alpha\n");
  createSet(src, scratch() / "store");
  const CliRun first = cli({"backup", "start", "Docs"});
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  const std::string id = db().getBackupSets().front().id();
  auto records = [&] {
    return db().db().query("SELECT key FROM settings WHERE key = ? OR key LIKE ?",
                           {"destination_points:" + id, "destination_points:" + id + ":%"});
  };
  ASSERT_EQ(records().size(), 2u);
  const CliRun run = cli({"sets", "delete", "Docs"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(records().empty());
}

// Stray ".json" names in the set's manifests folder that are no restore
// point's (a name that is not a run number, one of 22 digits) stop no
// backup of a plain set and are not "the newest backup": they are passed
// over, left where they are, and every point restores.
TEST_F(MissingDestinationE2eTest, StrayNamesInTheManifestsFolderArePassedOver) {
  const fs::path src = folder("Source");
  const fs::path store = scratch() / "store";
  createSet(src, store);
  std::vector<FileMap> versions;
  writeFile(src / "a.txt", "alpha\n");
  ASSERT_EQ(cli({"backup", "start", "Docs"}).exitCode, 0);
  versions.push_back(filesBelow(src));
  fs::path manifests;
  for (const auto& e : fs::recursive_directory_iterator(store)) {
    if (e.path().filename() == "manifests") manifests = e.path();
  }
  ASSERT_FALSE(manifests.empty());
  const std::vector<fs::path> strays = {manifests / "zzz.json", manifests / "1234567890123456789012.json"};
  for (const fs::path& stray : strays) writeFile(stray, "not a manifest");
  for (int run = 1; run < 3; ++run) {
    writeFile(src / "a.txt", "alpha " + std::to_string(run) + "\n");
    const CliRun backup = cli({"backup", "start", "Docs"});
    EXPECT_EQ(backup.exitCode, 0) << backup.out << backup.err;
    EXPECT_NE(backup.out.find("✓ Backup complete"), std::string::npos) << backup.out;
    EXPECT_EQ(backup.out.find("newest backup"), std::string::npos) << backup.out;
    versions.push_back(filesBelow(src));
  }
  for (const fs::path& stray : strays) EXPECT_EQ(readFile(stray), "not a manifest");
  for (const fs::path& stray : strays) fs::remove(stray);
  expectEveryPointRestores(versions);
}

}  // namespace
}  // namespace corvane::clitest
