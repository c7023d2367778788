#pragma once
// Test helper of the restore and backup suites: a data-key rotation over one
// destination through the real key and rotation services, finished or
// stopped part-way. Stopped part-way, the rotation begins, plans the manifests of the given sets, and rotates until
// the store refuses the rewritten copy of the second pack it moves: the
// first pack then lies under the new key, every later pack and every
// manifest under the previous one, and the rotation is halted (still open,
// to be resumed or aborted). A restore point whose chunks span both packs
// needs both keys.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/catalog/pack_key_tag.h"
#include "services/database/local_db.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/keys/secret_bytes.h"
#include "services/rotation/dek_rotation_service.h"
#include "services/rotation/manifest_rekey.h"
#include "services/storage/backup_backend.h"

namespace corvane::testing_support {

// A destination that passes everything on to `inner` but refuses the store
// of any pack after the first `packsAllowed` packs it was asked to store,
// until allowAll().
class PackRefusingBackend : public BackupBackend {
 public:
  PackRefusingBackend(std::shared_ptr<BackupBackend> inner, int packsAllowed)
      : inner_(std::move(inner)), packsAllowed_(packsAllowed) {}
  std::string name() const override { return inner_->name(); }
  std::string identity() const override { return inner_->identity(); }
  KeyListing listChecked(const std::string& prefix) override { return inner_->listChecked(prefix); }
  ObjectRead read(const std::string& key) override { return inner_->read(key); }
  ObjectRead readRange(const std::string& key, std::int64_t offset, std::int64_t length) override {
    return inner_->readRange(key, offset, length);
  }
  ObjectRead readRangeInto(const std::string& key, std::int64_t offset, std::span<std::uint8_t> out) override {
    return inner_->readRangeInto(key, offset, out);
  }
  bool put(const std::string& key, ByteSpan bytes) override { return allowed(key) && inner_->put(key, bytes); }
  bool putStream(const std::string& key, ByteSource& source) override {
    return allowed(key) && inner_->putStream(key, source);
  }
  CreateOutcome createStream(const std::string& key, ByteSource& source) override {
    return inner_->createStream(key, source);
  }
  bool remove(const std::string& key) override { return inner_->remove(key); }
  // From now on every store is passed on (a resume or an abort may go on).
  void allowAll() { packsAllowed_ = 1 << 30; }
  std::optional<std::string> objectVersion(const std::string& key) override { return inner_->objectVersion(key); }
  std::optional<std::int64_t> objectSize(const std::string& key) override { return inner_->objectSize(key); }

