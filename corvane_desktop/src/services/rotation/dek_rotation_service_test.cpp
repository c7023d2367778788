#include "services/rotation/dek_rotation_service.h"

#include <gtest/gtest.h>

#include "services/keys/machine_keystore.h"
#include "services/keys/restore_decrypt_guard.h"
#include "services/rotation/rotation_store_test_fixture.h"

namespace corvane::testing_support {
namespace {

struct Items {
  std::vector<DekRotationProgress> manifests;  // the manifest and final items
  std::vector<DekRotationChunkProgress> chunks;
  // Stops the rotation after the item of this manifest, when set.
  std::int64_t stopAfter = 0;

  DekRotationListener listener() {
    return [this](const DekRotationProgress& item) {
      if (auto* c = dynamic_cast<const DekRotationChunkProgress*>(&item)) {
        chunks.push_back(*c);
        return true;
      }
      manifests.push_back(item);
      return stopAfter == 0 || item.manifestsDone < stopAfter;
    };
  }
};

class DekRotationServiceTest : public RotationStoreTest {
 protected:
  void SetUp() override {
    seedStore();
    ASSERT_EQ(restoreAll(), original_);
    oldFingerprint_ = *keys_->activeDekFingerprint();
    oldKey_ = keys_->encryptor()->keyBytes();
  }

  std::string beginAndPlan(std::int64_t manifests = 5) {
    keys_->beginDekRotation(kPassphrase);
    DekRotationPlan plan = rotation_->plan();
    EXPECT_EQ(plan.manifestCount, manifests);
    return plan.rotationId;
  }

  std::map<std::string, std::string> rowStatuses(const std::string& id) {
    std::map<std::string, std::string> out;
    for (const auto& row : db_.listDekRotationProgress(id)) {
      out[row["manifest_storage_key"].get<std::string>()] = row["status"].get<std::string>();
    }
    return out;
  }

  // After a finished rotation: nothing under the old key remains readable
  // or reusable.
  void expectNothingUnderTheOldKey() {
    auto oldEncryptor = createAesGcmEncryptor(oldKey_);
    const std::string oldTag = PackKeyTag::forDataKey(oldKey_).text();
    for (const std::string set : {"setA", "setB"}) {
      for (const auto& key : keysUnder(packsPrefix(set))) {
        EXPECT_EQ(key.find(".key-" + oldTag), std::string::npos) << key;
        if (key.size() > 4 && key.substr(key.size() - 4) == ".idx") {
          PackIndex index = PackIndex::parse(backend_->get(key).value());
          const auto& first = index.entries().front().second;
          Bytes body = backend_->getRange(key.substr(0, key.size() - 4) + ".pack", 16 + first.offset, first.length).value();
          EXPECT_ANY_THROW(oldEncryptor->decrypt(body)) << key;
        }
      }
    }
  }

  // Every restore point read back as a restore reads it: the key of each
  // point chosen by the restore decrypt plan of `keys` (with the other key
  // of an open rotation as its fallback).
  void expectEveryPointRestores(EncryptionKeyService& keys) {
    std::map<std::string, Bytes> out;
    for (const auto& entry : enumerate()) {
      SCOPED_TRACE(entry.manifestStorageKey);
      RestoreDecryptPlan plan = planDecryptFromManifest(entry.manifest, keys);
      ASSERT_FALSE(plan.error) << *plan.error;
      ASSERT_TRUE(plan.encryptor);
      auto open = [&](const std::function<Bytes(AesGcmEncryptor&)>& read) {
        try {
          return read(*plan.encryptor);
        } catch (const std::exception&) {
          if (!plan.fallback) throw;
          return read(*plan.fallback);
        }
      };
      Json body;
      try {
        body = resolveManifestBody(entry.manifest, plan.encryptor.get());
      } catch (const std::exception&) {
        ASSERT_TRUE(plan.fallback);
        body = resolveManifestBody(entry.manifest, plan.fallback.get());
      }
      std::vector<std::pair<std::string, Json>> lists;
      if (body.contains("files")) {
        for (const auto& f : body["files"]) lists.emplace_back(f["path"].get<std::string>(), f["chunk_hashes"]);
      }
      if (body.contains("vms")) {
        for (const auto& d : body["vms"][0]["disks"]) lists.emplace_back(d["path"].get<std::string>(), d["chunk_hashes"]);
      }
      for (const auto& [path, hashes] : lists) {
        Bytes joined;
        for (const auto& h : hashes) {
          const std::string id = h.get<std::string>();
          Bytes stored = body.contains("storage_prefix")
                             ? backend_->get(body["storage_prefix"].get<std::string>() + id).value()
                             : chunkFromPacks(entry.setId, id);
          Bytes plain = open([&](AesGcmEncryptor& e) { return decodeStoredChunk(stored, id, &e); });
          joined.insert(joined.end(), plain.begin(), plain.end());
        }
        out[path] = joined;
      }
    }
    EXPECT_EQ(out, original_);
  }

