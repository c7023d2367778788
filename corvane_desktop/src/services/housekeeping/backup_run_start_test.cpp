#include "services/housekeeping/backup_run_start.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/run_log_lines_test_fixture.h"
#include "services/housekeeping/newest_manifest.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/keys/key_service_test_fixture.h"
#include "services/storage/local_backend.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// A folder that, like S3 and Azure, cannot tell an object's size without
// reading it, and counts what each manifest read gave: its head (readStart)
// or the whole object.
class CountingStore : public BackupBackend {
 public:
  explicit CountingStore(const std::filesystem::path& root) : inner_(root, "Local PC") {}

  struct Reads {
    int heads = 0;
    int whole = 0;
    std::size_t bytes = 0;
  };
  std::map<std::string, Reads> reads;

  std::string name() const override { return "Cloud"; }
  KeyListing listChecked(const std::string& prefix) override { return inner_.listChecked(prefix); }
  ObjectRead read(const std::string& key) override {
    ObjectRead r = inner_.read(key);
    std::lock_guard lock(mu_);
    ++reads[key].whole;
    reads[key].bytes += r.bytes.size();
    return r;
  }
  ObjectRead readRange(const std::string& key, std::int64_t offset, std::int64_t length) override {
    ObjectRead r = inner_.readRange(key, offset, length);
    std::lock_guard lock(mu_);
    reads[key].bytes += r.bytes.size();
    return r;
  }
  // One ranged read of the head, as those services give it.
  ObjectStart readStart(const std::string& key, std::int64_t maxBytes) override {
    ObjectStart start = inner_.readStart(key, maxBytes);
    std::lock_guard lock(mu_);
    ++reads[key].heads;
    reads[key].bytes += start.read.bytes.size();
    return start;
  }
  bool put(const std::string& key, ByteSpan bytes) override { return inner_.put(key, bytes); }
  bool remove(const std::string& key) override { return inner_.remove(key); }

  void clear() { reads.clear(); }

 private:
  LocalBackend inner_;
  std::mutex mu_;
};

std::string hexId(int i) {
  std::string id = std::to_string(i);
  return std::string(64 - id.size(), 'a') + id;
}

// A plaintext manifest of each kind, a few times a head's size: the bulk of
// each (files, databases, VMs) after its head.
Json plainManifest(const std::string& type, int entries) {
  Json head{{"version", 1}};
  if (!type.empty()) head["type"] = type;
  head["backup_set_id"] = "s1";
  head["backup_set_name"] = "Docs";
  head["user_id"] = "u1";
  head["started_at"] = "2026-12-01T10:00:00.000";
  head["run_complete"] = true;
  Json hashes = Json::array();
  for (int i = 0; i < entries; ++i) hashes.push_back(hexId(i));
  if (type == "sql") {
    head["databases"] = Json::array({Json{{"name", "Sales"}, {"chunk_hashes", hashes}}});
    head["files"] = Json::array();
  } else if (type == "hyperv") {
    head["vms"] = Json::array({Json{{"name", "vm"}, {"disks", Json::array({Json{{"chunk_hashes", hashes}}})}}});
    head["files"] = Json::array();
  } else if (type == "bmr") {
    head["files"] = Json::array({Json{{"relative_path", "WindowsImageBackup/a.vhdx"}, {"chunk_hashes", hashes}}});
    head["bmr_meta"] = Json{{"version_id", "12/01/2026-10:00"}};
  } else {
    Json files = Json::array();
    for (int i = 0; i < entries; ++i) files.push_back(Json{{"relative_path", "docs/" + std::to_string(i)}, {"hash", hexId(i)}});
    head["files"] = files;
  }
  return head;
}

class BackupRunStartTest : public testing_support::KeyServiceTest {
 protected:
  std::vector<std::string> linesWith(const std::string& text) const { return lines_.with(text); }

  testing_support::RunLogLines lines_;
  RunLogger& log_ = lines_.log();
};

TEST_F(BackupRunStartTest, TheRunsKeyFollowsTheKeyServiceAndALockedSetupRefusesTheRun) {
  // Nothing set up: plaintext, said so.
  BackupRunKey none = takeBackupRunKey(*keys_, log_);
  EXPECT_FALSE(none.refusal);
  EXPECT_FALSE(none.dataKey);
  EXPECT_EQ(linesWith("Backup encryption: none (passphrase not set)").size(), 1u);

  // Set up and unlocked: the run's own copy of the data key.
  keys_->setPassphrase("correct horse battery staple");
  BackupRunKey unlocked = takeBackupRunKey(*keys_, log_);
  EXPECT_FALSE(unlocked.refusal);
  ASSERT_TRUE(unlocked.dataKey);
  EXPECT_EQ(unlocked.dataKey->copy(), keys_->encryptor()->keyBytes());
  ASSERT_TRUE(unlocked.kdfParams);
  EXPECT_EQ(linesWith("Backup encryption: v1 with Argon2id params salt-length=" +
                      std::to_string(unlocked.kdfParams->salt.size()))
                .size(),
            1u);

  // Locking the service later leaves the run's copy intact.
  keys_->lock();
  EXPECT_EQ(unlocked.dataKey->span().size(), 32u);

  // Set up but locked: refused before anything is read or stored.
  BackupRunKey locked = takeBackupRunKey(*keys_, log_);
  EXPECT_EQ(locked.refusal,
            "Backup encryption is locked. Unlock it from Settings → Security before running this backup.");
  EXPECT_FALSE(locked.dataKey);
  EXPECT_EQ(linesWith("encryption configured but locked — refusing to run").size(), 1u);
}

