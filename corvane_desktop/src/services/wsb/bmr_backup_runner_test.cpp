/*
 * Drives whole backup runs, and the restores that follow, against a simulated wbadmin and
 * simulated volumes. The fixture holds the shared state: wb_ sets the tool's clock, computer name
 * and faults, volumes_ and elevated_ describe the machine, and options_ carries the process runner
 * and key service into the run. Tests arrange these members first, then run a backup and check its
 * result, the stored keys and what is left on the staging volume. A refused run returns a message,
 * while a failing wbadmin or an incomplete tree throws StateError.
 */
#include "services/wsb/bmr_backup_runner.h"

#include "services/wsb/bmr_restore_runner.h"
#include "services/wsb/wsb_test_fixture.h"

namespace corvane {
namespace {

using wsb_testing::patternBytes;
using wsb_testing::writeBytes;
using wsb_testing::WsbRunnerTest;
namespace fs = std::filesystem;

class BmrBackupRunnerTest : public WsbRunnerTest {};

// Follows one image from the backup to a restore that wbadmin can list again. The entry " d: "
// shows that blanks are trimmed while the lower case reaches wbadmin and the manifest unchanged.
// With C:, D: and E: imaged, F: is left for staging.
TEST_F(BmrBackupRunnerTest, ImagesToTwoDestinationsAndRestoresATreeWbadminFindsAtAVolumeRoot) {
  const BackupSet set = imageSet({"C:", " d: ", "E:"});
  std::vector<ImageBackupProgress> progress;
  const RunnerResult first = runImage(set, CancellationToken(), &progress);
  ASSERT_TRUE(first.success) << first.errorMessage.value_or("") << "\n" << logText(first.logPath);
  // A second destination gets its own complete copy.
  const fs::path dest2 = scratch_.root() / "dest2";
  auto backend2 = std::make_shared<backup_testing::FaultyBackend>(dest2);
  {
    BmrBackupRunner runner(kUser, set, backend2, 4, options_);
    ASSERT_TRUE(runner.run(CancellationToken()).success);
  }
  // A copy backup, staged on the one fixed volume left, with the include list as given.
  const auto calls = processes_.calls();
  // The loop keeps the last wbadmin call, which belongs to the run to the second destination.
  std::vector<std::string> wbArgs;
  for (const ProcessRequest& c : calls) {
    if (c.program == windows_tools::kWbadmin) wbArgs = c.args;
  }
  EXPECT_EQ(wbArgs, (std::vector<std::string>{"start", "backup", "-backupTarget:F:", "-include:C:,d:,E:",
                                              "-allCritical", "-quiet"}));
  // Nothing left behind on the staging volume, whose folder was named after
  // the set id with "_" for the space and the dot.
  EXPECT_TRUE(fs::is_empty(drive("F")));
  EXPECT_NE(logText(first.logPath).find("staging_path created=F:\\Corvane\\bmr\\bmr_set_1-"), std::string::npos);
  EXPECT_EQ(progress.front().phase, "precheck");
  EXPECT_EQ(progress.back().phase, "cleanup");

  const Json manifest = readManifest(first.manifestKey);
  EXPECT_EQ(manifest["type"], "bmr");
  EXPECT_EQ(manifest["wbadmin_version_id"], "01/15/2024-08:30");
  EXPECT_EQ(manifest["bmr_meta"]["computer_name"], "SRV01");
  EXPECT_EQ(manifest["volumes_backed_up"], Json::array({"C:", "d:", "E:"}));
  // The order is checked too, so a key added to the manifest or moved in it must be entered here
  // at the same place.
  std::vector<std::string> keys;
  for (const auto& [k, v] : manifest.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "type", "backup_set_id", "backup_set_name", "user_id",
                                            "started_at", "completed_at", "run_number", "destination_id",
                                            "storage_prefix",
                                            "computer_name", "run_complete", "failed_item_count", "volumes_backed_up",
                                            "critical_volumes", "image_format", "wbadmin_version_id", "files",
                                            "bmr_meta"}));
  EXPECT_EQ(manifest["run_complete"], true);