  // No source's content lies in the store in the clear.
  void expectNoPlaintextInStore() {
    std::vector<Bytes> probes;
    for (const auto& [path, data] : original_) {
      if (data.size() >= 48) probes.emplace_back(data.begin() + 16, data.begin() + 48);
    }
    for (const auto& file : std::filesystem::recursive_directory_iterator(scratch_.root() / "dest")) {
      if (!file.is_regular_file()) continue;
      const Bytes stored = readFile(file.path());
      for (const Bytes& probe : probes) {
        EXPECT_EQ(std::search(stored.begin(), stored.end(), probe.begin(), probe.end()), stored.end())
            << "plaintext in " << file.path();
      }
    }
  }

  // Another process of this machine: services over the same files and database.
  void restartProcess() {
    keys_ = makeService();
    rotation_ = makeRotation(*keys_);
  }

  std::string oldFingerprint_;
  Bytes oldKey_;
};

TEST_F(DekRotationServiceTest, AKilledRotationStrandsNoRestorePointAndRefusesASecondOne) {
  const std::string id = beginAndPlan();
  Items killed;
  killed.stopAfter = 2;  // the process dies with two manifests (and their sets' packs) moved
  rotation_->rotate(id, killed.listener());
  expectEveryPointRestores(*keys_);

  restartProcess();
  // The window starts unlocked from the machine keystore ("Stay unlocked"):
  // the open rotation's previous key comes back with it.
  ASSERT_TRUE(keys_->unlockFromServiceKeystore());
  ASSERT_TRUE(keys_->previousDek());
  EXPECT_EQ(dekFingerprintHex(keys_->previousDek()->span()), oldFingerprint_);
  EXPECT_TRUE(keys_->rotationStartedAt());
  expectEveryPointRestores(*keys_);
  DekRotationStatus open = rotation_->status();
  EXPECT_TRUE(open.active);
  EXPECT_EQ(open.manifestsDone, 2);
  EXPECT_EQ(open.startedAt, keys_->rotationStartedAt());

  // And after unlocking with the pass phrase in a process without a keystore.
  restartProcess();
  keys_->unlock(kPassphrase);
  ASSERT_TRUE(keys_->previousDek());
  expectEveryPointRestores(*keys_);

  // A second rotation is refused: it would forget the key the unmoved points are under.
  const std::string recordBefore = toString(readFile(keys_->rotationRecordFile()));
  auto refused = keyErrorOf([&] { keys_->beginDekRotation(kPassphrase); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(), "A DEK rotation is already in progress. Resume or abort it before starting a new one.");
  EXPECT_EQ(toString(readFile(keys_->rotationRecordFile())), recordBefore);
  // Even with the previous key gone from memory, the record and the rows refuse it.
  restartProcess();
  ASSERT_TRUE(keys_->unlockFromServiceKeystore());
  std::filesystem::remove(ServiceScopedKeystore::resolvePreviousPath());
  restartProcess();
  ASSERT_TRUE(keys_->unlockFromServiceKeystore());
  EXPECT_FALSE(keys_->previousDek());
  EXPECT_TRUE(keyErrorOf([&] { keys_->beginDekRotation(kPassphrase); }));
  EXPECT_THROW(rotation_->plan(), StateError);

  // Resumed with the pass phrase, the rotation finishes; every point restores.
  Items resumed;
  rotation_->resume(resumed.listener(), kPassphrase);
  ASSERT_FALSE(resumed.manifests.empty());
  EXPECT_TRUE(resumed.manifests.back().done);
  EXPECT_EQ(restoreAll(), original_);
  expectEveryPointRestores(*keys_);
  expectNothingUnderTheOldKey();
  expectNoPlaintextInStore();
  EXPECT_FALSE(std::filesystem::exists(keys_->rotationRecordFile()));
  // "Stay unlocked" keeps its promise: the key in force is in the keystore.
  ASSERT_TRUE(keystoreMaterial());
  EXPECT_EQ(dekFingerprintHex(keystoreMaterial()->activeDek), *keys_->activeDekFingerprint());
  EXPECT_FALSE(std::filesystem::exists(ServiceScopedKeystore::resolvePreviousPath()));
  restartProcess();
  EXPECT_TRUE(keys_->unlockFromServiceKeystore());
  EXPECT_FALSE(keys_->previousDek());
}

// A pass phrase changed while a rotation stopped part-way takes the rotation
// with it: after the services start again, Resume (or Abort) given the new
// pass phrase runs to its end, and every point restores at each step.
class PassphraseChangeMidRotationTest : public DekRotationServiceTest {
 protected:
  void changeThenFinish(bool resume) {
    const std::string id = beginAndPlan();
    Items killed;
    killed.stopAfter = 2;
    rotation_->rotate(id, killed.listener());
    keys_->changePassphrase(kPassphrase, "new horse");
    expectEveryPointRestores(*keys_);

    restartProcess();
    EXPECT_TRUE(keyErrorOf([&] { keys_->unlock(kPassphrase); }));
    keys_->unlock("new horse");
    ASSERT_TRUE(keys_->previousDek());
    EXPECT_EQ(dekFingerprintHex(keys_->previousDek()->span()), oldFingerprint_);
    expectEveryPointRestores(*keys_);
    // Yet another process, unlocked from the keystore, given only the new
    // pass phrase.
    restartProcess();
    ASSERT_TRUE(keys_->unlockFromServiceKeystore());
    if (resume) {
      Items resumed;
      rotation_->resume(resumed.listener(), std::string("new horse"));
      ASSERT_FALSE(resumed.manifests.empty());
      EXPECT_TRUE(resumed.manifests.back().done);
      expectNothingUnderTheOldKey();
    } else {
      EXPECT_THROW(rotation_->abort(kPassphrase), EncryptionKeyError);
      rotation_->abort("new horse");
      EXPECT_EQ(*keys_->activeDekFingerprint(), oldFingerprint_);
    }
    EXPECT_FALSE(rotation_->status().active);
    EXPECT_FALSE(std::filesystem::exists(keys_->rotationRecordFile()));
    EXPECT_EQ(restoreAll(), original_);
    expectEveryPointRestores(*keys_);
    expectNoPlaintextInStore();
    // The new pass phrase stays in force.
    restartProcess();
    keys_->unlock("new horse");
    EXPECT_FALSE(keys_->previousDek());
  }
};

TEST_F(PassphraseChangeMidRotationTest, ResumeWithTheNewPassphraseFinishes) { changeThenFinish(true); }

TEST_F(PassphraseChangeMidRotationTest, AbortWithTheNewPassphraseReverts) { changeThenFinish(false); }

TEST_F(DekRotationServiceTest, AStartCutBeforeThePlanIsResumedOrAbortedNeverForgotten) {
  // The key files name the new key, but the process died before planning.
  keys_->beginDekRotation(kPassphrase);
  backupRun("setB", 4000, {{"b/late", toBytes(std::string(30000, 'r') + "late")}});
  restartProcess();
  keys_->unlock(kPassphrase);
  ASSERT_TRUE(keys_->previousDek());
  EXPECT_TRUE(rotation_->status().active);
  expectEveryPointRestores(*keys_);
  EXPECT_TRUE(keyErrorOf([&] { keys_->beginDekRotation(kPassphrase); }));
  rotation_->abort(kPassphrase);
  EXPECT_EQ(*keys_->activeDekFingerprint(), oldFingerprint_);
  EXPECT_FALSE(rotation_->status().active);
  EXPECT_EQ(restoreAll(), original_);
  expectNoPlaintextInStore();
}

TEST_F(DekRotationServiceTest, AbortOfAHaltedRotationAfterARestartRevertsEverything) {
  const std::string id = beginAndPlan();
  backend_->failPutOn = "users/u1/sets/setB/manifests/1500.json";
  Items halted;
  rotation_->rotate(id, halted.listener());
  ASSERT_TRUE(halted.manifests.back().error);
  backend_->failPutOn.clear();

  for (bool keystore : {true, false}) {
    SCOPED_TRACE(keystore ? "unlocked from the keystore" : "unlocked with the pass phrase");
    restartProcess();
    if (keystore) ASSERT_TRUE(keys_->unlockFromServiceKeystore());
    else keys_->unlock(kPassphrase);
    expectEveryPointRestores(*keys_);
  }
  EXPECT_THROW(rotation_->abort("wrong"), EncryptionKeyError);
  EXPECT_TRUE(rotation_->status().active);
  rotation_->abort(kPassphrase);
  EXPECT_EQ(*keys_->activeDekFingerprint(), oldFingerprint_);
  EXPECT_FALSE(keys_->previousDek());
  EXPECT_FALSE(rotation_->status().active);
  EXPECT_FALSE(std::filesystem::exists(keys_->rotationRecordFile()));
  EXPECT_EQ(audit_.recent().front().detail, "DEK rotation aborted — reverted to previous key");
  EXPECT_EQ(restoreAll(), original_);
  expectEveryPointRestores(*keys_);
  expectNoPlaintextInStore();
  // The keystore holds the restored key; a new process finds it.
  restartProcess();
  ASSERT_TRUE(keys_->unlockFromServiceKeystore());
  EXPECT_EQ(*keys_->activeDekFingerprint(), oldFingerprint_);
  // A new rotation may begin now.
  keys_->beginDekRotation(kPassphrase);
}

// A rotation stopped after a pack was stored under the new key but before its
// key marker moved: the marker still names the old key. Abort must read the
// pack rather than trust the marker, or its bodies stay under the key the
// abort throws away.
TEST_F(DekRotationServiceTest, APackStoredUnderTheNewKeyBeforeItsMarkerMovedIsRevertedByAbort) {
  const std::string id = beginAndPlan();
  const std::string newTag = PackKeyTag::forDataKey(keys_->encryptor()->keyBytes()).text();
  std::string pack;
  for (const auto& key : keysUnder(packsPrefix("setA"))) {
    if (key.ends_with(".pack")) {
      pack = key;
      break;
    }
  }
  ASSERT_FALSE(pack.empty());
  backend_->failPutOn = pack.substr(0, pack.size() - 5) + ".key-" + newTag;
  Items halted;
  rotation_->rotate(id, halted.listener());
  ASSERT_TRUE(halted.manifests.back().error);
  backend_->failPutOn.clear();

  restartProcess();
  keys_->unlock(kPassphrase);
  expectEveryPointRestores(*keys_);
  rotation_->abort(kPassphrase);
  EXPECT_EQ(*keys_->activeDekFingerprint(), oldFingerprint_);
  EXPECT_EQ(restoreAll(), original_);
  expectEveryPointRestores(*keys_);
  // Every pack's bodies are under the key in force again.
  auto oldEncryptor = createAesGcmEncryptor(oldKey_);
  for (const std::string set : {"setA", "setB"}) {
    for (const auto& key : keysUnder(packsPrefix(set))) {
      if (!key.ends_with(".idx")) continue;
      PackIndex index = PackIndex::parse(backend_->get(key).value());
      const auto& first = index.entries().front().second;
      Bytes body = backend_->getRange(key.substr(0, key.size() - 4) + ".pack", 16 + first.offset, first.length).value();
      EXPECT_NO_THROW(oldEncryptor->decrypt(body)) << key;
    }
  }
}

TEST_F(DekRotationServiceTest, EveryRestorePointRestoresByteIdenticalUnderTheNewKey) {
  const std::string id = beginAndPlan();
  EXPECT_EQ(id, "rot-2026-12-13T19-33-00.123Z");
  DekRotationStatus planned = rotation_->status();
  EXPECT_TRUE(planned.active);
  EXPECT_EQ(planned.manifestsTotal, 5);
  EXPECT_EQ(planned.manifestsDone, 0);

  Items items;
  rotation_->rotate(id, items.listener());
  ASSERT_EQ(items.manifests.size(), 6u);
  EXPECT_TRUE(items.manifests.back().done);
  EXPECT_EQ(items.manifests.back().manifestsDone, 5);
  EXPECT_EQ(items.manifests[0].manifestStorageKey, "users/u1/sets/setA/manifests/1000.json");
  ASSERT_EQ(items.chunks.size(), 1u);  // the image manifest's loose chunk objects
  EXPECT_EQ(items.chunks[0].manifestIndex, 5);

  EXPECT_NE(*keys_->activeDekFingerprint(), oldFingerprint_);
  EXPECT_FALSE(keys_->previousDek());
  EXPECT_EQ(restoreAll(), original_);
  expectNothingUnderTheOldKey();
  for (const auto& entry : enumerate()) EXPECT_FALSE(entry.manifest.contains("previous_master_key_envelope"));
  EXPECT_FALSE(rotation_->status().active);
  EXPECT_TRUE(db_.listDekRotationProgress(id).empty());
  EXPECT_FALSE(std::filesystem::exists(rotation_->rotationStateFile()));
  EXPECT_EQ(notifications_, std::vector<std::string>{"Encryption rotation complete | All 5 manifests rotated under the new key."});
  EXPECT_TRUE(rotation_->getSchedule().lastRotatedAt.has_value());
}

TEST_F(DekRotationServiceTest, AHaltAtManifestTwoResumesWhereItStopped) {
  const std::string id = beginAndPlan();
  const std::string second = "users/u1/sets/setA/manifests/2000.json";
  backend_->failPutOn = second;
  Items halted;
  rotation_->rotate(id, halted.listener());
  ASSERT_EQ(halted.manifests.size(), 2u);
  EXPECT_EQ(halted.manifests[1].manifestsDone, 2);
  EXPECT_EQ(halted.manifests[1].error, "Failed to write rewritten manifest " + second + " to local_pc");
  auto rows = rowStatuses(id);
  EXPECT_EQ(rows["users/u1/sets/setA/manifests/1000.json"], "done");
  EXPECT_EQ(rows[second], "failed");
  EXPECT_EQ(rows["users/u1/sets/setB/manifests/1500.json"], "pending");
  EXPECT_EQ(notifications_.back(),
            "Encryption rotation halted | Stopped after manifest 2. Click Resume in Settings → Security to continue.");
  DekRotationStatus s = rotation_->status();
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.manifestsDone, 1);
  bool haltAudited = false;
  for (const auto& e : audit_.recent()) haltAudited |= e.detail == "Rotation halted at manifest 2/5";
  EXPECT_TRUE(haltAudited);

  backend_->failPutOn.clear();
  Items resumed;
  rotation_->resume(resumed.listener());
  ASSERT_EQ(resumed.manifests.size(), 6u);
  EXPECT_TRUE(resumed.manifests.back().done);
  EXPECT_EQ(restoreAll(), original_);
  expectNothingUnderTheOldKey();
}

// A backup's retention that runs while the rotation walks the set deletes a
// planned point the walk has not reached: it takes the point out of the plan
// first, so the walk passes over it and finishes. A planned point that is
// gone while still planned halts it as before.
TEST_F(DekRotationServiceTest, APlannedPointRetentionDeletesMidWalkIsPassedOverWhileAPointStillPlannedHalts) {
  const std::string first = "users/u1/sets/setA/manifests/1000.json";
  const std::string second = "users/u1/sets/setA/manifests/2000.json";
  for (const bool settledFirst : {true, false}) {
    SCOPED_TRACE(settledFirst ? "taken out of the plan, then deleted" : "deleted while still planned");
    const std::string id = beginAndPlan(settledFirst ? 5 : 4);
    Items items;
    DekRotationListener listener = items.listener();
    bool pruned = false;
    rotation_->rotate(id, [&](const DekRotationProgress& item) {
      if (!pruned && !dynamic_cast<const DekRotationChunkProgress*>(&item) && item.manifestStorageKey == first) {
        pruned = true;
        if (settledFirst) db_.dropDekRotationManifests("setA", {second});
        EXPECT_TRUE(backend_->remove(settledFirst ? second : "users/u1/sets/setB/manifests/2500.json"));
      }
      return listener(item);
    });
    ASSERT_TRUE(pruned);
    ASSERT_FALSE(items.manifests.empty());
    if (settledFirst) {
      for (const DekRotationProgress& item : items.manifests) EXPECT_FALSE(item.error) << *item.error;
      EXPECT_TRUE(items.manifests.back().done);
      EXPECT_FALSE(db_.activeDekRotationId());
      EXPECT_FALSE(keys_->previousDek());
      continue;
    }
    EXPECT_EQ(items.manifests.back().error.value_or("(none)"),
              "Manifest disappeared mid-rotation: users/u1/sets/setB/manifests/2500.json");
    EXPECT_TRUE(db_.activeDekRotationId());
  }
}

TEST_F(DekRotationServiceTest, ARestartMidRotationResumesWithThePassphrase) {
  const std::string id = beginAndPlan();
  Items first;
  first.stopAfter = 2;
  rotation_->rotate(id, first.listener());
  EXPECT_EQ(rowStatuses(id)["users/u1/sets/setA/manifests/2000.json"], "done");

  // A new process unlocked from a keystore that holds the new key only (as
  // an older agent left it): it knows nothing of the previous key.
  std::filesystem::remove(ServiceScopedKeystore::resolvePreviousPath());
  keys_ = makeService();
  ASSERT_TRUE(keys_->unlockFromServiceKeystore());
  EXPECT_FALSE(keys_->previousDek());
  rotation_ = makeRotation(*keys_);
  Items noPassphrase;
  try {
    rotation_->resume(noPassphrase.listener());
    FAIL() << "expected a refusal";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "EncryptionKeyService.beginDekRotation must be called before DekRotationService.rotate.");
  }
  Items wrong;
  EXPECT_THROW(rotation_->resume(wrong.listener(), std::string("wrong")), EncryptionKeyError);