// A run whose newest earlier point names a key this machine's set-up no
// longer holds (a rotation finished without it) is told so, with the set
// and the folder; not while that key is still held (the rotation is open),
// nor over a point under the key in force, nor while locked.
TEST_F(BackupRunStartTest, ANewestPointUnderAnEarlierKeyOfThisMachineGivesTheRunItsWarning) {
  keys_->setPassphrase("pw");
  const std::filesystem::path folder = scratch_.root() / "dest";
  LocalBackend backend(folder, "Local PC");
  const std::string key = "users/u1/sets/s1/manifests/1767300000000.json";
  const Json point = wrapManifestWithBodyEncryption(*keys_->encryptor(), Json{{"type", "hyperv"}},
                                                    *keys_->kdfParams(), keys_->masterKeyEnvelope());
  ASSERT_TRUE(backend.put(key, toBytes(point.dump())));
  auto warningNow = [&] {
    return earlierKeyWarning(newestManifestState(backend, "u1", "s1", log_).keyNames, *keys_, "Docs", backend, log_);
  };

  EXPECT_FALSE(warningNow()) << "under the key in force";
  keys_->beginDekRotation("pw");
  EXPECT_FALSE(warningNow()) << "the rotation is open: its previous key is held";
  keys_->completeDekRotation();
  const std::optional<std::string> warning = warningNow();
  EXPECT_EQ(warning, "The earlier restore points of \"Docs\" on Local PC (" + folder.string() +
                         ") are encrypted under an earlier key that this machine no longer has. This run stored "
                         "everything again; those points can be restored only with that earlier key (pass phrase).");
  EXPECT_EQ(linesWith("previous point under an earlier key: The earlier restore points").size(), 1u);
  keys_->lock();
  EXPECT_FALSE(warningNow()) << "locked";
}

TEST_F(BackupRunStartTest, PlaintextIsRefusedOnlyOverAnEncryptedNewestBackup) {
  struct Case {
    bool holdsKey;
    bool newestEncrypted;
    bool refused;
  };
  for (const Case c : {Case{true, true, false}, Case{true, false, false}, Case{false, false, false},
                       Case{false, true, true}}) {
    SCOPED_TRACE(std::string("holdsKey=") + (c.holdsKey ? "1" : "0") + " encrypted=" + (c.newestEncrypted ? "1" : "0"));
    lines_.clear();
    const std::optional<std::string> refusal =
        plaintextRefusal(c.holdsKey, c.newestEncrypted, std::string("m/17.json"), "Office NAS", log_);
    EXPECT_EQ(refusal.has_value(), c.refused);
    EXPECT_EQ(lines_.empty(), !c.refused);
  }
  lines_.clear();
  EXPECT_EQ(plaintextRefusal(false, true, std::string("m/17.json"), "Office NAS", log_, " on Office NAS"),
            "The newest backup of this set on Office NAS is encrypted, but backup encryption is not unlocked in "
            "this process. Unlock it from Settings → Security (or set it up on this machine) before running this "
            "backup; nothing was stored unencrypted.");
  EXPECT_EQ(linesWith("newest manifest m/17.json on Office NAS is encrypted but this run holds no data key — "
                      "refusing to store plaintext")
                .size(),
            1u);
}

