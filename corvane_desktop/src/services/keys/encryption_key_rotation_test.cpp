// The key side of data-key rotation, the background-rotation policy, the
// machine keystore seen through the key service, and the cipher record.
#include <gtest/gtest.h>

#include "services/keys/key_service_test_fixture.h"
#include "services/keys/rotation_record.h"

namespace corvane {
namespace {

using testing_support::keyErrorOf;
using testing_support::KeyServiceTest;
using Kind = EncryptionUnlockError;

class RotationTest : public KeyServiceTest {
 protected:
  void SetUp() override {
    keys_->setPassphrase("alpha");
    firstFingerprint_ = *keys_->activeDekFingerprint();
    firstEnvelope_ = *keys_->masterKeyEnvelope();
  }
  std::string firstFingerprint_;
  Bytes firstEnvelope_;
};

TEST_F(RotationTest, BeginRefusals) {
  auto wrong = keyErrorOf([&] { keys_->beginDekRotation("beta"); });
  EXPECT_EQ(wrong->kind(), Kind::wrongPassphrase);
  EXPECT_EQ(wrong->message(), "Passphrase does not match the active encryption setup");
  EXPECT_EQ(lastAudit().detail, "Wrong passphrase");
  EXPECT_EQ(lastAudit().eventType, EncryptionAuditEventType::rotationBegin);

  keys_->beginDekRotation("alpha");
  auto again = keyErrorOf([&] { keys_->beginDekRotation("alpha"); });
  EXPECT_EQ(again->message(), "A DEK rotation is already in progress. Resume or abort it before starting a new one.");
  EXPECT_EQ(lastAudit().detail, "Rotation already in progress");

  keys_->lock();
  EXPECT_EQ(lastAudit().detail, "Locked (rotation transition state also cleared)");
  EXPECT_FALSE(keys_->previousDek());
  auto locked = keyErrorOf([&] { keys_->beginDekRotation("alpha"); });
  EXPECT_EQ(locked->kind(), Kind::notConfigured);
  EXPECT_EQ(locked->message(), "Encryption is not unlocked. Unlock before rotating.");
  EXPECT_EQ(lastAudit().detail, "Not unlocked — unlock before rotating");

  auto abort = keyErrorOf([&] { keys_->abortDekRotation("alpha"); });
  EXPECT_EQ(abort->kind(), Kind::corruptKdfParams);
  EXPECT_EQ(abort->message(), "No rotation in progress to abort");
  EXPECT_EQ(lastAudit().detail, "No rotation in progress");
}

TEST_F(RotationTest, BeginMintsANewKeyThatTheVerifierUnlocksTo) {
  keys_->beginDekRotation("alpha");
  EXPECT_NE(keys_->activeDekFingerprint(), firstFingerprint_);
  EXPECT_EQ(dekFingerprintHex(keys_->previousDek()->span()), firstFingerprint_);
  EXPECT_EQ(keys_->previousMasterKeyEnvelope(), firstEnvelope_);
  ASSERT_TRUE(keys_->rotationStartedAt());
  EXPECT_EQ(keys_->rotationStartedAt()->back(), 'Z');
  auto begin = lastAudit();
  EXPECT_EQ(begin.detail, "DEK rotation started — new key minted");
  EXPECT_EQ((*begin.metadata)["previous_dek_fingerprint"], firstFingerprint_);
  EXPECT_EQ((*begin.metadata)["new_dek_fingerprint"], *keys_->activeDekFingerprint());
  // The keystore holds the new key at once.
  EXPECT_EQ(dekFingerprintHex(keystoreMaterial()->activeDek), *keys_->activeDekFingerprint());

  // Another process unlocking with the pass phrase gets the new key.
  auto other = makeService();
  other->unlock("alpha");
  EXPECT_EQ(other->activeDekFingerprint(), keys_->activeDekFingerprint());
}

TEST_F(RotationTest, AbortRestoresTheFirstKeyAndTheKeystoreFollowsThePolicy) {
  keys_->beginDekRotation("alpha");
  std::string discarded = *keys_->activeDekFingerprint();
  auto wrong = keyErrorOf([&] { keys_->abortDekRotation("beta"); });
  EXPECT_EQ(wrong->message(), "Passphrase does not match the rotation's starting setup");
  EXPECT_EQ(lastAudit().detail, "Wrong passphrase");

  keys_->abortDekRotation("alpha");
  EXPECT_EQ(keys_->activeDekFingerprint(), firstFingerprint_);
  EXPECT_EQ(keys_->masterKeyEnvelope(), firstEnvelope_);
  EXPECT_FALSE(keys_->previousDek());
  EXPECT_FALSE(keys_->rotationStartedAt());
  // "Stay unlocked" is on: the restored key replaces the discarded one in
  // the keystore, and nothing of the rotation is left beside the key files.
  ASSERT_TRUE(keystoreMaterial());
  EXPECT_EQ(dekFingerprintHex(keystoreMaterial()->activeDek), firstFingerprint_);
  EXPECT_FALSE(std::filesystem::exists(ServiceScopedKeystore::resolvePreviousPath()));
  EXPECT_FALSE(std::filesystem::exists(keys_->rotationRecordFile()));
  auto abort = lastAudit();
  EXPECT_EQ(abort.detail, "DEK rotation aborted — reverted to previous key");
  EXPECT_EQ((*abort.metadata)["discarded_dek_fingerprint"], discarded);
  EXPECT_EQ((*abort.metadata)["restored_dek_fingerprint"], firstFingerprint_);
  EXPECT_TRUE((*abort.metadata)["rotation_aborted_at"].is_string());

  keys_->lock();
  keys_->unlock("alpha");
  EXPECT_EQ(keys_->activeDekFingerprint(), firstFingerprint_);
}

TEST_F(RotationTest, CompleteKeepsTheNewKeyAndForgetsThePrevious) {
  keys_->beginDekRotation("alpha");
  std::string newFingerprint = *keys_->activeDekFingerprint();
  keys_->completeDekRotation();
  EXPECT_EQ(keys_->activeDekFingerprint(), newFingerprint);
  EXPECT_FALSE(keys_->previousDek());
  EXPECT_FALSE(keys_->previousMasterKeyEnvelope());
  EXPECT_FALSE(keys_->rotationStartedAt());
  auto complete = lastAudit();
  EXPECT_EQ(complete.detail, "DEK rotation finalized — previous key cleared");
  EXPECT_EQ((*complete.metadata)["active_dek_fingerprint"], newFingerprint);
  EXPECT_TRUE((*complete.metadata)["rotation_started_at"].is_string());
}

TEST_F(RotationTest, TheKeystoreAfterARotationEndsFollowsThePolicy) {
  for (bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "stay unlocked on" : "stay unlocked off");
    keys_->setBackgroundRotationAllowed(allowed);
    keys_->beginDekRotation("alpha");
    EXPECT_EQ(std::filesystem::exists(ServiceScopedKeystore::resolvePreviousPath()), allowed);
    keys_->completeDekRotation();
    EXPECT_FALSE(std::filesystem::exists(ServiceScopedKeystore::resolvePreviousPath()));
    EXPECT_FALSE(std::filesystem::exists(keys_->rotationRecordFile()));
    // What the switch promises: the background runner and the command line
    // find the key in force, or nothing when the switch is off.
    auto background = makeService();
    EXPECT_EQ(background->unlockFromServiceKeystore(), allowed);
    if (allowed) EXPECT_EQ(background->activeDekFingerprint(), keys_->activeDekFingerprint());
  }
}

TEST_F(RotationTest, AStartWhoseVerifierWasNeverWrittenLeavesNoRotationBehind) {
  keys_->beginDekRotation("alpha");
  // As if the process died between the record and the verifier: the
  // verifier still names the first key.
  const Bytes record = *fileBytes(keys_->rotationRecordFile());
  keys_->abortDekRotation("alpha");
  writeFileAtomic(keys_->rotationRecordFile(), record);
  auto next = makeService();
  next->unlock("alpha");
  EXPECT_EQ(next->activeDekFingerprint(), firstFingerprint_);
  EXPECT_FALSE(next->previousDek());
  EXPECT_FALSE(std::filesystem::exists(next->rotationRecordFile()));
  next->beginDekRotation("alpha");
}

// The verifier decides which key is in use. An Abort & Revert cut off after
// it reverted the verifier, before the machine keystore followed, leaves the
// keystore holding the discarded key: a process unlocking from it takes the
// key the verifier names from the rotation's keystore file beside (and
// writes the keystore back), or, when that is not there either, does not
// unlock at all and says why, until the pass phrase writes it again.
TEST_F(RotationTest, AKeystoreHoldingAnotherKeyThanTheVerifierNamesIsNeverUsed) {
  const Bytes firstVerifier = *fileBytes(paths().verifierPath);
  for (bool besideKept : {true, false}) {
    SCOPED_TRACE(besideKept ? "the previous key beside the keystore" : "nothing beside the keystore");
    keys_->beginDekRotation("alpha");
    const std::string discarded = *keys_->activeDekFingerprint();
    writeFileAtomic(paths().verifierPath, firstVerifier, 0600);
    if (!besideKept) ServiceScopedKeystore::clear(ServiceScopedKeystore::resolvePreviousPath());

    auto next = makeService();
    EXPECT_EQ(next->unlockFromServiceKeystore(), besideKept);
    if (besideKept) {
      EXPECT_EQ(next->activeDekFingerprint(), firstFingerprint_);
      EXPECT_FALSE(next->previousDek());
      EXPECT_EQ(dekFingerprintHex(keystoreMaterial()->activeDek), firstFingerprint_);
      EXPECT_EQ((*lastAudit().metadata)["followed_verifier"], true);
    } else {
      EXPECT_FALSE(next->isUnlocked());
      ASSERT_TRUE(next->keystoreProblem());
      EXPECT_NE(next->keystoreProblem()->find("Unlocking with your passphrase writes it again."), std::string::npos);
      EXPECT_EQ(lastAudit().detail, "Service keystore holds another key than the verifier names");
      EXPECT_EQ(dekFingerprintHex(keystoreMaterial()->activeDek), discarded);
      // The pass phrase unlocks the verifier's key and the keystore follows.
      next->unlock("alpha");
      EXPECT_EQ(next->activeDekFingerprint(), firstFingerprint_);
      EXPECT_FALSE(next->keystoreProblem());
      EXPECT_EQ(dekFingerprintHex(keystoreMaterial()->activeDek), firstFingerprint_);
    }
    // Either way the record of the rotation the verifier no longer names
    // goes at the next unlock with the pass phrase.
    keys_->lock();
    keys_->unlock("alpha");
    EXPECT_EQ(keys_->activeDekFingerprint(), firstFingerprint_);
    EXPECT_FALSE(std::filesystem::exists(keys_->rotationRecordFile()));
  }
}

// A pass phrase changed while a rotation is open takes the rotation with it:
// both of its keys are wrapped under the new pass phrase, so a later process
// unlocked with the new pass phrase holds the previous key, and an abort
// with the new pass phrase reverts to the first key, leaving the new pass
// phrase in force. The old pass phrase opens nothing any more.
TEST_F(RotationTest, PassphraseChangeDuringRotationMovesTheRotationToTheNewPassphrase) {
  keys_->beginDekRotation("alpha");
  const std::string rotatedFingerprint = *keys_->activeDekFingerprint();
  keys_->changePassphrase("alpha", "beta");
  EXPECT_EQ((*lastAudit().metadata)["open_rotation_rewrapped"], true);
  const std::string record = toString(*fileBytes(keys_->rotationRecordFile()));
  EXPECT_EQ(record.find("rewrapped"), std::string::npos) << "the change finished: one pair left";

  auto next = makeService();
  EXPECT_EQ(keyErrorOf([&] { next->unlock("alpha"); })->kind(), Kind::wrongPassphrase);
  next->unlock("beta");
  EXPECT_EQ(next->activeDekFingerprint(), rotatedFingerprint);
  ASSERT_TRUE(next->previousDek());
  EXPECT_EQ(dekFingerprintHex(next->previousDek()->span()), firstFingerprint_);
  EXPECT_EQ(keyErrorOf([&] { next->abortDekRotation("alpha"); })->kind(), Kind::wrongPassphrase);
  next->abortDekRotation("beta");
  EXPECT_EQ(next->activeDekFingerprint(), firstFingerprint_);
  auto after = makeService();
  after->unlock("beta");
  EXPECT_EQ(after->activeDekFingerprint(), firstFingerprint_);
  EXPECT_FALSE(after->previousDek());
}

// A change killed half-way leaves a record that the pass phrase in force
// opens: killed after the new pair was written beside the old one (the
// verifier still under the old pass phrase), or after the verifier was
// written (the record still holding both pairs). The next unlock with that
// pass phrase holds the previous key and folds the record to its pair.
TEST_F(RotationTest, APassphraseChangeKilledHalfWayLeavesTheRotationToThePassphraseInForce) {
  keys_->beginDekRotation("alpha");
  const Bytes oldVerifier = *fileBytes(paths().verifierPath);
  const RotationRecord oldRecord = *readRotationRecord(keys_->rotationRecordFile());
  keys_->changePassphrase("alpha", "beta");
  const Bytes newVerifier = *fileBytes(paths().verifierPath);
  const RotationRecord newRecord = *readRotationRecord(keys_->rotationRecordFile());
  RotationRecord bothPairs = oldRecord;
  bothPairs.rewrapped = RotationRecord::Pair{newRecord.previousWrapped, newRecord.newWrapped};
  struct Case {
    const char* name;
    const Bytes& verifier;
    const char* inForce;
    const RotationRecord::Pair pair;
  };
  const std::vector<Case> cases = {
      {"killed before the verifier", oldVerifier, "alpha", {oldRecord.previousWrapped, oldRecord.newWrapped}},
      {"killed after the verifier", newVerifier, "beta", *bothPairs.rewrapped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFileAtomic(paths().verifierPath, c.verifier);
    writeRotationRecord(keys_->rotationRecordFile(), bothPairs);
    auto next = makeService();
    next->unlock(c.inForce);
    ASSERT_TRUE(next->previousDek());
    EXPECT_EQ(dekFingerprintHex(next->previousDek()->span()), firstFingerprint_);
    const RotationRecord folded = *readRotationRecord(keys_->rotationRecordFile());
    EXPECT_FALSE(folded.rewrapped);
    EXPECT_EQ(folded.previousWrapped, c.pair.previousWrapped);
    EXPECT_EQ(folded.newWrapped, c.pair.newWrapped);
    EXPECT_EQ(*next->previousMasterKeyEnvelope(), c.pair.previousWrapped);
  }
  // Abort with the pass phrase in force (the last case's) reverts to the first key.
  auto last = makeService();
  last->unlock("beta");
  last->abortDekRotation("beta");
  EXPECT_EQ(last->activeDekFingerprint(), firstFingerprint_);
}

// Without the previous key at hand the records cannot be wrapped again:
// the change is refused and nothing is written.
TEST_F(RotationTest, APassphraseChangeWithoutTheOpenRotationsPreviousKeyIsRefused) {
  keys_->beginDekRotation("alpha");
  const Bytes verifier = *fileBytes(paths().verifierPath);
  writeFileAtomic(keys_->rotationRecordFile(), toBytes("not a record"));
  auto next = makeService();
  auto refused = keyErrorOf([&] { next->changePassphrase("alpha", "beta"); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(), "Finish or abort the key rotation before changing the passphrase.");
  EXPECT_EQ(*fileBytes(paths().verifierPath), verifier);
  EXPECT_EQ(toString(*fileBytes(keys_->rotationRecordFile())), "not a record");
}

TEST_F(KeyServiceTest, PolicyDecidesWhetherTheKeystoreIsWritten) {
  EXPECT_TRUE(keys_->isBackgroundRotationAllowed());
  keys_->setBackgroundRotationAllowed(false);
  EXPECT_EQ(lastAudit().detail, "Background DEK rotation DISABLED — service-scope keystore wiped");
  EXPECT_EQ((*lastAudit().metadata)["policy_value"], false);
  EXPECT_EQ(db_.getSetting("allow_background_dek_rotation"), "0");
  keys_->setPassphrase("alpha");
  EXPECT_FALSE(std::filesystem::exists(ServiceScopedKeystore::resolvePath()));

  keys_->setBackgroundRotationAllowed(true);
  EXPECT_EQ(lastAudit().detail, "Background DEK rotation ENABLED — service-scope keystore cached");
  EXPECT_EQ(lastAudit().eventType, EncryptionAuditEventType::changePassphrase);
  auto material = keystoreMaterial();
  ASSERT_TRUE(material);
  EXPECT_EQ(dekFingerprintHex(material->activeDek), *keys_->activeDekFingerprint());
  EXPECT_EQ(material->wrappedEnvelope, *keys_->masterKeyEnvelope());

  db_.saveSetting("allow_background_dek_rotation", "yes");
  EXPECT_FALSE(keys_->isBackgroundRotationAllowed());
  keys_->factoryReset();
  EXPECT_FALSE(std::filesystem::exists(ServiceScopedKeystore::resolvePath()));
}

TEST_F(KeyServiceTest, KeystoreUnlockInAnotherProcess) {
  keys_->setPassphrase("alpha");
  auto background = makeService();
  ASSERT_TRUE(background->unlockFromServiceKeystore());
  EXPECT_EQ(background->activeDekFingerprint(), keys_->activeDekFingerprint());
  EXPECT_EQ(background->masterKeyEnvelope(), keys_->masterKeyEnvelope());
  EXPECT_EQ(background->kdfParams(), keys_->kdfParams());
  auto entry = lastAudit();
  EXPECT_EQ(entry.detail, "Unlocked via service-scoped keystore (background mode)");
  EXPECT_EQ((*entry.metadata)["unlock_source"], "service_keystore");

  // An account without key files of its own (the system account of the
  // background runner) uses the machine-wide copy of the parameters, and
  // counts the machine as configured, so it never stores plain content.
  std::filesystem::remove(paths().kdfParamsPath);
  std::filesystem::remove(paths().verifierPath);
  ASSERT_TRUE(std::filesystem::exists(machineKdfParamsPath()));
  auto system = makeService();
  EXPECT_TRUE(system->isConfigured());
  ASSERT_TRUE(system->unlockFromServiceKeystore());
  EXPECT_EQ(system->kdfParams(), keys_->kdfParams());

  // Without either parameter file there is nothing to unlock with.
  std::filesystem::remove(machineKdfParamsPath());
  auto count = audit_.count();
  EXPECT_FALSE(makeService()->isConfigured());
  EXPECT_FALSE(makeService()->unlockFromServiceKeystore());
  EXPECT_EQ(audit_.count(), count);
}

TEST_F(KeyServiceTest, TheMachineWideParametersFollowSetupAndReset) {
  keys_->setPassphrase("alpha");
  ASSERT_TRUE(std::filesystem::exists(machineKdfParamsPath()));
  EXPECT_EQ(KdfParams::fromJson(Json::parse(toString(*fileBytes(machineKdfParamsPath())))), *keys_->kdfParams());
  // This account's own half-written state is never covered by the machine copy.
  std::filesystem::remove(paths().verifierPath);
  EXPECT_FALSE(keys_->isConfigured());
  keys_->factoryReset();
  EXPECT_FALSE(std::filesystem::exists(machineKdfParamsPath()));
}

TEST_F(KeyServiceTest, ADamagedKeystoreIsSaidToBeUnreadableUntilThePassphraseWritesItAgain) {
  keys_->setPassphrase("alpha");
  Bytes damaged = *fileBytes(ServiceScopedKeystore::resolvePath());
  damaged.back() ^= 0x01;  // inside the protected blob
  writeFileAtomic(ServiceScopedKeystore::resolvePath(), damaged);
  auto window = makeService();
  EXPECT_FALSE(window->unlockFromServiceKeystore());
  ASSERT_TRUE(window->keystoreProblem());
  EXPECT_EQ(window->keystoreProblem()->rfind("The machine keystore could not be read (", 0), 0u)
      << *window->keystoreProblem();
  EXPECT_NE(window->keystoreProblem()->find("Unlocking with your passphrase writes it again."), std::string::npos);
  window->unlock("alpha");
  EXPECT_FALSE(window->keystoreProblem());
  EXPECT_TRUE(makeService()->unlockFromServiceKeystore());
  // No keystore at all is no problem to report.
  std::filesystem::remove(ServiceScopedKeystore::resolvePath());
  auto fresh = makeService();
  EXPECT_FALSE(fresh->unlockFromServiceKeystore());
  EXPECT_FALSE(fresh->keystoreProblem());
}

TEST_F(KeyServiceTest, MalformedKeystoreAnswersFalseSilently) {
  keys_->setPassphrase("alpha");
  Bytes good = *fileBytes(ServiceScopedKeystore::resolvePath());
  for (Bytes bad : {Bytes{'C', 'V', 'K', 'S'}, Bytes(20, 'x'), Bytes{'C', 'V', 'K', 'S', 3, 0, 0, 0, 1, 0},
                    Bytes{'C', 'V', 'K', 'S', 2, 0, 0, 0, 0}, Bytes{'C', 'V', 'K', 'S', 2, 0, 0, 1, 0, 1}}) {
    writeFileAtomic(ServiceScopedKeystore::resolvePath(), bad);
    auto count = audit_.count();
    EXPECT_FALSE(makeService()->unlockFromServiceKeystore());
    EXPECT_EQ(audit_.count(), count);
  }
  writeFileAtomic(ServiceScopedKeystore::resolvePath(), good);
  EXPECT_TRUE(makeService()->unlockFromServiceKeystore());
}

TEST_F(KeyServiceTest, KeystoreFromAnotherMachineIsRefusedWithAWarning) {
  keys_->setPassphrase("alpha");
  Bytes foreign = *fileBytes(ServiceScopedKeystore::resolvePath());
  // A second machine: its own machine-wide folder, hence its own machine secret.
  setenv("PROGRAMDATA", (scratch_.root() / "other-machine").c_str(), 1);
  LocalMachineProtector otherProtector;
  ASSERT_TRUE(otherProtector.protect(Bytes{1}).ok());
  std::filesystem::create_directories(ServiceScopedKeystore::resolvePath().parent_path());
  writeFileAtomic(ServiceScopedKeystore::resolvePath(), foreign);
  EncryptionKeyService::Options options;
  options.cipherStatus = [] { return std::string("x"); };
  EncryptionKeyService there(db_, audit_, otherProtector, options);
  EXPECT_FALSE(there.unlockFromServiceKeystore());
  EXPECT_FALSE(there.isUnlocked());
  auto entry = lastAudit();
  EXPECT_EQ(entry.eventType, EncryptionAuditEventType::unlockFailed);
  EXPECT_EQ(entry.detail->rfind("Service keystore read warning: DPAPI unwrap failed (", 0), 0u) << *entry.detail;
}

TEST_F(KeyServiceTest, VersionOneKeystoreIsUpgraded) {
  keys_->setPassphrase("alpha");
  auto material = keystoreMaterial();
  Bytes v1 = {'C', 'V', 'K', 'S', 1};
  v1.insert(v1.end(), material->activeDek.begin(), material->activeDek.end());
  v1.insert(v1.end(), material->wrappedEnvelope.begin(), material->wrappedEnvelope.end());
  ASSERT_EQ(v1.size(), 97u);
  writeFileAtomic(ServiceScopedKeystore::resolvePath(), v1);

  auto background = makeService();
  ASSERT_TRUE(background->unlockFromServiceKeystore());
  EXPECT_EQ(background->activeDekFingerprint(), keys_->activeDekFingerprint());
  auto upgrade = lastAudit();
  EXPECT_EQ(upgrade.detail, "Service keystore upgraded v1 → v2 (DPAPI-wrapped)");
  EXPECT_EQ((*upgrade.metadata)["event_subtype"], "keystore_upgraded");
  auto reread = ServiceScopedKeystore::readWithOutcome(protector_);
  EXPECT_FALSE(reread.needsUpgrade);
  EXPECT_EQ(reread.material->activeDek, material->activeDek);
}

TEST_F(KeyServiceTest, CipherBackendIsRecordedOncePerProcessWhenItChanges) {
  db_.saveSetting("last_cipher_backend", "portable");
  keys_->setPassphrase("alpha");
  auto entries = audit_.recent();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].detail, "Cipher backend changed: portable → bcrypt-windows");
  EXPECT_EQ((*entries[1].metadata)["previous_backend"], "portable");
  EXPECT_EQ(db_.getSetting("last_cipher_backend"), "bcrypt-windows");

  cipherStatus_ = "native=unavailable (driver gone)";
  keys_->lock();
  keys_->unlock("alpha");
  EXPECT_NE(lastAudit().eventType, EncryptionAuditEventType::cipherBackendChanged);
  EXPECT_EQ(audit_.count(), 4);

  auto next = makeService();  // a new process records the change
  next->unlock("alpha");
  entries = audit_.recent();
  EXPECT_EQ(entries[1].detail, "Cipher backend changed: bcrypt-windows → portable");
  EXPECT_EQ((*entries[1].metadata)["last_failure"], "driver gone");
}

}  // namespace
}  // namespace corvane