  Items resumed;
  rotation_->resume(resumed.listener(), kPassphrase);
  ASSERT_FALSE(resumed.manifests.empty());
  EXPECT_TRUE(resumed.manifests.back().done);
  EXPECT_EQ(restoreAll(), original_);
  expectNothingUnderTheOldKey();
  EXPECT_FALSE(rotation_->status().active);
}

TEST_F(DekRotationServiceTest, ACrashAfterTheLastRowIsFinishedByTheNextResume) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "in the same process");
    now_ += std::chrono::minutes(1);
    rotation_ = makeRotation(*keys_, [] { throw std::runtime_error("crash before finishing"); });
    const std::string id = beginAndPlan();
    Items cut;
    EXPECT_THROW(rotation_->rotate(id, cut.listener()), std::runtime_error);
    for (const auto& [key, status] : rowStatuses(id)) EXPECT_EQ(status, "done") << key;
    EXPECT_TRUE(keys_->previousDek());

    if (restart) {
      keys_ = makeService();
      keys_->unlock(kPassphrase);
    }
    rotation_ = makeRotation(*keys_);
    // Still offered for resuming, with every manifest done.
    DekRotationStatus s = rotation_->status();
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.rotationId, id);
    EXPECT_EQ(s.manifestsDone, 5);
    EXPECT_EQ(s.manifestsTotal, 5);

    Items resumed;
    if (restart) {
      rotation_->resume(resumed.listener(), kPassphrase);
    } else {
      rotation_->resume(resumed.listener());
    }
    ASSERT_EQ(resumed.manifests.size(), 6u);
    EXPECT_TRUE(resumed.manifests.back().done);
    EXPECT_TRUE(resumed.chunks.empty());  // no manifest was rotated again
    EXPECT_FALSE(keys_->previousDek());
    EXPECT_FALSE(rotation_->status().active);
    EXPECT_TRUE(db_.listDekRotationProgress(id).empty());
    EXPECT_FALSE(std::filesystem::exists(rotation_->rotationStateFile()));
    for (const auto& entry : enumerate()) EXPECT_FALSE(entry.manifest.contains("previous_master_key_envelope"));
    EXPECT_EQ(notifications_.back(), "Encryption rotation complete | All 5 manifests rotated under the new key.");
    EXPECT_EQ(restoreAll(), original_);
    expectNothingUnderTheOldKey();
    oldKey_ = keys_->encryptor()->keyBytes();
  }
}

