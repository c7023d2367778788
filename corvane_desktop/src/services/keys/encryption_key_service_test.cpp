/*
 * Drives the key service through its life on real files and checks what each operation leaves
 * behind: the error, the held key, the key files and the audit rows. The state-machine test
 * describes a session as a table of steps, and a runner takes snapshots, runs a step and compares.
 * Its steps share one service, so their order matters: a later step relies on the keys and files
 * an earlier one left. The remaining tests call the service directly for cases the table leaves
 * out, such as damaged files, the old verifier format, a blocked keystore and failed writes.
 */
#include "services/keys/encryption_key_service.h"

#include <gtest/gtest.h>

#include <functional>

#include "services/keys/argon2_kdf.h"
#include "services/keys/key_service_test_fixture.h"

namespace corvane {
namespace {

using testing_support::keyErrorOf;
using testing_support::KeyServiceTest;
using Kind = EncryptionUnlockError;

// What a step does to a key file. "absent" looks only at the state afterwards, "unchanged"
// compares the bytes before and after, and "written" needs a file whose bytes differ from before,
// so creating one counts too.
enum class FileChange { absent, unchanged, written };

// One row of the table. The expected state holds after the step whether it succeeds or throws, so
// a refused call also has its side effects checked. The message is compared only when an error
// kind is given.
struct Step {
  std::string name;
  std::function<void()> run;
  std::optional<Kind> errorKind;
  std::string errorMessage;
  bool configured;
  bool unlocked;
  FileChange kdf;
  FileChange verifier;
  // The detail of the newest audit row after the step; empty: no new row.
  std::string auditDetail;
};

class KeyStateMachineTest : public KeyServiceTest {
 protected:
  // An ASSERT that fails here returns from this function and drops the remaining steps, which
  // could not be judged once the state has gone astray. An EXPECT that fails lets the run go on.
  void runSteps(const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      // The snapshots must be taken before the step runs, because it may overwrite or remove the
      // files.
      auto kdfBefore = fileBytes(paths().kdfParamsPath);
      auto verifierBefore = fileBytes(paths().verifierPath);
      auto auditsBefore = audit_.count();

      auto error = keyErrorOf(step.run);
      if (step.errorKind) {
        ASSERT_TRUE(error) << "no error";
        EXPECT_EQ(error->kind(), *step.errorKind);
        EXPECT_EQ(error->message(), step.errorMessage);
      } else {
        ASSERT_FALSE(error) << error->what();
      }
      EXPECT_EQ(keys_->isConfigured(), step.configured);
      EXPECT_EQ(keys_->isUnlocked(), step.unlocked);
      // A locked service hands out no encryptor, so callers cannot go on encrypting with one
      // fetched after the lock.
      EXPECT_EQ(keys_->encryptor() != nullptr, step.unlocked);
      checkFile("kdf-params.json", step.kdf, kdfBefore, fileBytes(paths().kdfParamsPath));
      checkFile("verifier.bin", step.verifier, verifierBefore, fileBytes(paths().verifierPath));
      if (step.auditDetail.empty()) {
        EXPECT_EQ(audit_.count(), auditsBefore);
      } else {
        // Only the newest row is compared, since one step may add several: changePassphrase first
        // calls unlock, which records its own row, and then adds the row expected here.
        EXPECT_EQ(lastAudit().detail, step.auditDetail);
      }
      if (step.unlocked) {
        // The held envelope is what the verifier carries.
        Bytes verifier = *fileBytes(paths().verifierPath);
        // 121 bytes are one leading byte, the 60-byte wrapped key and a 60-byte check blob. Either
        // blob is 32 bytes of plaintext plus the 28 that AES-GCM adds as nonce and tag. The
        // wrapped key is therefore found at offsets 1 to 60.
        ASSERT_EQ(verifier.size(), 121u);
        EXPECT_EQ(Bytes(verifier.begin() + 1, verifier.begin() + 61), *keys_->masterKeyEnvelope());
      }
    }
  }