 private:
  bool allowed(const std::string& key) {
    if (!key.ends_with(".pack")) return true;
    packs_.insert(key);
    return static_cast<int>(packs_.size()) <= packsAllowed_;
  }
  std::shared_ptr<BackupBackend> inner_;
  int packsAllowed_;
  std::set<std::string> packs_;
};

// The pack key tags of a set's packs: how many packs are marked with each.
inline std::map<std::string, int> packTagsOf(BackupBackend& backend, const std::string& userId, const std::string& setId) {
  std::map<std::string, int> out;
  for (const std::string& key : backend.list("users/" + userId + "/sets/" + setId + "/packs/")) {
    const std::size_t at = key.rfind(".key-");
    if (at != std::string::npos) ++out[key.substr(at + 5)];
  }
  return out;
}

inline std::string tagOf(EncryptionKeyService& keys) {
  SecretBytes key(keys.encryptor()->keyBytes());
  return PackKeyTag::forDataKey(key.span()).text();
}

// Begins a rotation under `passphrase` over the manifests of `setIds` on
// `backend` and rotates while the store takes at most `packsAllowed`
// re-encrypted packs; afterwards the store takes everything again, so the
// rotation can be resumed or aborted. Answers the rotation service and the
// error that halted it, if any.
struct StartedRotation {
  std::unique_ptr<DekRotationService> service;
  std::optional<std::string> error;
};
inline StartedRotation rotateStoringAtMost(LocalDb& db, EncryptionKeyService& keys, EncryptionAuditService& audit,
                                           std::shared_ptr<BackupBackend> backend, const std::string& userId,
                                           const std::vector<std::string>& setIds, const std::string& passphrase,
                                           int packsAllowed) {
  DekRotationService::Options options;
  options.notifier = [](const std::string&, const std::string&) {};
  options.storeLocks.pollInterval = std::chrono::milliseconds(20);
  StartedRotation out;
  out.service = std::make_unique<DekRotationService>(db, keys, audit, options);
  auto refusing = std::make_shared<PackRefusingBackend>(backend, packsAllowed);
  out.service->setManifestEnumerator([refusing, userId, setIds] {
    std::vector<RotationManifestEntry> entries;
    for (const std::string& set : setIds) {
      for (const std::string& key : refusing->list("users/" + userId + "/sets/" + set + "/manifests/")) {
        if (!key.ends_with(".json")) continue;
        std::optional<Bytes> bytes = refusing->get(key);
        if (bytes) entries.push_back({set, refusing, key, parseManifestBytes(*bytes)});
      }
    }
    return entries;
  });
  keys.beginDekRotation(passphrase);
  const DekRotationPlan plan = out.service->plan();
  out.service->rotate(plan.rotationId, [&](const DekRotationProgress& item) {
    if (item.error) out.error = item.error;
    return true;
  });
  refusing->allowAll();
  return out;
}

// A whole rotation: every pack and manifest under the new key, the previous
// key forgotten.
inline std::unique_ptr<DekRotationService> finishRotation(LocalDb& db, EncryptionKeyService& keys,
                                                          EncryptionAuditService& audit,
                                                          std::shared_ptr<BackupBackend> backend,
                                                          const std::string& userId,
                                                          const std::vector<std::string>& setIds,
                                                          const std::string& passphrase) {
  StartedRotation r = rotateStoringAtMost(db, keys, audit, std::move(backend), userId, setIds, passphrase, 1 << 30);
  EXPECT_FALSE(r.error) << *r.error;
  EXPECT_FALSE(r.service->status().active);
  EXPECT_FALSE(keys.previousDek());
  return std::move(r.service);
}

// Rotates until the second pack is refused. Checks that the rotation halted
// with the sets' packs under both keys.
inline std::unique_ptr<DekRotationService> haltRotationAfterOnePack(LocalDb& db, EncryptionKeyService& keys,
                                                                    EncryptionAuditService& audit,
                                                                    std::shared_ptr<BackupBackend> backend,
                                                                    const std::string& userId,
                                                                    const std::vector<std::string>& setIds,
                                                                    const std::string& passphrase) {
  const std::string oldTag = tagOf(keys);
  StartedRotation r = rotateStoringAtMost(db, keys, audit, backend, userId, setIds, passphrase, 1);
  EXPECT_TRUE(r.error) << "the rotation was expected to halt";
  EXPECT_TRUE(r.service->status().active);
  const std::string newTag = tagOf(keys);
  std::map<std::string, int> tags;
  for (const std::string& set : setIds) {
    for (const auto& [tag, n] : packTagsOf(*backend, userId, set)) tags[tag] += n;
  }
  EXPECT_EQ(tags[newTag], 1) << "one pack moved to the new key";
  EXPECT_GE(tags[oldTag], 1) << "packs left under the previous key";
  return std::move(r.service);
}

// Runs `check(restarted)` in the process that rotated, then again after the
// services start again: `keys` replaced by `makeService()` and unlocked with
// `passphrase`, as a restarted window or runner does.
template <typename MakeService, typename Check>
void inThisProcessAndAfterARestart(std::unique_ptr<EncryptionKeyService>& keys, MakeService makeService,
                                   const std::string& passphrase, Check check) {
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "in the rotating process");
    if (restarted) {
      keys = makeService();
      keys->unlock(passphrase);
    }
    check(restarted);
  }
}

}  // namespace corvane::testing_support