// A backup in a process that took its key before the rotation began stores
// its point (a pack marked with the previous key, a manifest under it) after
// the rotation listed the manifests: the rotation moves it before it
// forgets the previous key, and the notification counts it.
TEST_F(DekRotationServiceTest, APointStoredAfterTheListingUnderThePreviousKeyIsMovedBeforeTheKeyGoes) {
  std::unique_ptr<EncryptionKeyService> before = makeService();
  before->unlock(kPassphrase);
  rotation_ = makeRotation(*keys_, [&] {
    std::swap(keys_, before);
    backupRun("setB", 4000, {{"b/late", toBytes(std::string(30000, 'q') + "late point")}});
    std::swap(keys_, before);
  });
  const std::string id = beginAndPlan();
  Items items;
  rotation_->rotate(id, items.listener());
  ASSERT_FALSE(items.manifests.empty());
  EXPECT_TRUE(items.manifests.back().done) << items.manifests.back().error.value_or("");
  EXPECT_EQ(items.manifests.back().manifestsDone, 6);
  EXPECT_EQ(notifications_.back(), "Encryption rotation complete | All 6 manifests rotated under the new key.");
  EXPECT_FALSE(keys_->previousDek());
  EXPECT_EQ(restoreAll(), original_);
  expectNothingUnderTheOldKey();
}