  static void checkFile(const char* name, FileChange expected, const std::optional<Bytes>& before,
                        const std::optional<Bytes>& after) {
    SCOPED_TRACE(name);
    switch (expected) {
      case FileChange::absent:
        EXPECT_FALSE(after);
        break;
      case FileChange::unchanged:
        EXPECT_EQ(before, after);
        break;
      case FileChange::written:
        // This ASSERT leaves only checkFile; the runner carries on with its other checks.
        ASSERT_TRUE(after);
        EXPECT_NE(before, after);
        break;
    }
  }
};

TEST_F(KeyStateMachineTest, SetLockUnlockChangeResetImport) {
  // These start empty and are filled while the steps run. The lambdas capture them by reference,
  // so a later step sees what an earlier one stored, and they must outlive the call to runSteps.
  std::optional<std::string> firstFingerprint;
  std::optional<Bytes> firstEnvelope;
  std::optional<KdfParams> params;
  std::optional<Bytes> changedEnvelope;

  const auto unchanged = FileChange::unchanged;
  const auto written = FileChange::written;
  const auto absent = FileChange::absent;
  auto& k = *keys_;
  // Building the table calls nothing on the service. A refused step must leave the state it found:
  // a change with a wrong old pass phrase stays unlocked, because unlock throws before it replaces
  // the held key.
  std::vector<Step> steps = {
      {"set", [&] { k.setPassphrase("alpha"); }, {}, "", true, true, written, written,
       "Encryption configured (Argon2id m=8KiB t=1 p=1)"},
      {"remember", [&] {
         firstFingerprint = k.activeDekFingerprint();
         firstEnvelope = k.masterKeyEnvelope();
         // These parameters still fit after the change to "beta", since changePassphrase keeps the
         // salt and costs. The import steps depend on that.
         params = k.kdfParams();
       }, {}, "", true, true, unchanged, unchanged, ""},
      {"set again", [&] { k.setPassphrase("other"); }, Kind::corruptKdfParams,
       "Encryption is already configured on this machine. Use changePassphrase() to rotate.", true, true, unchanged,
       unchanged, "Already configured (use Change Passphrase to rotate)"},
      {"lock", [&] { k.lock(); }, {}, "", true, false, unchanged, unchanged, "Locked"},
      {"lock locked", [&] { k.lock(); }, {}, "", true, false, unchanged, unchanged, ""},
      {"wrong pass phrase", [&] { k.unlock("beta"); }, Kind::wrongPassphrase,
       "Passphrase does not match the stored verifier", true, false, unchanged, unchanged, "Wrong passphrase"},
      {"unlock", [&] { k.unlock("alpha"); }, {}, "", true, true, unchanged, unchanged,
       "Unlocked (verifier v2, master-key indirection)"},
      {"change with wrong old", [&] { k.changePassphrase("nope", "beta"); }, Kind::wrongPassphrase,
       "Passphrase does not match the stored verifier", true, true, unchanged, unchanged,
       "Old passphrase did not unlock"},
      {"change", [&] { k.changePassphrase("alpha", "beta"); }, {}, "", true, true, unchanged, written,
       "Passphrase rotated (v2 — DEK preserved, chunks unaffected)"},
      {"same key, new envelope", [&] {
         // The change wraps the same data key under a KEK derived from the new pass phrase. The
         // fingerprint therefore stays while the envelope differs.
         EXPECT_EQ(k.activeDekFingerprint(), firstFingerprint);
         EXPECT_NE(k.masterKeyEnvelope(), firstEnvelope);
         // This envelope opens with "beta" and no longer with "alpha", which is why the later
         // import fails with the first and succeeds with the second.
         changedEnvelope = k.masterKeyEnvelope();
       }, {}, "", true, true, unchanged, unchanged, ""},
      {"old pass phrase refused", [&] { k.lock(), k.unlock("alpha"); }, Kind::wrongPassphrase,
       "Passphrase does not match the stored verifier", true, false, unchanged, unchanged, "Wrong passphrase"},
      {"new pass phrase", [&] { k.unlock("beta"); }, {}, "", true, true, unchanged, unchanged,
       "Unlocked (verifier v2, master-key indirection)"},
      {"reset", [&] { k.factoryReset(); }, {}, "", false, false, absent, absent,
       "Encryption metadata wiped — every backup orphaned"},
      {"reset again", [&] { k.factoryReset(); }, {}, "", false, false, absent, absent,
       "Encryption metadata wiped (was already unconfigured)"},
      {"unlock unconfigured", [&] { k.unlock("beta"); }, Kind::notConfigured,
       "No encryption configured on this machine. Set a passphrase first.", false, false, absent, absent,
       "Not configured"},
      {"import with wrong pass phrase", [&] { k.importFromManifest(*params, "alpha", *changedEnvelope); },
       Kind::wrongPassphrase, "Passphrase does not match the imported encryption setup", false, false, absent, absent,
       "Wrong passphrase for imported envelope"},
      {"import", [&] { k.importFromManifest(*params, "beta", *changedEnvelope); }, {}, "", true, true, written,
       written, "Imported encryption from manifest (cross-machine)"},
      {"imported setup is the old one", [&] {
         EXPECT_EQ(k.activeDekFingerprint(), firstFingerprint);
         EXPECT_EQ(k.kdfParams(), params);
         // Import keeps the given envelope byte for byte and makes only a new check blob, so the
         // old data key comes back unchanged after the reset.
         EXPECT_EQ(k.masterKeyEnvelope(), changedEnvelope);
       }, {}, "", true, true, unchanged, unchanged, ""},
      {"import again", [&] { k.importFromManifest(*params, "beta", *changedEnvelope); }, Kind::corruptKdfParams,
       "Encryption is already configured on this machine. Reset encryption before importing a setup from another "
       "machine.", true, true, unchanged, unchanged, "Already configured (factoryReset before importing)"},
      {"imported setup unlocks after lock", [&] { k.lock(), k.unlock("beta"); }, {}, "", true, true, unchanged,
       unchanged, "Unlocked (verifier v2, master-key indirection)"},
  };
  runSteps(steps);
}

TEST_F(KeyServiceTest, AuditMetadataOfSetupAndUnlock) {
  keys_->setPassphrase("alpha");
  auto setup = lastAudit();
  EXPECT_EQ(setup.eventType, EncryptionAuditEventType::setPassphrase);
  // Comparing the dumps covers the whole object: a missing or additional key fails as well as a
  // wrong value.
  EXPECT_EQ(setup.metadata->dump(),
            Json({{"kdf_algorithm", "argon2id"}, {"kdf_memory_kib", 8}, {"kdf_iterations", 1}, {"kdf_parallelism", 1},
                  {"verifier_version", 2}, {"dek_fingerprint", *keys_->activeDekFingerprint()},
                  {"cipher_backend", "bcrypt-windows"}})
                .dump());
  keys_->lock();
  EXPECT_ANY_THROW(keys_->unlock("wrong"));
  // The version is recorded for a failed unlock too, because the verifier's format is known before
  // the pass phrase is tried.
  EXPECT_EQ((*lastAudit().metadata)["verifier_version"], 2);
  EXPECT_EQ(lastAudit().eventType, EncryptionAuditEventType::unlockFailed);
}

TEST_F(KeyServiceTest, KeyFilesFollowTheStorageRootOverride) {
  // The root has to be set before the pass phrase, so that the key files are created under it.
  keys_->setStorageRoot(scratch_.root() / "selftest");
  keys_->setPassphrase("alpha");
  EXPECT_TRUE(std::filesystem::exists(scratch_.root() / "selftest" / "Corvane" / "encryption" / "verifier.bin"));
  EXPECT_TRUE(std::filesystem::exists(scratch_.root() / "selftest" / "Corvane" / "encryption" / "kdf-params.json"));
  // The default location must stay untouched while the override is in force.
  EXPECT_FALSE(std::filesystem::exists(scratch_.xdg() / "Corvane" / "encryption"));
  keys_->resetForDebug();
  EXPECT_FALSE(keys_->isUnlocked());
  EXPECT_FALSE(keys_->isConfigured());
}

TEST_F(KeyServiceTest, AnOverriddenStoreNeitherWritesNorClearsTheMachineKeystore) {
  // The real setup's keystore, cached under the background-rotation policy.
  keys_->setPassphrase("real");
  // Turning the policy on while unlocked caches the key at once; without this there would be no
  // keystore content to protect.
  keys_->setBackgroundRotationAllowed(true);
  auto before = keystoreMaterial();
  ASSERT_TRUE(before.has_value());
  keys_->lock();

  keys_->setStorageRoot(scratch_.root() / "selftest");
  keys_->setPassphrase("throw-away");
  keys_->changePassphrase("throw-away", "other");
  // The rotation takes "other", the pass phrase in force since the line above. Together these
  // calls cover setup, change, rotation and reset, which could each touch the keystore.
  keys_->beginDekRotation("other");
  keys_->completeDekRotation();
  keys_->resetForDebug();
  auto after = keystoreMaterial();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->wrappedEnvelope, before->wrappedEnvelope);
  EXPECT_EQ(after->activeDek, before->activeDek);
}

