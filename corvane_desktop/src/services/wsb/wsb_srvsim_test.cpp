// The image and System State runners end to end against srvsim run as
// wbadmin.exe and vssadmin.exe in a simulated host (the core answers
// where.exe, the administrator test and Get-Volume), through the real
// process seam and drive map.

#include <gtest/gtest.h>

#include <fstream>

#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/jobs/runner_factory.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/keys_test_fixture.h"
#include "services/protect/machine_protector.h"
#include "services/storage/local_backend.h"
#include "services/wsb/bmr_backup_runner.h"
#include "services/wsb/bmr_restore_runner.h"
#include "services/wsb/system_state_backup_runner.h"
#include "services/wsb/system_state_restore_runner.h"
#include "testing/sim_host.h"
#include "winhost/windows_tools.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using winsim::Json;

// Fills the file from a linear congruential generator whose 32-bit state wraps on overflow. The
// same size and seed give the same bytes in every run, so contents can be compared by hash. An
// existing file is replaced, which the System State test uses to damage the hives.
void writeSeeded(const fs::path& p, std::size_t size, unsigned seed) {
  fs::create_directories(p.parent_path());
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 7;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    c = static_cast<char>(x >> 24);
  }
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// A file that cannot be opened reads as an empty string, so this can stand in a failure message
// even when the run wrote no log.
std::string fileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds a simulated host with two extra volumes, known file contents and a real key service on a
// scratch database. The tests run a backup through a runner, turn its manifest into a restore
// point with pointOf, and judge the result by the mapped files and the simulator's journal.
class WsbSimHost : public winsim::SimHost {
 protected:
  std::vector<Program> programs() const override {
    // One srvsim binary is registered under the paths of all five tools, so each call the runners
    // make to one of them reaches the same simulated host.
    return {{buildBinary("srvsim"),
             {windows_tools::kWbadmin, windows_tools::kVssadmin, windows_tools::kWhere, windows_tools::kPowerShell,
              windows_tools::kSc},
             {}}};
  }
  Json initialHost() const override {
    Json host = SimHost::initialHost();
    host["computer_name"] = "CORVANE-SRV01";
    constexpr std::uint64_t kGiB = 1ULL << 30;
    for (const char* l : {"E", "F"}) {
      // Sizes are in bytes: 300 * 2^30 for the volume and 290 * 2^30 free. The entries are
      // appended, so the volumes of the base host stay.
      host["volumes"].push_back({{"letter", l}, {"label", std::string("Vol") + l}, {"size", 300 * kGiB},
                                 {"free", 290 * kGiB}, {"file_system", "NTFS"}, {"drive_type", "Fixed"}});
    }
    return host;
  }
  void SetUp() override {
    SimHost::SetUp();
    for (const char* l : {"E", "F"}) fs::create_directories(root() / "drives" / l);
    for (const char* hive : {"SYSTEM", "SOFTWARE", "SAM", "SECURITY"}) {
      // The second letter is the seed because all four names start with S. Y, O, A and E differ,
      // so each hive gets its own content and a mix-up between them would change a hash.
      writeSeeded(mapped(std::string("C:\\Windows\\System32\\config\\") + hive), 300 * 1024, hive[1]);
    }
    writeSeeded(mapped("C:\\Windows\\explorer.exe"), 400 * 1024, 1);
    writeSeeded(mapped("D:\\Shares\\{team} (2024)\\plan.docx"), 200 * 1024, 2);
    writeSeeded(mapped("E:\\Logs\\app.log"), 50 * 1024, 3);
    // The order matters: the database factory is in place before LocalDb is built, the audit
    // service is built on the database, and the key service on both.
    installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>());
    db_ = std::make_unique<LocalDb>();
    audit_ = std::make_unique<EncryptionAuditService>(*db_, [] { return std::string("portable"); });
    EncryptionKeyService::Options options;
    // The salt is passed through unchanged; the other key derivation parameters come from the keys
    // test fixture.
    options.setupParams = [](Bytes salt) { return testing_support::fastKdfParams(std::move(salt)); };
    keys_ = std::make_unique<EncryptionKeyService>(*db_, *audit_, protector_, options);
  }
  void TearDown() override {
    // Released in the reverse of the order in SetUp, so that no service outlives the database it
    // was built on, and the factory is removed after the last user is gone.
    keys_.reset();
    audit_.reset();
    db_.reset();
    installDatabaseFactory(nullptr);
    SimHost::TearDown();
  }

  // The id doubles as the name. The destination path names dest1 whatever backend a test hands to
  // the runner, so a run to dest2 is steered by its backend argument and not by this field.
  BackupSet setOf(const std::string& id, const std::string& type, Json meta) const {
    return BackupSet(BackupSetFields{.id = id,
                                     .name = id,
                                     .backupType = type,
                                     .typeMetadata = meta,
                                     .destinationId = std::string("local_pc"),
                                     .destinationPath = (root() / "dest1").string()});
  }
  // Creating a folder that exists is no error, so a repeated call gives a new backend over the
  // same stored files.
  std::shared_ptr<BackupBackend> folder(const std::string& name) {
    fs::create_directories(root() / name);
    return std::make_shared<LocalBackend>(root() / name, "Local Folder");
  }
  ImageBackupOptions backupOptions() {
    ImageBackupOptions o;
    o.keys = keys_.get();
    o.storeLock.pollInterval = std::chrono::milliseconds(50);
    return o;
  }
  // Builds the restore point from what the backup stored, not from values kept in the test. The
  // key must name a manifest present in this backend. Its bytes are parsed as plain JSON with no
  // decryption step, so it suits manifests stored unencrypted.
  ManifestInfo pointOf(const BackupSet& set, BackupBackend& backend, const std::string& key) {
    const std::optional<Bytes> raw = backend.get(key);
    const Json m = Json::parse(raw->begin(), raw->end());
    return ManifestInfo{.key = key,
                        .type = m["type"],
                        .backupSetId = set.id(),
                        .backupSetName = set.name(),
                        .destinationId = set.destinationId(),
                        .destination = "Local Folder",
                        .backupSet = set,
                        .startedAt = IsoTime::localNow(),
                        .completedAt = IsoTime::localNow(),
                        .files = {},
                        .includePaths = {},
                        .storagePrefix = m["storage_prefix"].get<std::string>(),
                        .manifest = m};
  }
  ImageRestoreOptions restoreOptions(std::shared_ptr<BackupBackend> backend) {
    ImageRestoreOptions o;
    o.keys = keys_.get();
    o.backend = std::move(backend);
    return o;
  }
  // Each matching journal line overwrites the one before, so the newest wbadmin call that recorded
  // files wins. With no match the result is a null Json, whose size is 0.
  Json lastWbadminFiles() {
    Json files;
    for (const Json& line : journal()) {
      if (line.value("tool", "") == "wbadmin" && line.contains("extras") && line["extras"].contains("files")) {
        files = line["extras"]["files"];
      }
    }
    return files;
  }

  std::unique_ptr<LocalDb> db_;
  std::unique_ptr<EncryptionAuditService> audit_;
  LocalMachineProtector protector_;
  std::unique_ptr<EncryptionKeyService> keys_;
};