// The verifier decides which key is in use. Another process's Abort &
// Revert, cut off after it wrote the verifier back to the previous key,
// leaves this process holding both keys: neither a resume nor the end of
// the walk goes on under the new key (that would leave every point under a
// key the pass phrase no longer unlocks); both keys stay, and the abort
// finishes going back.
TEST_F(DekRotationServiceTest, ARotationWhoseVerifierNamesThePreviousKeyStopsAndKeepsBothKeys) {
  const Bytes firstVerifier = readFile(keys_->keyFilePaths().verifierPath);
  for (const bool atTheEnd : {false, true}) {
    SCOPED_TRACE(atTheEnd ? "reverted before finishing" : "reverted before a resume");
    now_ += std::chrono::minutes(1);
    auto revert = [&] { writeFileAtomic(keys_->keyFilePaths().verifierPath, firstVerifier, 0600); };
    rotation_ = makeRotation(*keys_, atTheEnd ? std::function<void()>(revert) : std::function<void()>());
    const std::string id = beginAndPlan();
    Items items;
    items.stopAfter = atTheEnd ? 0 : 2;
    try {
      rotation_->rotate(id, items.listener());
      if (!atTheEnd) {
        revert();
        rotation_->resume(items.listener());
      }
      ADD_FAILURE() << "the rotation went on under a key the verifier does not name";
    } catch (const StateError& e) {
      EXPECT_NE(std::string(e.what()).find("no longer name the rotation's new key"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(keys_->previousDek());
    EXPECT_TRUE(rotation_->status().active);
    rotation_->abort(kPassphrase);
    EXPECT_FALSE(rotation_->status().active);
    EXPECT_EQ(keys_->activeDekFingerprint(), oldFingerprint_);
    EXPECT_EQ(restoreAll(), original_);
    auto next = makeService();
    next->unlock(kPassphrase);
    EXPECT_EQ(next->activeDekFingerprint(), oldFingerprint_);
  }
}

TEST_F(DekRotationServiceTest, AbortRestoresTheOldKeyAndEveryRestorePoint) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "in the same process");
    now_ += std::chrono::minutes(1);
    const std::string id = beginAndPlan(restart ? 6 : 5);
    Items items;
    items.stopAfter = 3;
    rotation_->rotate(id, items.listener());
    // A backup that ran under the new key while the rotation was open.
    backupRun("setB", restart ? 5000 : 4000, {{restart ? "b/late2" : "b/late", toBytes(std::string(30000, 'q') + id)}});
    if (restart) {
      keys_ = makeService();
      keys_->unlock(kPassphrase);
      rotation_ = makeRotation(*keys_);
    }
    EXPECT_THROW(rotation_->abort("wrong"), EncryptionKeyError);
    EXPECT_TRUE(rotation_->status().active);  // a refused abort changes nothing

    rotation_->abort(kPassphrase);
    EXPECT_EQ(*keys_->activeDekFingerprint(), oldFingerprint_);
    EXPECT_FALSE(keys_->previousDek());
    EXPECT_FALSE(rotation_->status().active);
    EXPECT_EQ(restoreAll(), original_);
    for (const auto& entry : enumerate()) EXPECT_FALSE(entry.manifest.contains("previous_master_key_envelope"));
    // The setup unlocks to the old key again.
    keys_->lock();
    keys_->unlock(kPassphrase);
    EXPECT_EQ(*keys_->activeDekFingerprint(), oldFingerprint_);
  }
}