  // Restored to the root of F: every file equals what wbadmin wrote.
  BmrRestoreRunner restore(restorePoint(set, first.manifestKey), "F:\\", restoreOptions());
  const BmrRestoreResult restored = restore.restore();
  ASSERT_TRUE(restored.success) << logText(restored.logPath);
  // The simulator records a digest for each file of a backup, and front() is the record of the
  // first run, the one restored here.
  const Json digests = wsbsim::recordedBackups(wb_.stateDir).front()["files"];
  // Without a lower bound, an empty record would let the loop below pass with nothing compared.
  ASSERT_GE(digests.size(), 10u);
  for (const auto& [rel, sha] : digests.items()) {
    EXPECT_EQ(wsbsim::fileSha256(drive("F") / "WindowsImageBackup" / rel), sha.get<std::string>()) << rel;
  }
  // The empty log file came back empty.
  EXPECT_EQ(fs::file_size(drive("F") / "WindowsImageBackup/SRV01/Logs/Backup (2024-01-15 083000).log"), 0u);
  const wsbsim::ToolAnswer versions = wsbsim::runWbadmin({"get", "versions", "-backupTarget:F:", "-machine:SRV01"}, wb_);
  EXPECT_NE(versions.out.find("Version identifier: 01/15/2024-08:30"), std::string::npos) << versions.out;
  const std::string instructions = logText((drive("F") / "RESTORE_INSTRUCTIONS.txt").string());
  EXPECT_NE(instructions.find("       -machine:SRV01\n"), std::string::npos);
  EXPECT_NE(instructions.find("-recreateDisks deletes every volume"), std::string::npos);
  EXPECT_NE(instructions.find("  Version ID:   01/15/2024-08:30\n"), std::string::npos);
  EXPECT_EQ(*restored.instructionsPath, "F:\\RESTORE_INSTRUCTIONS.txt");
}

// Each case breaks one condition and expects a returned refusal, with no wbadmin call and no
// manifest. The text is matched as part of the full message, so a case passes only when the
// expected check is the one that refused.
TEST_F(BmrBackupRunnerTest, PrechecksEndTheRunBeforeWbadmin) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    BackupSet set;
    std::string message;
  };
  // Answers the where.exe lookup with exit code 1. It has to outlive the loop, because options_
  // holds only a pointer to it.
  ScriptedProcessRunner missing;
  missing.answer(toolCall("where.exe"), ProcessResult::exited(1, "", "INFO: Could not find files"));
  const std::string allTaken =
      "BMR needs an external staging destination because every local volume is part of the backup.";
  const std::vector<Case> cases = {
      {"no volumes", [] {}, imageSet({}), "This BMR backup set has no volumes configured."},
      {"critical missing", [] {}, imageSet({"D:"}, {"C:"}), "These critical volumes were configured but missing from the include list: C:."},
      {"malformed", [] {}, imageSet({"C:", "C", "CD:"}), "Volume identifiers must be of the form \"X:\" (got C, CD:)."},
      {"not elevated", [this] { elevated_ = false; }, imageSet({"C:"}),
       "wbadmin requires Administrator privileges (Backup Operators or Administrators)."},
      {"wbadmin missing",
       [this, &missing] {
         // The case takes away both the file and the where.exe answer. The file is not put back
         // afterwards, only the runner is, and the later cases still get past this check.
         fs::remove(drive("C") / "Windows/System32/wbadmin.exe");
         options_.processRunner = &missing;
       },
       imageSet({"C:"}), "wbadmin.exe is not available on this machine."},
      {"every letter taken", [] {}, imageSet({"C:", "D:", "E:", "F:"}), allTaken},
      {"no room", [this] { for (auto& v : volumes_) v.free = 1; }, imageSet({"C:"}), "No volume can hold this backup's staging copy"},
      {"existing tree",
       [this] {
         volumes_ = {{"C"}, {"D"}};
         fs::create_directories(drive("D") / "WindowsImageBackup");
       },
       imageSet({"C:"}), "D: already holds WindowsImageBackup"},
      {"removable only", [this] { volumes_ = {{"C"}, {"D", 1LL << 40, 1LL << 40, 2}}; }, imageSet({"C:"}), "D: is not a fixed volume"},
      {"link at Corvane",
       [this] {
         volumes_ = {{"C"}, {"D"}};
         // The tree made by an earlier case has to go first; otherwise D: would be refused for
         // holding WindowsImageBackup and the link would not be reached.
         fs::remove_all(drive("D") / "WindowsImageBackup");
         fs::create_directories(scratch_.root() / "elsewhere");
         fs::create_directory_symlink(scratch_.root() / "elsewhere", drive("D") / "Corvane");
       },
       imageSet({"C:"}), "Refusing to stage in D:\\Corvane: it is a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arrange steps change the fixture, so volumes_, elevated_ and the process runner are put
    // back after each case. A case that changes another member needs its own reset in this loop.
    const auto saved = volumes_;
    c.arrange();
    wbadminCalls_ = 0;
    const RunnerResult r = runImage(c.set);
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.errorMessage.value_or("").find(c.message), std::string::npos) << r.errorMessage.value_or("");
    EXPECT_EQ(wbadminCalls_, 0);
    EXPECT_TRUE(keysOf("bmr set.1", "manifests").empty());
    volumes_ = saved;
    elevated_ = true;
    options_.processRunner = &processes_;
  }
  EXPECT_TRUE(fs::is_empty(scratch_.root() / "elsewhere"));
}

