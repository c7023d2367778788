// Encrypted sets under faults, through the real executable on a local
// folder store with encryption set up as a user does ("Stay unlocked
// between sessions" on):
//  - with the key set-up gone from this account (a reset, another user's
//    folder), `backup start` never adds plaintext to the set: not over an
//    encrypted newest backup, not over a damaged one, not over encrypted
//    packs whose manifests are gone, not over older encrypted manifests
//    under an empty newest one; the refusal says why and what to do;
//  - after a key rotation that finished without a set's points, the next
//    backup stores everything again but ends with a warning naming the set,
//    the destination and the earlier key (exit code 3, no "✓", the job row
//    says it), and retention never prunes the points it cannot open;
//  - while unlocked, an encrypted manifest whose body no longer
//    authenticates is named as damaged by `restore list` and `restore run`,
//    not counted as "encryption locked"; while locked, `restore run` says
//    the key is locked rather than that there are no restore points.
#include <algorithm>

#include "cli/commands.h"
#include "cli/keystore_encryption_test_fixture.h"
#include "services/keys/encryption_audit_service.h"
#include "services/protect/machine_protector.h"
#include "services/keys/key_files.h"
#include "services/keys/machine_keystore.h"
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

class EncryptionFaultsE2eTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    setUpKeystoreEncryption(db(), "correct horse");
    src_ = folder("Source");
    for (int i = 0; precious_.size() < 120000; ++i) precious_ += "precious line " + std::to_string(i) + "\n";
    writeFile(src_ / "precious.txt", precious_);
    store_ = folder("store");
    const CliRun run =
        cli({"sets", "create", "file", "Docs", "--source", src_.string(), "--local-path", store_.string()});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  }

  fs::path setFolder() { return store_ / "users" / "local-user" / "sets" / db().getBackupSets().front().id(); }

  std::vector<fs::path> manifests() {
    std::vector<fs::path> keys;
    for (const auto& e : fs::directory_iterator(setFolder() / "manifests")) keys.push_back(e.path());
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  // Backs up a change of the source; answers the run.
  CliRun backupChange(int n) {
    writeFile(src_ / "changing.txt", "change " + std::to_string(n) + "\n");
    return cli({"backup", "start", "Docs"});
  }

  // The key set-up of this account and the machine keystore gone, as after
  // a reset: the command line runs without any key.
  void loseTheKeySetup() {
    const EncryptionPaths paths = resolvePaths(std::nullopt);
    fs::rename(paths.verifierPath, scratch() / "verifier.bin.moved");
    fs::remove(ServiceScopedKeystore::resolvePath());
  }

  // The set's destinations become these folders.
  void setFolders(const std::vector<fs::path>& folders) {
    Json destinations = Json::array();
    for (const fs::path& f : folders) {
      destinations.push_back(Json{{"destination_id", "local_pc"}, {"local_path", f.string()}, {"cloud_config", nullptr}});
    }
    Json row = db().getBackupSets().front().toJson();
    row["destinations"] = destinations.dump();
    db().saveBackupSet(BackupSet::fromJson(row));
  }

  // No source's content lies in the store in the clear, and no pack is
  // marked as holding plaintext.
  void expectNothingInClear() { expectNothingInClear(store_); }
  void expectNothingInClear(const fs::path& store) {
    if (!fs::exists(store)) return;
    const std::string probe = precious_.substr(1000, 64);
    for (const auto& e : fs::recursive_directory_iterator(store)) {
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(readFile(e.path()).find(probe), std::string::npos) << "plaintext in " << e.path();
      EXPECT_EQ(e.path().string().find(".key-plain"), std::string::npos) << e.path();
    }
  }

  // A key rotation that finishes without moving any point of the set (its
  // folder was not seen): the key those points are under is forgotten, and
  // the machine keystore holds the new one.
  void rotateWithoutThePoints() {
    EncryptionAuditService audit(db());
    LocalMachineProtector protector;
    EncryptionKeyService keys(db(), audit, protector);
    keys.unlock("correct horse");
    keys.beginDekRotation("correct horse");
    keys.completeDekRotation();
  }

  // The set keeps `n` restore points per destination.
  void retainVersions(int n) {
    Json row = db().getBackupSets().front().toJson();
    row["type_metadata"] = Json{{"retain_versions", n}}.dump();
    db().saveBackupSet(BackupSet::fromJson(row));
  }

  fs::path src_;
  fs::path store_;
  std::string precious_;
};