// An abort stopped part-way (a write refused) has moved some points back
// under the previous key: no row says "done" any more, so Resume moves
// every point again, and nothing is left under the key it then forgets.
TEST_F(DekRotationServiceTest, AnAbortCutShortLeavesNoRowDoneAndResumeMovesEveryPointAgain) {
  const std::string id = beginAndPlan();
  Items items;
  items.stopAfter = 4;
  rotation_->rotate(id, items.listener());
  // The abort moves setA's points back, then the write of setB's first one fails.
  backend_->failPutOn = enumerate()[2].manifestStorageKey;
  EXPECT_THROW(rotation_->abort(kPassphrase), StateError);
  backend_->failPutOn.clear();
  EXPECT_TRUE(keys_->previousDek());
  for (const auto& [key, status] : rowStatuses(id)) EXPECT_NE(status, "done") << key;

  Items resumed;
  rotation_->resume(resumed.listener());
  ASSERT_FALSE(resumed.manifests.empty());
  EXPECT_TRUE(resumed.manifests.back().done);
  EXPECT_FALSE(keys_->previousDek());
  EXPECT_EQ(restoreAll(), original_);
  expectNothingUnderTheOldKey();
}

// A rotation whose key service side ended (the previous key forgotten, or
// the new one discarded, and the rotation record removed) but whose process
// died before its rows were deleted: Resume and Abort clear the rows
// instead of failing for want of keys that are gone.
TEST_F(DekRotationServiceTest, RowsThatOutlivedTheirRotationsKeysAreClearedByResumeAndByAbort) {
  for (const bool byAbort : {false, true}) {
    SCOPED_TRACE(byAbort ? "abort" : "resume");
    now_ += std::chrono::minutes(1);
    rotation_ = makeRotation(*keys_, [this] {
      keys_->completeDekRotation();
      throw std::runtime_error("killed after the key service ended the rotation");
    });
    const std::string id = beginAndPlan();
    Items cut;
    EXPECT_THROW(rotation_->rotate(id, cut.listener()), std::runtime_error);
    rotation_ = makeRotation(*keys_);
    EXPECT_TRUE(rotation_->status().active);
    if (byAbort) {
      rotation_->abort(kPassphrase);
    } else {
      Items resumed;
      rotation_->resume(resumed.listener());
      ASSERT_EQ(resumed.manifests.size(), 1u);
      EXPECT_TRUE(resumed.manifests.back().done);
    }
    EXPECT_FALSE(rotation_->status().active);
    EXPECT_TRUE(db_.listDekRotationProgress(id).empty());
    EXPECT_EQ(restoreAll(), original_);
  }
}