// Shows where the version identifier comes from. The output line is used when its label can be
// read; otherwise the tree gives it, the folder "Backup 2024-01-15 083000" becoming
// 01/15/2024-08:30. With neither, the run fails.
TEST_F(BmrBackupRunnerTest, VersionIdentifierTable) {
  struct Case {
    const char* name;
    wsbsim::WbadminKnobs knobs;
    std::optional<std::string> id;  // none: the run fails
  };
  wsbsim::WbadminKnobs digitLine, localized, none, neither;
  digitLine.digitLineAfterVersion = true;
  localized.localizedLabel = true;
  none.noVersionLine = true;
  neither.noVersionLine = true;
  neither.noTree = true;
  const std::vector<Case> cases = {
      {"CRLF line", {}, "01/15/2024-08:30"},
      {"digit line after it", digitLine, "01/15/2024-08:30"},
      {"localized label: from the tree", localized, "01/15/2024-08:30"},
      {"no line: from the tree", none, "01/15/2024-08:30"},
      {"neither", neither, std::nullopt},
  };
  int minute = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wb_.knobs = c.knobs;
    // Five cases move the clock from 08:30:01 to 08:30:05, so each image has its own time while
    // the identifier, which has no seconds, stays at 08:30.
    wb_.now += std::chrono::seconds(1);
    if (!c.id) {
      EXPECT_THROW(runImage(imageSet({"C:"})), StateError);
      continue;
    }
    const RunnerResult r = runImage(imageSet({"C:"}));
    ASSERT_TRUE(r.success) << r.errorMessage.value_or("");
    EXPECT_EQ(readManifest(r.manifestKey)["wbadmin_version_id"], *c.id);
    ++minute;
  }
  // The table ends with the failing case, so this covers the clean-up after a failure as well as
  // after a success.
  EXPECT_FALSE(stagingLeftOn("D"));
}

// The error must carry both the exit code and the tool's own text. FAIL() ends the test if the run
// returns without throwing.
TEST_F(BmrBackupRunnerTest, AFailingWbadminRaisesAfterCleanUp) {
  wb_.knobs.exitCode = 2;
  try {
    runImage(imageSet({"C:"}));
    FAIL() << "no error";
  } catch (const StateError& e) {
    EXPECT_NE(e.message().find("wbadmin start backup exit=2: "), std::string::npos);
    EXPECT_NE(e.message().find("stopped before completing"), std::string::npos);  // stdout: stderr is empty
  }
  EXPECT_FALSE(stagingLeftOn("D"));
  EXPECT_TRUE(keysOf("bmr set.1", "manifests").empty());
}

TEST_F(BmrBackupRunnerTest, ATreePathNoRestoreAcceptsFailsTheBackup) {
  // The name changes only when wbadmin is about to start, so the earlier steps run as usual and
  // the failure comes from the "SRV+01" folder in the produced tree.
  beforeWbadmin_ = [this](const ProcessRequest&) { wb_.computerName = "SRV+01"; };
  EXPECT_THROW(runImage(imageSet({"C:"})), StateError);
  EXPECT_TRUE(keysOf("bmr set.1", "manifests").empty());
  EXPECT_FALSE(stagingLeftOn("D"));
}