TEST_F(EncryptionFaultsE2eTest, ABackupOverPointsUnderAnEarlierKeyWarnsAndRetentionKeepsThem) {
  retainVersions(2);
  for (int n = 0; n < 2; ++n) ASSERT_EQ(backupChange(n).exitCode, 0);
  const std::vector<fs::path> earlier = manifests();
  ASSERT_EQ(earlier.size(), 2u);
  rotateWithoutThePoints();

  // The run stores its point (every file again) but is no plain success.
  writeFile(src_ / "changing.txt", "change 2\n");
  CliRun run = cli({"backup", "start", "Docs", "--json"});
  EXPECT_EQ(run.exitCode, kExitBackupWarning) << run.out << run.err;
  EXPECT_EQ(run.err.find("✓"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("⚠ Backup complete"), std::string::npos) << run.err;
  const std::string warning = "The earlier restore points of \"Docs\" on Local PC (" + store_.string() +
                              ") are encrypted under an earlier key that this machine no longer has. This run stored "
                              "everything again; those points can be restored only with that earlier key (pass phrase).";
  EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
  const Json outcome = parseJson(run.out);
  EXPECT_EQ(outcome["success"], true);
  EXPECT_EQ(outcome.value("warning", Json()), warning);
  ASSERT_EQ(outcome["destinations"].size(), 1u);
  EXPECT_EQ(outcome["destinations"][0].value("warning", Json()), warning);
  EXPECT_FALSE(outcome["destinations"][0]["manifest_key"].is_null());
  // The job row the window and the background runner show says it.
  const std::vector<BackupJob> jobs = db().getBackupJobs();
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs.front().status(), "completed");
  EXPECT_EQ(jobs.front().errorMessage().value_or(""), warning);

  // The earlier points are listed as under an earlier key, never as locked.
  run = cli({"restore", "list", "Docs", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  Json listing = parseJson(run.out);
  EXPECT_EQ(listing["locked_count"], 0);
  EXPECT_EQ(listing["manifests"].size(), 1u);
  EXPECT_EQ(listing["earlier_key_manifests"].size(), 2u) << listing.dump();

  // Later runs chain on the new point; retention (two points) prunes the
  // new key's points only and keeps the ones it cannot open.
  for (int n = 3; n < 5; ++n) {
    run = backupChange(n);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("✓ Backup complete"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("retention: kept 2 restore point(s) encrypted under an earlier key"), std::string::npos)
        << run.out;
  }
  for (const fs::path& m : earlier) EXPECT_TRUE(fs::exists(m)) << m;
  EXPECT_EQ(manifests().size(), 4u);
  run = cli({"restore", "list", "Docs", "--json"});
  listing = parseJson(run.out);
  EXPECT_EQ(listing["manifests"].size(), 2u);
  EXPECT_EQ(listing["earlier_key_manifests"].size(), 2u) << listing.dump();
}

TEST_F(EncryptionFaultsE2eTest, AnEncryptedSetIsNeverBackedUpInClear) {
  for (int n = 0; n < 2; ++n) ASSERT_EQ(backupChange(n).exitCode, 0);
  loseTheKeySetup();

  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"the newest backup is encrypted", [] {}, "is encrypted"},
      {"the newest manifest is damaged",
       [&] {
         std::string bytes = readFile(manifests().back());
         bytes[0] ^= 0x01;  // no longer a JSON object
         writeFile(manifests().back(), bytes);
       },
       "encrypted"},
      {"the manifests are gone, the encrypted packs remain",
       [&] {
         for (const fs::path& m : manifests()) fs::remove(m);
       },
       "their packs are stored under an encryption key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const CliRun run = backupChange(10);
    EXPECT_NE(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ((run.out + run.err).find("✓ Backup complete"), std::string::npos) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.why), std::string::npos) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find("nothing was stored unencrypted"), std::string::npos) << run.out << run.err;
    expectNothingInClear();
  }
}