TEST_F(WsbSimHost, ImageOfThreeVolumesToTwoDestinationsRestoresWhereWbadminFindsIt) {
  const BackupSet set = setOf("image-1", "bmr", Json{{"volumes", {"C:", "D:", "E:"}}, {"critical_volumes", {"C:"}}});
  auto first = folder("dest1");
  auto second = folder("dest2");
  BmrBackupRunner one("user-1", set, first, 4, backupOptions());
  const RunnerResult r1 = one.run(CancellationToken());
  ASSERT_TRUE(r1.success) << r1.errorMessage.value_or("") << fileText(r1.logPath);
  // Read before the second run, because that run adds its own wbadmin lines to the journal and
  // lastWbadminFiles would then return those.
  const Json digests = lastWbadminFiles();
  // Without a lower bound, an empty list would let the hash loop below pass without comparing
  // anything.
  ASSERT_GE(digests.size(), 10u);
  BmrBackupRunner two("user-1", set, second, 4, backupOptions());
  const RunnerResult r2 = two.run(CancellationToken());
  ASSERT_TRUE(r2.success);
  // F: is not among the volumes of the set. Finding neither folder here also proves that the tree
  // checked after the restore was put there by the restore.
  EXPECT_FALSE(fs::exists(mapped("F:\\Corvane")));
  EXPECT_FALSE(fs::exists(mapped("F:\\WindowsImageBackup")));

  BmrRestoreRunner restore(pointOf(set, *first, r1.manifestKey), "F:\\", restoreOptions(first));
  const BmrRestoreResult restored = restore.restore();
  ASSERT_TRUE(restored.success) << fileText(restored.logPath);
  // The journal keys are paths relative to WindowsImageBackup, so each file is compared with the
  // hash recorded when the first backup wrote it.
  for (const auto& [rel, sha] : digests.items()) {
    EXPECT_EQ(sha256(mapped("F:\\WindowsImageBackup") / rel), sha.get<std::string>()) << rel;
  }
  const ProcessResult versions =
      runChild(windows_tools::kWbadmin, {"get", "versions", "-backupTarget:F:", "-machine:CORVANE-SRV01"});
  EXPECT_EQ(versions.exitCode, 0);
  EXPECT_NE(versions.out.find("Version identifier: "), std::string::npos) << versions.out;
  // No -vssFull: a copy backup.
  for (const Json& line : journal()) {
    // The journal covers the whole test, so both backups and the version query are checked.
    if (line.value("tool", "") != "wbadmin") continue;
    for (const Json& a : line["argv"]) EXPECT_NE(a.get<std::string>(), "-vssFull");
  }
}