// Each case drops one part of the tree and expects the error to name it. No pack may exist
// afterwards either, so the check has to come before the upload. The expected number of disks
// follows the included volumes: {"C:", "D:"} with one disk dropped reads 2 included, found 1,
// while System State expects 1.
TEST_F(BmrBackupRunnerTest, ATreeMissingWhatARecoveryReadsFailsNamingItAndStoresNothing) {
  struct Case {
    const char* name;
    bool systemState;
    std::function<void(wsbsim::WbadminKnobs&)> knob;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"no backup description", false, [](auto& k) { k.missingFile = true; },
       "WindowsImageBackup\\SRV01\\Backup 2024-01-15 083000\\BackupSpecs.xml (the backup description)"},
      {"no catalog", false, [](auto& k) { k.missingCatalog = true; },
       "WindowsImageBackup\\SRV01\\Catalog\\GlobalCatalog (the catalog); "
       "WindowsImageBackup\\SRV01\\Catalog\\BackupGlobalCatalog (the catalog)"},
      {"a volume's disk missing", false, [](auto& k) { k.missingDisk = true; },
       "a virtual disk (.vhdx) in WindowsImageBackup\\SRV01\\Backup 2024-01-15 083000 for each of the 2 included "
       "volumes (found 1)"},
      {"System State without its description", true, [](auto& k) { k.missingFile = true; }, "BackupSpecs.xml"},
      {"System State without its disk", true, [](auto& k) { k.missingDisk = true; },
       "for each of the 1 included volume (found 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wb_.knobs = {};
    c.knob(wb_.knobs);
    const BackupSet set = c.systemState ? systemStateSet() : imageSet({"C:", "D:"});
    try {
      c.systemState ? runSystemState(set) : runImage(set);
      ADD_FAILURE() << "the run stored an incomplete tree";
    } catch (const StateError& e) {
      EXPECT_NE(e.message().find("lacks what a recovery reads, so nothing was stored as a restore point. Missing: "),
                std::string::npos)
          << e.message();
      EXPECT_NE(e.message().find(c.named), std::string::npos) << e.message();
    }
    EXPECT_TRUE(keysOf(set.id(), "manifests").empty());
    EXPECT_TRUE(keysOf(set.id(), "packs").empty());
    // The staging volume depends on the set: D: is ruled out when it is imaged, but not every case
    // images it, so all three letters are checked.
    for (const char* letter : {"D", "E", "F"}) EXPECT_FALSE(stagingLeftOn(letter)) << letter;
  }
  // The whole tree stores.
  wb_.knobs = {};
  // The same set without a fault succeeds, which shows that the errors above come from the dropped
  // parts.
  EXPECT_TRUE(runImage(imageSet({"C:", "D:"})).success);
}

TEST_F(BmrBackupRunnerTest, ANonAsciiComputerNameBacksUpAndRestores) {
  ::setenv("COMPUTERNAME", "SERVEUR-ÉTÉ", 1);
  // The environment and the simulated tool carry the same name. Each "É" takes two bytes in UTF-8,
  // and the name has to come through backup, manifest and restore unchanged.
  wb_.computerName = "SERVEUR-ÉTÉ";
  const RunnerResult r = runImage(imageSet({"C:"}));
  ASSERT_TRUE(r.success) << r.errorMessage.value_or("");
  BmrRestoreRunner restore(restorePoint(imageSet({"C:"}), r.manifestKey), "F:\\", restoreOptions());
  EXPECT_TRUE(restore.restore().success);
  EXPECT_TRUE(fs::is_directory(drive("F") / "WindowsImageBackup/SERVEUR-ÉTÉ"));
}

