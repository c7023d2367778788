/*
 * Checks what planDecryptFromManifest answers for a backup manifest while the key service is
 * locked, unlocked under the same key, unlocked under another key, or inside an open rotation.
 * Each test first has manifestOf encode a manifest with a live service, then plans against that
 * service or against a second one with its own storage root. Where the plan should work,
 * expectDecrypts carries it on through resolveManifestBody, so the encryptor is proven on the
 * encrypted body. manifestOf uses the keys held at the time of the call, so the order of key
 * changes and manifestOf calls decides what each test proves.
 */
#include "services/keys/restore_decrypt_guard.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/keys/key_service_test_fixture.h"
#include "services/keys/manifest_encrypt_worker.h"

namespace corvane {
namespace {

Json body() { return Json::parse(R"({"set_id":"s1","files":[{"path":"a.txt","storage_key":"k"}]})"); }

class RestorePlanTest : public testing_support::KeyServiceTest {
 protected:
  // What a backup run of `keys` stores.
  Json manifestOf(EncryptionKeyService& keys) {
    auto enc = keys.encryptor();
    // Stays unset when the service has no encryptor, and the encoder is then handed no key.
    std::optional<Bytes> key;
    if (enc) key = enc->keyBytes();
    return Json::parse(toString(encodeManifestIsolated(body(), keys.kdfParams(), key, keys.masterKeyEnvelope())));
  }

  // A second machine: its own key files (own storage root), same database.
  std::unique_ptr<EncryptionKeyService> otherMachine() {
    auto other = makeService();
    other->setStorageRoot(scratch_.root() / "machine-b");
    return other;
  }