TEST_F(KeyServiceTest, StayUnlockedPolicyReportsAKeystoreThatCouldNotBeWrittenOrWiped) {
  keys_->setBackgroundRotationAllowed(false);
  keys_->setPassphrase("alpha");
  EXPECT_FALSE(keys_->serviceKeystoreHoldsKey());
  // The key is already held, so switching the policy on writes the keystore without another
  // unlock.
  keys_->setBackgroundRotationAllowed(true);
  EXPECT_TRUE(keys_->serviceKeystoreHoldsKey());
  keys_->setBackgroundRotationAllowed(false);
  EXPECT_FALSE(keys_->serviceKeystoreHoldsKey());
  EXPECT_FALSE(keystoreMaterial().has_value());

  // A folder where the keystore file belongs: it can be neither written nor
  // wiped, and both directions say so (after an audit record of the failure).
  std::filesystem::create_directories(ServiceScopedKeystore::resolvePath() / "blocker");
  EXPECT_THROW(keys_->setBackgroundRotationAllowed(true), StateError);
  EXPECT_FALSE(keys_->serviceKeystoreHoldsKey());
  EXPECT_EQ(lastAudit().outcome, EncryptionAuditOutcome::failure);
  // The choice stays on although the write failed; the exception reports the missing keystore, not
  // a rejected setting.
  EXPECT_TRUE(keys_->isBackgroundRotationAllowed());
  EXPECT_THROW(keys_->setBackgroundRotationAllowed(false), StateError);
  EXPECT_EQ(lastAudit().outcome, EncryptionAuditOutcome::failure);

  // Locked, turning the policy on has nothing to write: no failure.
  std::filesystem::remove_all(ServiceScopedKeystore::resolvePath());
  keys_->lock();
  EXPECT_NO_THROW(keys_->setBackgroundRotationAllowed(true));
  EXPECT_EQ(lastAudit().outcome, EncryptionAuditOutcome::success);
}

