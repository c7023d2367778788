// Two machines of one account back up to one shared folder, under the same
// account prefix. Machine A (this test's profile) holds machine B's set as
// a read-only mirror and rotates its data key; B runs the real executable in
// a profile of its own. Whether B adopted A's key setup (same data key) or
// has a key of its own, and whether A knows the mirror's owner or not:
//  - A's rotation aborts, then finishes (also one an earlier version planned
//    over B's set and halted on it, when resumed), says it left one set of
//    another device out, and leaves every byte of B's set as it was;
//  - B still restores every one of its points and backs up again on top of
//    them;
//  - A's listing of B's set never says B's points are under an earlier key
//    A lost: under A's adopted setup they are under another device's key.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include "cli/keystore_encryption_test_fixture.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/protect/machine_protector.h"
#include "services/rotation/dek_rotation_service.h"
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

constexpr const char* kUser = "5e7a0000-0000-4000-8000-00000000a11c";
constexpr const char* kDeviceA = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr const char* kDeviceB = "0a1b2c3d-0000-4000-8000-00000000000b";
constexpr const char* kPassA = "correct horse";
constexpr const char* kPassB = "battery staple";

class TwoMachineRotationE2eTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    store_ = folder("store");
    machineB_ = folder("machine-b");
    envB_ = {{"PROGRAMDATA", (machineB_ / "programdata").string()},
             {"XDG_DATA_HOME", (machineB_ / "appdata").string()},
             {"HOME", (machineB_ / "home").string()}};
    signInAs(db(), kDeviceA);
    setUpKeystoreEncryption(db(), kPassA);
    sourceA_ = folder("source-a");
    ASSERT_EQ(cli({"sets", "create", "file", "Mine", "--source", sourceA_.string(), "--local-path", store_.string()})
                  .exitCode,
              0);
    for (int v = 1; v <= 2; ++v) {
      writeFile(sourceA_ / "mine.txt", "machine A, version " + std::to_string(v) + "\n");
      const CliRun run = cli({"backup", "start", "Mine"});
      ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    }
  }

  // The account and this device, as a registered machine holds them; the
  // reports go to a closed port on loopback and fail at once.
  static void signInAs(LocalDb& db, const std::string& deviceId) {
    db.saveSetting("account_user_id", kUser);
    db.saveSetting("device_id", deviceId);
    db.saveSetting("supabase_url", "http://127.0.0.1:1/functions/v1");
  }

  // Runs `work` over machine B's database, in a child process whose
  // machine folders are B's.
  void inMachineB(const std::function<void(LocalDb&)>& work) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      try {
        for (const auto& [key, value] : envB_) ::setenv(key.c_str(), value.c_str(), 1);
        LocalDb db;
        work(db);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "machine B: %s\n", e.what());
        code = 1;
      }
      ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "machine B's profile was not prepared";
  }

  CliRun cliB(const std::vector<std::string>& args) { return runProgram(executable(), args, scratch(), "", envB_); }

  // B backs its folder up with a new version of its file; answers B's set id.
  std::string backUpB(int version) {
    writeFile(sourceB_ / "theirs.txt", "machine B, version " + std::to_string(version) + "\n");
    const CliRun run = cliB({"backup", "start", "Theirs"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const CliRun listed = cliB({"sets", "list", "--json"});
    return parseJson(listed.out)["sets"][0].value("id", "");
  }

  // Every point of B's set restores, through B's executable, to the version
  // of the file it was made of; answers how many there were.
  std::size_t expectEveryPointOfBRestores(const std::string& step) {
    const CliRun listed = cliB({"restore", "list", "Theirs", "--json"});
    EXPECT_EQ(listed.exitCode, 0) << listed.out << listed.err;
    const Json points = parseJson(listed.out)["manifests"];
    std::set<std::string> versions;
    for (const Json& point : points) {
      const std::string version = std::to_string(point["version_ts"].get<std::int64_t>());
      const fs::path out = scratch() / ("restored-" + step + "-" + version);
      const CliRun run = cliB({"restore", "run", "Theirs", "--output", out.string(), "--version", version});
      EXPECT_EQ(run.exitCode, 0) << version << "\n" << run.out << run.err;
      versions.insert(readFile(out / sourceB_.filename() / "theirs.txt"));
    }
    std::set<std::string> expected;
    for (std::size_t v = 1; v <= points.size(); ++v) expected.insert("machine B, version " + std::to_string(v) + "\n");
    EXPECT_EQ(versions, expected) << listed.out;
    return points.size();
  }

  fs::path store_;
  fs::path machineB_;
  fs::path sourceA_;
  fs::path sourceB_;
  std::map<std::string, std::string> envB_;
};

TEST_F(TwoMachineRotationE2eTest, ARotationLeavesAnotherDevicesSetUnderItsOwnersKey) {
  struct Case {
    const char* name;
    bool bAdoptedAsSetup;                       // false: B set up a key of its own
    std::optional<std::string> mirrorOwner;     // as A's database holds it
    bool resumeEarlierPlan = false;             // else A plans its rotation now
  };
  const std::vector<Case> cases = {
      {"B adopted A's setup, owner known", true, std::string(kDeviceB)},
      {"B under a key of its own, owner unknown", false, std::nullopt},
      {"B under a key of its own, a halted rotation resumed", false, std::string(kDeviceB), true},
  };
  ASSERT_FALSE(HasFatalFailure());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Machine B, a fresh profile each time, on the same account and store.
    fs::remove_all(machineB_);
    sourceB_ = folder(std::string("source-b-") + (c.bAdoptedAsSetup ? "adopted" : "own"));
    std::optional<KdfParams> paramsA;
    std::optional<Bytes> wrappedA;
    {
      EncryptionAuditService audit(db());
      LocalMachineProtector protector;
      EncryptionKeyService keys(db(), audit, protector);
      keys.unlock(kPassA);
      paramsA = keys.kdfParams();
      wrappedA = keys.masterKeyEnvelope();
    }
    ASSERT_TRUE(paramsA && wrappedA);
    inMachineB([&](LocalDb& db) {
      signInAs(db, kDeviceB);
      if (!c.bAdoptedAsSetup) {
        setUpKeystoreEncryption(db, kPassB);
        return;
      }
      EncryptionAuditService audit(db);
      LocalMachineProtector protector;
      EncryptionKeyService keys(db, audit, protector);
      keys.importFromManifest(*paramsA, kPassA, *wrappedA);
    });
    ASSERT_FALSE(HasFatalFailure());
    const CliRun created =
        cliB({"sets", "create", "file", "Theirs", "--source", sourceB_.string(), "--local-path", store_.string()});
    ASSERT_EQ(created.exitCode, 0) << created.out << created.err;
    std::string setB;
    for (int v = 1; v <= 2; ++v) setB = backUpB(v);
    ASSERT_FALSE(setB.empty());

    // A holds B's set as the synchronisation leaves it: read-only.
    db().saveBackupSet(BackupSet({.id = setB,
                                  .name = "Theirs",
                                  .includePaths = {sourceB_.string()},
                                  .scheduleType = "manual",
                                  .destinations = {DestinationConfig(BackupDestination::localPc, store_.string())},
                                  .owningDeviceId = c.mirrorOwner,
                                  .isRemoteMirror = true,
                                  .lastSyncedAt = IsoTime::parse("2026-12-01T10:00:00Z"),
                                  .remoteDirty = false}));
    const fs::path setsRoot = store_ / "users" / kUser / "sets";
    const FileMap bBefore = filesBelow(setsRoot / setB);
    std::string mineId;
    for (const BackupSet& set : db().getBackupSets())
      if (set.name() == "Mine") mineId = set.id();
    const FileMap aBefore = filesBelow(setsRoot / mineId / "manifests");

    // A rotates its data key as its window does: once stopped after its
    // first manifest and aborted (everything moved back), then to the end.
    {
      EncryptionAuditService audit(db());
      LocalMachineProtector protector;
      EncryptionKeyService keys(db(), audit, protector);
      keys.unlock(kPassA);
      DekRotationService::Options options;
      options.notifier = [](const std::string&, const std::string&) {};
      DekRotationService rotation(db(), keys, audit, options);
      rotation.setManifestEnumerator(accountManifestEnumerator(db(), audit));

      keys.beginDekRotation(kPassA);
      const DekRotationPlan stopped = rotation.plan();
      rotation.rotate(stopped.rotationId, [](const DekRotationProgress& item) {
        return dynamic_cast<const DekRotationChunkProgress*>(&item) != nullptr || item.manifestsDone < 1;
      });
      ASSERT_TRUE(rotation.status().active);
      rotation.abort(kPassA);
      EXPECT_FALSE(rotation.status().active);
      EXPECT_TRUE(filesBelow(setsRoot / setB) == bBefore);

      keys.beginDekRotation(kPassA);
      std::optional<DekRotationProgress> last;
      const DekRotationListener listen = [&](const DekRotationProgress& item) {
        last = item;
        return true;
      };
      if (c.resumeEarlierPlan) {
        // A rotation an earlier version planned over every set of the
        // account, halted on B's first manifest, resumed now.
        std::vector<DekRotationManifest> rows;
        for (const std::string& id : {mineId, setB}) {
          for (const auto& [name, bytes] : filesBelow(setsRoot / id / "manifests")) {
            rows.push_back({id, "local", "users/" + std::string(kUser) + "/sets/" + id + "/manifests/" + name});
          }
        }
        db().seedDekRotationManifests(rows, "rot-earlier");
        const auto halted = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.setId == setB; });
        db().updateDekRotationStatus("rot-earlier", halted->manifestStorageKey, "failed", "no key opens it");
        rotation.resume(listen);
      } else {
        const DekRotationPlan plan = rotation.plan();
        EXPECT_EQ(plan.manifestCount, 2);
        EXPECT_EQ(plan.otherDeviceSetsLeftOut, 1);
        rotation.rotate(plan.rotationId, listen);
        bool leftOutAudited = false;
        for (const auto& event : audit.recent()) {
          leftOutAudited |= event.detail == "Rotation planned: 2 manifest(s) of this machine's sets; 1 set of "
                                            "another device left out: it stays under its owner's key";
        }
        EXPECT_TRUE(leftOutAudited);
      }
      ASSERT_TRUE(last.has_value());
      EXPECT_FALSE(last->error.has_value()) << *last->error;
      EXPECT_TRUE(last->done);
      EXPECT_FALSE(rotation.status().active);
    }
    // A's own points moved; not one byte of B's set did.
    EXPECT_NE(filesBelow(setsRoot / mineId / "manifests"), aBefore);
    EXPECT_TRUE(filesBelow(setsRoot / setB) == bBefore);

    // A's listing of B's set never calls B's points lost to an earlier key
    // of A's: under B's own setup they are another machine's (import
    // offered); under A's adopted setup they are under B's key.
    const CliRun listedOnA = cli({"restore", "list", "Theirs", "--json"});
    ASSERT_EQ(listedOnA.exitCode, 0) << listedOnA.out << listedOnA.err;
    const Json onA = parseJson(listedOnA.out);
    EXPECT_EQ(onA["earlier_key_manifests"], Json::array()) << listedOnA.out;
    EXPECT_EQ(onA["other_device_key_manifests"].size(), c.bAdoptedAsSetup ? 2u : 0u) << listedOnA.out;
    if (c.bAdoptedAsSetup) {
      const CliRun textOnA = cli({"restore", "list", "Theirs"});
      EXPECT_NE(textOnA.out.find("skipped — encrypted under another device's key: restore it on the device that owns "
                                 "its set)"),
                std::string::npos)
          << textOnA.out;
    }

    EXPECT_EQ(expectEveryPointOfBRestores("after-rotation"), 2u);
    backUpB(3);
    EXPECT_EQ(expectEveryPointOfBRestores("chained"), 3u);

    db().deleteBackupSet(setB);
  }
}

}  // namespace
}  // namespace corvane::clitest