// The clear-text decision looks at every manifest of the set, not only its
// newest: with the pack key markers gone and the newest manifest replaced by
// an empty object, the older encrypted manifests still refuse the run.
TEST_F(EncryptionFaultsE2eTest, AnEmptyNewestManifestOverEncryptedOnesIsNoWayToClearText) {
  for (int n = 0; n < 4; ++n) ASSERT_EQ(backupChange(n).exitCode, 0);
  loseTheKeySetup();
  int markers = 0;
  for (const auto& e : fs::directory_iterator(setFolder() / "packs")) {
    if (e.path().filename().string().find(".key-") == std::string::npos) continue;
    fs::remove(e.path());
    ++markers;
  }
  ASSERT_GT(markers, 0);
  writeFile(manifests().back(), "{}");

  const CliRun run = backupChange(10);
  EXPECT_NE(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ((run.out + run.err).find("✓ Backup complete"), std::string::npos) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find("are encrypted (its manifest "), std::string::npos) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find("nothing was stored unencrypted"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(manifests().size(), 4u);
  expectNothingInClear();
}

TEST_F(EncryptionFaultsE2eTest, ADamagedEncryptedManifestIsDamageWhileUnlockedAndALockIsALock) {
  for (int n = 0; n < 3; ++n) ASSERT_EQ(backupChange(n).exitCode, 0);
  CliRun run = cli({"restore", "list", "Docs", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const Json before = parseJson(run.out)["manifests"];
  ASSERT_EQ(before.size(), 3u);
  // The middle point (the list is newest first).
  const std::string version = std::to_string(before[1]["version_ts"].get<std::int64_t>());

  // One character of the middle manifest's encrypted body changed: still
  // JSON, but its body no longer authenticates.
  const fs::path middle = manifests()[1];
  std::string bytes = readFile(middle);
  const std::size_t body = bytes.find("\"encrypted_body\":\"");
  ASSERT_NE(body, std::string::npos);
  char& c = bytes[body + 40];
  c = c == 'A' ? 'B' : 'A';
  writeFile(middle, bytes);
  const std::string key = fs::relative(middle, store_).string();

  run = cli({"restore", "list", "Docs"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("encryption locked"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("manifest " + key + " skipped — damaged"), std::string::npos) << run.out;
  run = cli({"restore", "list", "Docs", "--json"});
  const Json listing = parseJson(run.out);
  EXPECT_EQ(listing["manifests"].size(), 2u);
  EXPECT_EQ(listing["locked_count"], 0);
  EXPECT_EQ(listing["damaged_manifests"], Json::array({key}));

  run = cli({"restore", "run", "Docs", "--output", (scratch() / "out").string(), "--version", version});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE((run.out + run.err).find("The manifest " + key + " is damaged"), std::string::npos) << run.out << run.err;
  // The next backup does not take the damage for a lock either.
  run = backupChange(3);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("encryption locked"), std::string::npos) << run.out;

  // Locked (the keystore gone): the refusal says so.
  fs::remove(ServiceScopedKeystore::resolvePath());
  run = cli({"restore", "run", "Docs", "--output", (scratch() / "locked").string()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE((run.out + run.err).find("because backup encryption is locked"), std::string::npos) << run.out << run.err;
  EXPECT_EQ((run.out + run.err).find("damaged"), std::string::npos) << run.out << run.err;
}

// The clear-text refusal is decided for the run, before any destination is
// written: with the key set-up gone, a set whose two folders hold encrypted
// backups and whose third folder is new stores nothing in clear anywhere,
// the new folder included, and says why for each.
TEST_F(EncryptionFaultsE2eTest, OneDestinationProvingTheSetEncryptedProtectsEveryDestination) {
  const fs::path second = folder("second");
  setFolders({store_, second});
  for (int n = 0; n < 2; ++n) ASSERT_EQ(backupChange(n).exitCode, 0);
  loseTheKeySetup();
  const fs::path fresh = scratch() / "fresh";
  setFolders({store_, second, fresh});

  const CliRun run = backupChange(10);
  EXPECT_NE(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ((run.out + run.err).find("✓"), std::string::npos) << run.out << run.err;
  EXPECT_EQ((run.out + run.err).find("uploaded"), std::string::npos) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find("nothing was stored unencrypted"), std::string::npos) << run.out << run.err;
  for (const fs::path& store : {store_, second, fresh}) {
    SCOPED_TRACE(store.string());
    expectNothingInClear(store);
  }
  EXPECT_EQ(manifests().size(), 2u);
}

}  // namespace
}  // namespace corvane::clitest