// setPassphrase writes the parameters before the verifier, so a stop between the two leaves just
// this file. It must not block a new setup, which overwrites it.
TEST_F(KeyServiceTest, LeftoverParametersFileDoesNotCountAsConfigured) {
  std::filesystem::create_directories(paths().kdfParamsPath.parent_path());
  writeFileAtomic(paths().kdfParamsPath, toBytes("{\"half\":\"written\"}"));
  EXPECT_FALSE(keys_->isConfigured());
  keys_->setPassphrase("alpha");
  EXPECT_EQ(KdfParams::fromJson(Json::parse(toString(*fileBytes(paths().kdfParamsPath)))), *keys_->kdfParams());
}

TEST_F(KeyServiceTest, UnlockRefusesMissingOrDamagedParameters) {
  keys_->setPassphrase("alpha");
  keys_->lock();
  Bytes goodParams = *fileBytes(paths().kdfParamsPath);

  // The verifier is still there: one missing file of the two is enough for "not configured".
  std::filesystem::remove(paths().kdfParamsPath);
  auto missing = keyErrorOf([&] { keys_->unlock("alpha"); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind(), Kind::notConfigured);

  struct Case {
    std::string content;
    std::string cause;
  };
  // The cases fail at successive stages: parsing, the JSON type, the algorithm name and the cost
  // limits. All of them stop before a key is derived.
  for (const auto& c : std::vector<Case>{
           {"not json", "parse"},
           {"[1]", "not a JSON object"},
           {R"({"algorithm":"scrypt","salt":"AAAAAAAAAAA="})", "Unsupported KDF algorithm \"scrypt\""},
           {R"({"algorithm":"argon2id","salt":"AAAAAAAAAAA=","memory_kib":99999999,"iterations":1,)"
            R"("parallelism":1,"hash_length":32})",
            "out of range: memory_kib=99999999"},
       }) {
    SCOPED_TRACE(c.content);
    writeFileAtomic(paths().kdfParamsPath, toBytes(c.content));
    auto error = keyErrorOf([&] { keys_->unlock("alpha"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::corruptKdfParams);
    EXPECT_EQ(error->message(), "KDF params file is corrupt or unreadable");
    // The message is the same for all cases, so the specific reason travels only in the attached
    // cause.
    EXPECT_TRUE(error->cause());
    EXPECT_NE(error->causeText().find(c.cause), std::string::npos) << error->causeText();
    EXPECT_EQ(lastAudit().detail, "KDF params file is corrupt");
    EXPECT_FALSE(keys_->isUnlocked());
  }
  // The verifier was never touched, so putting the parameters back is enough to unlock again.
  writeFileAtomic(paths().kdfParamsPath, goodParams);
  keys_->unlock("alpha");
  EXPECT_TRUE(keys_->isUnlocked());
}

// A setup written by an older version: the KEK is the data key and the
// verifier is one blob of random bytes under it.
TEST_F(KeyServiceTest, LegacyV1SetupUnlocksAndChangesKey) {
  // The files are written by hand because setPassphrase creates only v2 setups.
  KdfParams params = testing_support::fastKdfParams(Bytes(16, 3));
  SecretBytes kek = deriveKey("old", params);
  auto enc = createAesGcmEncryptor(kek.span());
  writeKdfParamsFile(paths(), params);
  writeVerifierFile(paths(), enc->encrypt(Bytes(32, 1)));

  EXPECT_EQ(keyErrorOf([&] { keys_->unlock("wrong"); })->kind(), Kind::wrongPassphrase);
  EXPECT_EQ((*lastAudit().metadata)["verifier_version"], 1);

  keys_->unlock("old");
  EXPECT_EQ(lastAudit().detail, "Unlocked (legacy v1 verifier — direct derivation)");
  EXPECT_FALSE(keys_->masterKeyEnvelope());
  // No wrapped key exists here, so the active key is the KEK itself and has its fingerprint.
  EXPECT_EQ(keys_->activeDekFingerprint(), dekFingerprintHex(kek.span()));
  EXPECT_FALSE(keystoreMaterial());  // nothing to cache without an envelope

  auto rotation = keyErrorOf([&] { keys_->beginDekRotation("old"); });
  EXPECT_EQ(rotation->message(),
            "DEK rotation requires v2 (master-key indirection) encryption. Reset encryption and set a new passphrase "
            "to migrate.");
  EXPECT_EQ(lastAudit().detail, "Legacy v1 verifier — rotation requires v2 indirection");

  std::string before = *keys_->activeDekFingerprint();
  keys_->changePassphrase("old", "new");
  EXPECT_EQ(lastAudit().detail, "Passphrase rotated (legacy v1 — old chunks orphaned)");
  // Unlike in v2, a new pass phrase means a new data key, because the key is derived from it. Data
  // under the old key does not open with the new one.
  EXPECT_NE(keys_->activeDekFingerprint(), before);
  // 60 bytes is a single encrypted blob of 32 random bytes, so the setup stays v1 and is not
  // turned into the 121-byte form.
  EXPECT_EQ(fileBytes(paths().verifierPath)->size(), 60u);
  keys_->lock();
  keys_->unlock("new");
  EXPECT_FALSE(keys_->masterKeyEnvelope());
}

TEST_F(KeyServiceTest, ImportRefusesBadInputBeforeDeriving) {
  KdfParams hostile = testing_support::fastKdfParams(Bytes(16, 1));
  hostile.memoryKib = 64LL * 1024 * 1024;  // 64 GiB: must never reach Argon2id

  // The costs are bad as well, but the length is checked first: 59 bytes is one short of a wrapped
  // key.
  auto shortBlob = keyErrorOf([&] { keys_->importFromManifest(hostile, "x", Bytes(59, 1)); });
  EXPECT_EQ(shortBlob->kind(), Kind::corruptKdfParams);
  EXPECT_EQ(shortBlob->message(), "Wrapped master key blob has the wrong length");
  EXPECT_EQ(lastAudit().detail, "Wrapped master key blob has the wrong length");

  // With 60 bytes the length passes and the cost check decides. 64 * 1024 * 1024 is 67108864 KiB,
  // 64 times the limit of 1048576.
  auto outOfRange = keyErrorOf([&] { keys_->importFromManifest(hostile, "x", Bytes(60, 1)); });
  EXPECT_EQ(outOfRange->kind(), Kind::corruptKdfParams);
  EXPECT_EQ(outOfRange->message(), "KDF params out of range: memory_kib=67108864 (allowed 8..1048576)");
  EXPECT_EQ(lastAudit().eventType, EncryptionAuditEventType::importFromManifest);
  EXPECT_FALSE(keys_->isConfigured());
}

TEST_F(KeyServiceTest, FailedKeyFileWriteLeavesStateAsItWas) {
  // A file where the key folder should be makes every key-file write fail.
  std::filesystem::path dir = paths().verifierPath.parent_path();
  std::filesystem::create_directories(dir.parent_path());
  writeFileAtomic(dir, toBytes("in the way"));
  // The write fails before the new key is taken into memory, so the service stays locked.
  EXPECT_ANY_THROW(keys_->setPassphrase("alpha"));
  EXPECT_EQ(lastAudit().detail, "Failed to configure encryption");
  EXPECT_EQ((*lastAudit().metadata)["error_class"], "FileSystemError");
  EXPECT_FALSE(keys_->isUnlocked());

  std::filesystem::remove(dir);
  keys_->setPassphrase("alpha");
  std::string fingerprint = *keys_->activeDekFingerprint();
  Bytes envelope = *keys_->masterKeyEnvelope();
  // The service remains unlocked in memory while its folder is moved aside, so the rotation fails
  // at writing and not for want of a key.
  std::filesystem::rename(dir, dir.parent_path() / "moved");
  writeFileAtomic(dir, toBytes("in the way"));
  EXPECT_ANY_THROW(keys_->beginDekRotation("alpha"));
  EXPECT_EQ(lastAudit().detail, "Failed to persist new wrapped DEK");
  EXPECT_EQ(keys_->activeDekFingerprint(), fingerprint);
  EXPECT_EQ(keys_->masterKeyEnvelope(), envelope);
  // A previous key is held only for a rotation in progress, so a start that failed must not leave
  // one.
  EXPECT_FALSE(keys_->previousDek());
}

TEST_F(KeyServiceTest, GettersHandOutCopies) {
  keys_->setPassphrase("alpha");
  Bytes envelope = *keys_->masterKeyEnvelope();
  Bytes copy = *keys_->masterKeyEnvelope();
  // XOR with 0xFF flips all eight bits, so the byte differs whatever its value was.
  copy[0] ^= 0xFF;
  EXPECT_EQ(*keys_->masterKeyEnvelope(), envelope);
}

}  // namespace
}  // namespace corvane