TEST_F(WsbSimHost, TheRunnerFactoryRunsImageAndSystemStateSets) {
  const RunnerFactory factory = defaultRunnerFactory();
  ASSERT_NE(factory.find("bmr"), nullptr);
  ASSERT_NE(factory.find("sysstate"), nullptr);
  EXPECT_EQ(traitsForBackupType("bmr").successNoun, "image files captured");
  // The factory's entry builds the runner as every road does: the real
  // process seam, the host's drive map and the process's key service.
  const BackupSet set = setOf("image-2", "bmr", Json{{"volumes", {"C:"}}, {"critical_volumes", {"C:"}}});
  std::vector<std::string> phases;
  RunnerRequest request;
  request.set = &set;
  request.userId = "user-1";
  request.streamConcurrency = 4;
  request.onProgress = [&phases](const RunnerProgress& p) {
    // Repeats in a row collapse to one entry: uploading, uploading, complete is kept as uploading,
    // complete. A phase that came back later would be listed again and fail the comparison.
    if (phases.empty() || phases.back() != p.phase) phases.push_back(p.phase);
  };
  const RunnerResult r = factory.require("bmr").runOne(request, folder("dest1"));
  ASSERT_TRUE(r.success) << r.errorMessage.value_or("") << fileText(r.logPath);
  EXPECT_GT(r.filesProcessed, 5);
  EXPECT_EQ(phases, (std::vector<std::string>{"precheck", "wbadmin", "enumerate", "uploading", "complete", "cleanup"}));
}

TEST_F(WsbSimHost, SystemStateBackupRestoreAndRebootBringTheHivesBack) {
  auto dest = folder("dest1");
  const BackupSet set = setOf("ss-1", "sysstate", Json{{"roles_detected", {{"dns", false}}}});
  // An unstable writer does not fail the backup; it is named in the run's log, which is checked
  // after the run.
  setKnob("vssadmin_unstable");
  SystemStateBackupRunner backup("user-1", set, dest, 4, backupOptions());
  const RunnerResult r = backup.run(CancellationToken());
  ASSERT_TRUE(r.success) << r.errorMessage.value_or("") << fileText(r.logPath);
  EXPECT_NE(fileText(r.logPath).find("unstable_writers=\"Registry Writer\""), std::string::npos);

  std::map<std::string, std::string> original;
  for (const char* h : {"SYSTEM", "SOFTWARE", "SAM", "SECURITY"}) {
    // The hash is taken after the backup and just before the hive is overwritten with 1000 other
    // bytes. A restore that did nothing would leave the short file and fail the final comparison.
    original[h] = sha256(mapped(std::string("C:\\Windows\\System32\\config\\") + h));
    writeSeeded(mapped(std::string("C:\\Windows\\System32\\config\\") + h), 1000, 42);
  }
  SystemStateRestoreRunner restore(pointOf(set, *dest, r.manifestKey), restoreOptions(dest));
  const SystemStateRestoreResult restored = restore.restore();
  ASSERT_TRUE(restored.success) << restored.error.value_or("") << fileText(restored.logPath);
  EXPECT_TRUE(restored.rebootRequired);
  // Holds when the staging folder is gone or is there but empty. The existence test comes first
  // because is_empty throws on a missing path.
  EXPECT_FALSE(fs::exists(mapped("C:\\Corvane\\sysstate-restore")) &&
               !fs::is_empty(mapped("C:\\Corvane\\sysstate-restore")));
  // The hives are compared after this simulated reboot, since the restore has reported that one is
  // required to finish.
  const ProcessResult reboot = runChild(buildBinary("srvsim"), {"reboot"});
  EXPECT_EQ(reboot.exitCode, 0) << reboot.err;
  for (const char* h : {"SYSTEM", "SOFTWARE", "SAM", "SECURITY"}) {
    EXPECT_EQ(sha256(mapped(std::string("C:\\Windows\\System32\\config\\") + h)), original[h]) << h;
  }
}

TEST_F(WsbSimHost, AFailingRecoveryKeepsStagingAndSetsNoReboot) {
  auto dest = folder("dest1");
  const BackupSet set = setOf("ss-2", "sysstate", Json::object());
  SystemStateBackupRunner backup("user-1", set, dest, 4, backupOptions());
  const RunnerResult r = backup.run(CancellationToken());
  ASSERT_TRUE(r.success);
  // Set after the backup has finished, so that the backup's own wbadmin call succeeds and the
  // recovery is the one that meets exit code 3.
  setKnob("wbadmin_exit", Json{{"code", 3}}, 1);
  SystemStateRestoreRunner restore(pointOf(set, *dest, r.manifestKey), restoreOptions(dest));
  const SystemStateRestoreResult failed = restore.restore();
  EXPECT_FALSE(failed.success);
  EXPECT_FALSE(failed.rebootRequired);
  EXPECT_NE(failed.error.value_or("").find("exit=3"), std::string::npos);
  // The staging path is a Windows path and must be mapped to its folder in the scratch tree. The
  // downloaded image is still there after the failed recovery.
  EXPECT_TRUE(fs::is_directory(mapped(failed.stagingPath) / "WindowsImageBackup"));
  const ProcessResult reboot = runChild(buildBinary("srvsim"), {"reboot"});
  EXPECT_TRUE(reboot.out.empty());  // nothing pending
}

}  // namespace
}  // namespace corvane