// The look for an encrypted past reads the head of every manifest, of every
// kind, with one ranged read each and never a manifest whole (on a
// destination that cannot tell sizes, that was a whole download of each);
// an encrypted one, the newest or an older one, still refuses.
TEST_F(BackupRunStartTest, TheLookForAnEncryptedPastReadsOnlyTheHeadOfEachManifest) {
  keys_->setPassphrase("pw");
  const Json sealed = wrapManifestWithBodyEncryption(*keys_->encryptor(), plainManifest("", 3000),
                                                     *keys_->kdfParams(), keys_->masterKeyEnvelope());
  const std::string prefix = "users/u1/sets/s1/manifests/";
  struct Case {
    std::string label;
    std::vector<Json> points;  // oldest first
    std::string refusal;       // empty: none
  };
  const std::vector<Case> cases = {
      {"every kind in clear",
       {plainManifest("", 3000), plainManifest("sql", 4000), plainManifest("hyperv", 4000), plainManifest("bmr", 4000)},
       ""},
      {"an older one encrypted", {plainManifest("", 3000), sealed, plainManifest("sql", 4000)}, "its manifest "},
      {"the newest encrypted", {plainManifest("", 3000), sealed}, "The newest backup of this set on Cloud is encrypted"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CountingStore store(scratch_.root() / ("dest-" + std::to_string(++n)));
    std::vector<std::string> keys;
    std::size_t largest = 0;
    for (std::size_t i = 0; i < c.points.size(); ++i) {
      keys.push_back(prefix + std::to_string(1767300000000 + static_cast<std::int64_t>(i) * 1000) + ".json");
      const std::string text = c.points[i].dump();
      largest = std::max(largest, text.size());
      ASSERT_TRUE(store.put(keys.back(), toBytes(text)));
    }
    ASSERT_GT(largest, 3u * 64 * 1024);
    const EncryptedSetLook look = encryptedSetLook(store, "u1", "s1", "Cloud", log_);
    if (c.refusal.empty()) {
      EXPECT_FALSE(look.refusal) << *look.refusal;
      EXPECT_EQ(look.manifestsInClear, std::set<std::string>(keys.begin(), keys.end()));
    } else {
      ASSERT_TRUE(look.refusal);
      EXPECT_NE(look.refusal->find(c.refusal), std::string::npos) << *look.refusal;
      EXPECT_NE(look.refusal->find("nothing was stored unencrypted"), std::string::npos);
    }
    for (const auto& [key, reads] : store.reads) {
      SCOPED_TRACE(key);
      EXPECT_EQ(reads.whole, 0);
      EXPECT_LE(reads.heads, 2);
      EXPECT_LE(reads.bytes, 64u * 1024);
    }
  }
}

// What the look before the run found in clear is handed to the
// destination's run: its own look reads only the points stored since (and
// refuses when one of them is encrypted), each earlier one not again.
TEST_F(BackupRunStartTest, TheRunTakesTheLookBeforeItAndReadsOnlyThePointsStoredSince) {
  keys_->setPassphrase("pw");
  const std::string prefix = "users/u1/sets/s1/manifests/";
  for (const bool encryptedSince : {false, true}) {
    SCOPED_TRACE(encryptedSince ? "an encrypted point since" : "a plaintext point since");
    CountingStore store(scratch_.root() / (encryptedSince ? "sealed" : "plain"));
    std::vector<std::string> earlier;
    for (int i = 0; i < 4; ++i) {
      earlier.push_back(prefix + std::to_string(1767300000000 + i * 1000) + ".json");
      ASSERT_TRUE(store.put(earlier.back(), toBytes(plainManifest("", 2000).dump())));
    }
    const EncryptedSetLook look = encryptedSetLook(store, "u1", "s1", "Cloud", log_);
    ASSERT_FALSE(look.refusal);
    handClearTextLook(store, look);
    store.clear();

    // Another machine stored a point meanwhile.
    const std::string since = prefix + "1767300100000.json";
    const Json point = encryptedSince ? wrapManifestWithBodyEncryption(*keys_->encryptor(), plainManifest("", 10),
                                                                       *keys_->kdfParams(), keys_->masterKeyEnvelope())
                                      : plainManifest("", 10);
    ASSERT_TRUE(store.put(since, toBytes(point.dump())));
    // As a runner calls it: the newest point it read (here taken as not
    // encrypted, to see the look's own reads).
    const std::optional<std::string> refusal =
        plaintextRefusal(false, false, earlier.back(), store, "u1", "s1", "Cloud", log_);
    EXPECT_EQ(refusal.has_value(), encryptedSince);
    for (const std::string& key : earlier) EXPECT_FALSE(store.reads.contains(key)) << key << " read again";
    EXPECT_EQ(store.reads[since].heads, 1);
  }
}

TEST_F(BackupRunStartTest, AWaitForACleanupIsLoggedAndShownAndTheLockIsHeldAfterIt) {
  LocalBackend backend(scratch_.root() / "dest", "Local PC");
  StoreLockOptions options;
  options.pollInterval = 5ms;
  std::unique_ptr<StoreLock> cleanup =
      StoreLock::acquire(backend, "u1", "s1", StoreLockKind::gc, "1600", options);

  std::promise<std::string> shown;
  auto backup = std::async(std::launch::async, [&] {
    return holdStoreForBackupRun(
        backend, "u1", "s1", "1700", std::nullopt, log_, [&](const std::string& m) { shown.set_value(m); }, options);
  });
  auto message = shown.get_future();
  ASSERT_EQ(message.wait_for(10s), std::future_status::ready);
  const std::string text = message.get();
  EXPECT_NE(text.find("Waiting for the chunk cleanup of "), std::string::npos);
  EXPECT_EQ(backup.wait_for(20ms), std::future_status::timeout);

  cleanup->release();
  ASSERT_EQ(backup.wait_for(10s), std::future_status::ready);
  std::unique_ptr<StoreLock> held = backup.get();
  EXPECT_TRUE(backend.get(held->key()).has_value());
  EXPECT_EQ(linesWith(text).size(), 1u);
}

}  // namespace
}  // namespace corvane