TEST_F(DekRotationServiceTest, RefusalsCarryTheirMessages) {
  auto messageOf = [](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  Items items;
  EXPECT_EQ(messageOf([&] { rotation_->resume(items.listener()); }), "No interrupted rotation to resume.");
  EXPECT_EQ(messageOf([&] { rotation_->abort(kPassphrase); }), "No rotation to abort.");
  EXPECT_EQ(messageOf([&] { rotation_->rotate("rot-x", items.listener()); }),
            "EncryptionKeyService.beginDekRotation must be called before DekRotationService.rotate.");

  const std::string id = beginAndPlan();
  std::string nested;
  Items running;
  rotation_->rotate(id, [&](const DekRotationProgress&) {
    if (nested.empty()) nested = messageOf([&] { rotation_->rotate(id, items.listener()); });
    return true;
  });
  EXPECT_EQ(nested, "A DEK rotation is already running on this agent. Wait for completion or abort.");

  keys_->lock();
  EXPECT_EQ(messageOf([&] { rotation_->rotate(id, items.listener()); }),
            "Encryption is not unlocked. Unlock before rotating.");
  DekRotationService bare(db_, *keys_, audit_, {});
  EXPECT_EQ(messageOf([&] { bare.plan(); }),
            "DekRotationService.manifestEnumerator not configured. Wire it at app startup with a closure over the "
            "current set list.");
}

TEST_F(DekRotationServiceTest, ChunkProgressComesOncePerStep) {
  // An image manifest naming 250 chunk objects that are not there: each is
  // skipped but counted, and the manifest is still rewritten.
  Json hashes = Json::array();
  for (int i = 0; i < 250; ++i) hashes.push_back("h" + std::to_string(i));
  Json body{{"type", "hyperv"}, {"storage_prefix", "p/"}, {"vms", Json::array({Json{{"disks", Json::array({Json{{"chunk_hashes", hashes}}})}}})}};
  backend_->put(manifestsPrefix("setA") + "0500.json",
                manifestBytes(wrapManifestWithBodyEncryption(*keys_->encryptor(), body, *keys_->kdfParams(),
                                                             keys_->masterKeyEnvelope())));
  keys_->beginDekRotation(kPassphrase);
  Items items;
  rotation_->rotate(rotation_->plan().rotationId, items.listener());
  std::vector<std::int64_t> done;
  for (const auto& c : items.chunks) {
    if (c.manifestIndex == 1) done.push_back(c.chunksDone);
  }
  EXPECT_EQ(done, (std::vector<std::int64_t>{100, 200, 250}));
  EXPECT_TRUE(items.manifests.back().done);
}

TEST(DekRotationChunkKeys, AreTakenAsTheManifestNamesThem) {
  struct Case {
    const char* name;
    Json body;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"file storage keys", Json::parse(R"({"files":[{"storage_key":"k1"},{"storage_key":""},7,{"hash":"x"}]})"), {"k1"}},
      {"prefix with slash", Json::parse(R"({"storage_prefix":"p/","vms":[{"disks":[{"chunk_hashes":["h",""]}]}]})"), {"p/h"}},
      {"prefix without slash", Json::parse(R"({"storage_prefix":"p","vms":[{"disks":[{"chunk_hashes":["h"]}]}]})"), {"ph"}},
      {"databases are not read", Json::parse(R"({"databases":[{"chunk_hashes":["h"]}]})"), {}},
      {"vms without a prefix", Json::parse(R"({"vms":[{"disks":[{"chunk_hashes":["h"]}]}]})"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rotationChunkKeys(c.body), c.keys);
  }
}

TEST_F(DekRotationServiceTest, ScheduleComputesTheNextDueTime) {
  rotation_->setSchedule(-5, true);
  DekRotationScheduleInfo s = rotation_->getSchedule();
  EXPECT_EQ(s.scheduleDays, 0);
  EXPECT_FALSE(s.nextDueAt);

  rotation_->setSchedule(30, true);
  s = rotation_->getSchedule();
  ASSERT_TRUE(s.nextDueAt);
  EXPECT_EQ(*s.nextDueAt, now_ + std::chrono::hours(24 * 30));
  EXPECT_TRUE(s.isDueAt(*s.nextDueAt));
  EXPECT_FALSE(s.isDueAt(*s.nextDueAt - std::chrono::milliseconds(1)));
  EXPECT_FALSE(rotation_->isDueNow());
  now_ = *s.nextDueAt;
  EXPECT_TRUE(rotation_->isDueNow());

  rotation_->setSchedule(30, false);
  EXPECT_FALSE(rotation_->getSchedule().nextDueAt);
}

}  // namespace
}  // namespace corvane::testing_support