  // The ASSERTs return from this helper only, not from the calling test; they keep a null
  // encryptor from being passed on to resolveManifestBody.
  void expectDecrypts(const RestoreDecryptPlan& plan, const Json& manifest) {
    ASSERT_FALSE(plan.error) << *plan.error;
    ASSERT_TRUE(plan.encryptor);
    Json resolved = resolveManifestBody(manifest, plan.encryptor.get());
    EXPECT_EQ(resolved["files"], body()["files"]);
  }
};

TEST_F(RestorePlanTest, ShapesWithTheKeyLockedAndUnlocked) {
  keys_->setPassphrase("alpha");
  Json v2 = manifestOf(*keys_);
  // Version 1 is derived from version 2 by lowering the number and dropping the envelope, so it
  // carries no wrapped key that could be imported.
  Json v1 = v2;
  v1["encryption_version"] = 1;
  v1.erase("master_key_envelope");
  // Has an encrypted body and full key fields but lacks the manifest_body_encryption marker, which
  // is the one fault the expected message names.
  Json malformed = body();
  malformed["encryption_version"] = 2;
  malformed["kdf_params"] = keys_->kdfParams()->toJson();
  malformed["master_key_envelope"] = v2["master_key_envelope"];
  malformed["encrypted_body"] = "AAAA";

  // Unlocked: both versions get the service's own encryptor.
  EXPECT_TRUE(planDecryptFromManifest(body(), *keys_).isPlaintext);
  // Compares pointers: the plan must hand out the very encryptor the service holds, not another
  // one with an equal key.
  EXPECT_EQ(planDecryptFromManifest(v2, *keys_).encryptor, keys_->encryptor());
  EXPECT_EQ(planDecryptFromManifest(v1, *keys_).encryptor, keys_->encryptor());
  RestoreDecryptPlan broken = planDecryptFromManifest(malformed, *keys_);
  EXPECT_EQ(broken.error,
            "This backup's manifest is malformed (Manifest has encrypted_body but no manifest_body_encryption marker "
            "— refusing to restore (possible tampering or partial write).). Refusing to restore to avoid producing "
            "corrupt output.");
  // Importing a key cannot mend a malformed manifest, so the error must come without that offer.
  EXPECT_FALSE(broken.needsCrossMachineImport);

  // With no key in memory the manifest's shape decides: plaintext needs no key, version 2 brings
  // an envelope to import, and version 1 can only ask for an unlock.
  keys_->lock();
  RestoreDecryptPlan plain = planDecryptFromManifest(body(), *keys_);
  EXPECT_TRUE(plain.isPlaintext);
  EXPECT_FALSE(plain.error);
  RestoreDecryptPlan offer = planDecryptFromManifest(v2, *keys_);
  EXPECT_TRUE(offer.needsCrossMachineImport);
  EXPECT_EQ(offer.error, kCrossMachineImportMessage);
  EXPECT_EQ(offer.kdfParams, KdfParams::fromJson(v2["kdf_params"]));
  // The manifest stores the wrapped key as base64, while the plan carries the decoded bytes that
  // importFromManifest takes.
  EXPECT_EQ(offer.wrappedMasterKey, base64Decode(v2["master_key_envelope"]["wrapped_b64"].get<std::string>()));
  RestoreDecryptPlan locked = planDecryptFromManifest(v1, *keys_);
  EXPECT_FALSE(locked.needsCrossMachineImport);
  EXPECT_EQ(locked.error, kUnlockBeforeRestoreMessage);
}

TEST_F(RestorePlanTest, ManifestFromAnotherMachineRestoresAfterImport) {
  keys_->setPassphrase("source pass");
  Json manifest = manifestOf(*keys_);

  auto b = otherMachine();
  RestoreDecryptPlan offer = planDecryptFromManifest(manifest, *b);
  ASSERT_TRUE(offer.needsCrossMachineImport);
  // The pass phrase is the one of the machine that wrote the manifest. The import also leaves B
  // unlocked, as the next plan gets an encryptor without a further call.
  b->importFromManifest(*offer.kdfParams, "source pass", *offer.wrappedMasterKey);
  EXPECT_TRUE(std::filesystem::exists(scratch_.root() / "machine-b" / "Corvane" / "encryption" / "verifier.bin"));
  expectDecrypts(planDecryptFromManifest(manifest, *b), manifest);
  // Machine B's own new manifests carry the same envelope as A's.
  EXPECT_EQ(manifestOf(*b)["master_key_envelope"], manifest["master_key_envelope"]);
}

TEST_F(RestorePlanTest, UnlockedUnderAnotherKeyOffersTheImportInsteadOfFailingLater) {
  keys_->setPassphrase("source pass");
  Json manifest = manifestOf(*keys_);
  auto b = otherMachine();
  b->setPassphrase("b's own");

  // B does hold an encryptor here, but for another data key. The plan must leave it out, so the
  // mismatch shows at planning and not halfway through a restore.
  RestoreDecryptPlan plan = planDecryptFromManifest(manifest, *b);
  EXPECT_TRUE(plan.needsCrossMachineImport);
  EXPECT_FALSE(plan.encryptor);
  EXPECT_EQ(plan.error, kCrossMachineImportMessage);

  // B's own keys are dropped before the import. The plan keeps its own parameters and wrapped key,
  // so they are still usable after the reset.
  b->factoryReset();
  b->importFromManifest(*plan.kdfParams, "source pass", *plan.wrappedMasterKey);
  expectDecrypts(planDecryptFromManifest(manifest, *b), manifest);
}

TEST_F(RestorePlanTest, SameKeyWrappedAgainAfterAPassphraseChange) {
  keys_->setPassphrase("alpha");
  Json before = manifestOf(*keys_);
  keys_->changePassphrase("alpha", "beta");
  // Secures the premise: the same data key now has a different envelope. A planner that only
  // compared envelope bytes would wrongly see another key here.
  ASSERT_NE(manifestOf(*keys_)["master_key_envelope"], before["master_key_envelope"]);
  expectDecrypts(planDecryptFromManifest(before, *keys_), before);
}

TEST_F(RestorePlanTest, OpenRotationReadsManifestsNotYetRotated) {
  keys_->setPassphrase("alpha");
  Json old = manifestOf(*keys_);
  keys_->beginDekRotation("alpha");
  Json rotated = manifestOf(*keys_);
  RestoreDecryptPlan oldPlan = planDecryptFromManifest(old, *keys_);
  // The old manifest needs the previous key, so the active encryptor would be wrong. An empty
  // encryptor would pass this check too; expectDecrypts on the next line rules that out.
  EXPECT_NE(oldPlan.encryptor, keys_->encryptor());
  expectDecrypts(oldPlan, old);
  expectDecrypts(planDecryptFromManifest(rotated, *keys_), rotated);
}

}  // namespace
}  // namespace corvane