// Shows two outcomes of a cancellation. Before the upload it ends the run with a message and no
// manifest; during the last file the manifest is still written with the completed files, and
// errorMessage stays empty.
TEST_F(BmrBackupRunnerTest, CancellationCases) {
  // Cancelled while wbadmin runs: wbadmin finishes, nothing is stored, staging goes.
  CancellationToken token;
  beforeWbadmin_ = [&token](const ProcessRequest&) { token.cancel(); };
  RunnerResult r = runImage(imageSet({"C:"}), token);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.errorMessage, "cancelled by user");
  EXPECT_EQ(wbadminCalls_, 1);
  EXPECT_TRUE(keysOf("bmr set.1", "manifests").empty());
  EXPECT_FALSE(stagingLeftOn("D"));

  // Cancelled while the last file streams: that file fails, the rest is stored.
  beforeWbadmin_ = nullptr;
  CancellationToken late;
  std::string last;
  BmrBackupRunner runner(kUser, imageSet({"C:"}), backend_, 4, options_);
  r = runner.run(late, [&](const ImageBackupProgress& p) {
    // fileIndex counts from zero: with 12 files the last one reports 11, and 11 + 1 equals 12.
    if (p.phase == "uploading" && p.fileIndex + 1 == p.fileCount && p.fileCount > 0) {
      last = p.message;
      late.cancel();
    }
  });
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.errorMessage, std::nullopt);
  ASSERT_FALSE(r.manifestKey.empty());
  ASSERT_FALSE(r.files.empty());
  EXPECT_EQ(r.files.back().status, FileStatus::failed);
  EXPECT_EQ(r.files.back().path, last);
  // The failed file appears in r.files but not in the manifest, so the restore point does not list
  // a file whose content is incomplete.
  for (const Json& f : readManifest(r.manifestKey)["files"]) EXPECT_NE(f["relative_path"], last);
}

TEST_F(BmrBackupRunnerTest, ASecondImageStoresLittleAndEncryptedSetsStayEncrypted) {
  keys_->setPassphrase("correct horse");
  // The manifest of an encrypted set can only be read with this key, and the restore point at the
  // end needs it too.
  const std::optional<Bytes> key = currentKey();
  const RunnerResult first = runImage(imageSet({"C:", "D:"}));
  ASSERT_TRUE(first.success);
  Bytes big = patternBytes(300 * 1024, 2);
  // Flips one bit in a file of 307200 bytes. With content-defined chunks only those around offset
  // 1000 should change, so the second upload has to stay below a quarter of the first.
  big[1000] ^= 1;
  writeBytes(drive("D") / "data/archive.bin", big);
  wb_.now += std::chrono::minutes(1);
  const RunnerResult second = runImage(imageSet({"C:", "D:"}));
  ASSERT_TRUE(second.success);
  EXPECT_LT(second.bytesUploaded, first.bytesUploaded / 4);
  const Json m = readManifest(second.manifestKey, key);
  EXPECT_EQ(m["wbadmin_version_id"], "01/15/2024-08:31");
  EXPECT_FALSE(keysOf("bmr set.1", "packs").empty());
  // The packs carry the run's key marker.
  bool marker = false;
  for (const std::string& k : keysOf("bmr set.1", "packs")) marker |= k.find(".key-") != std::string::npos;
  EXPECT_TRUE(marker);

  // A process where the key is locked refuses; one without any key refuses
  // to add plaintext to this set.
  auto locked = makeService();
  options_.keys = locked.get();
  EXPECT_EQ(runImage(imageSet({"C:", "D:"})).errorMessage,
            "Backup encryption is locked. Unlock it from Settings → Security before running this backup.");
  auto other = makeService();
  // The other storage root holds no key, which sets this case apart from the locked one, where a
  // key exists but cannot be used.
  other->setStorageRoot(scratch_.root() / "other-keys");
  options_.keys = other.get();
  const RunnerResult refused = runImage(imageSet({"C:", "D:"}));
  EXPECT_FALSE(refused.success);
  EXPECT_NE(refused.errorMessage.value_or("").find("nothing was stored unencrypted"), std::string::npos);
  options_.keys = keys_.get();

  // Restored with the key: equal to what was backed up.
  BmrRestoreRunner restore(restorePoint(imageSet({"C:", "D:"}), second.manifestKey, key), "F:\\", restoreOptions());
  EXPECT_TRUE(restore.restore().success);
}

// A second run over an unchanged image adds no pack but still writes a manifest of its own, so it
// counts as a separate restore point.
TEST_F(BmrBackupRunnerTest, AnUnchangedImageStoresNoPackAndReportsEveryFileUnchanged) {
  const RunnerResult first = runImage(imageSet({"C:"}));
  ASSERT_TRUE(first.success);
  const std::size_t packs = keysOf("bmr set.1", "packs").size();
  // The same clock gives the same tree, byte for byte.
  const RunnerResult second = runImage(imageSet({"C:"}));
  ASSERT_TRUE(second.success);
  EXPECT_EQ(keysOf("bmr set.1", "packs").size(), packs);
  EXPECT_EQ(second.bytesUploaded, 0);
  EXPECT_NE(second.manifestKey, first.manifestKey);
  for (const FileReport& f : second.files) EXPECT_EQ(f.status, FileStatus::unchanged) << f.path;
  EXPECT_NE(logText(second.logPath).find("pack_skip reason=all_chunks_deduped"), std::string::npos);
}

// An index that cannot be rebuilt (its pack's bytes are garbage) hides the
// image's chunks from both earlier points; the next run stores them again
// from the volumes, and its warning says those points restore again rather
// than counting them as missing data.
TEST_F(BmrBackupRunnerTest, PointsHealedByWhatTheRunStoredAgainAreNotCountedAsMissingData) {
  const RunnerResult first = runImage(imageSet({"C:"}));
  ASSERT_TRUE(first.success);
  const RunnerResult second = runImage(imageSet({"C:"}));
  ASSERT_TRUE(second.success);
  // The second image is identical and adds no pack, so both points depend on the first run's pack
  // and index.
  std::string idx, pack;
  for (const std::string& k : keysOf("bmr set.1", "packs")) {
    if (k.ends_with(".idx")) idx = k;
    if (k.ends_with(".pack")) pack = k;
  }
  ASSERT_FALSE(idx.empty());
  ASSERT_TRUE(backend_->put(idx, toBytes("garbage, not an index")));
  // Keeps the length and replaces each byte, so the pack is still present but no index can be
  // rebuilt from it.
  ASSERT_TRUE(backend_->put(pack, Bytes(backend_->get(pack)->size(), 0x5a)));

  const RunnerResult third = runImage(imageSet({"C:"}));
  const std::string text = third.errorMessage.value_or("");
  EXPECT_NE(text.find("The index " + idx + " was damaged; the 2 restore points that needed it "
                      "restore again: this run stored what they missed again from the source. The index was left as "
                      "it is; no restore point misses data."),
            std::string::npos)
      << text;
  // Restoring the second point as well shows that the healing reaches a manifest written before
  // the damage.
  for (const RunnerResult* run : {&second, &third}) {
    BmrRestoreRunner restore(restorePoint(imageSet({"C:"}), run->manifestKey), "F:\\", restoreOptions());
    EXPECT_TRUE(restore.restore().success) << run->manifestKey;
  }
}

// With the start time fixed, both runs ask for the id 1700000000000. The second has to move on to
// 1700000000001, or its manifest would replace the first. The images differ, so an overwrite would
// lose data.
TEST_F(BmrBackupRunnerTest, RunsStartedInOneMillisecondNeverWriteOverEachOther) {
  ::setenv("CORVANE_TEST_RUN_START_MS", "1700000000000", 1);
  const RunnerResult first = runImage(imageSet({"C:"}));
  writeBytes(drive("C") / "Windows/explorer.exe", patternBytes(200 * 1024, 77));
  wb_.now += std::chrono::minutes(1);
  const RunnerResult second = runImage(imageSet({"C:"}));
  ::unsetenv("CORVANE_TEST_RUN_START_MS");
  // The variable is already cleared here, because a failing ASSERT leaves the test at once and
  // would pass the fixed time on to later tests.
  ASSERT_TRUE(first.success);
  ASSERT_TRUE(second.success);
  EXPECT_TRUE(first.manifestKey.ends_with("/1700000000000.json"));
  EXPECT_TRUE(second.manifestKey.ends_with("/1700000000001.json"));
  EXPECT_NE(logText(second.logPath).find("run_id moved to 1700000000001"), std::string::npos);
  // Both restore.
  for (const RunnerResult* r : {&first, &second}) {
    BmrRestoreRunner restore(restorePoint(imageSet({"C:"}), r->manifestKey), "F:\\", restoreOptions());
    EXPECT_TRUE(restore.restore().success);
    // Empties F: so that the next restore starts on a root without the previous tree.
    fs::remove_all(drive("F"));
    fs::create_directories(drive("F"));
  }
}

}  // namespace
}  // namespace corvane
