#pragma once
// RotationStoreWriter: backup runs on a folder destination written the way
// the runners write them (new chunks into one pack with its index and key
// marker, loose chunk objects for image-style manifests, a body-encrypted
// manifest last), under whatever key the given key service holds now;
// enumerate() yields them as the manifest enumerator does, and restoreAll()
// reads every restore point back with the key service's active key. Used by
// the rotation suites and by the window's rotation page tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "chunking/fastcdc_engine.h"
#include "hashing/content_hasher.h"
#include "pack/pack_format.h"
#include "pack/pack_reader.h"
#include "pipeline/stored_chunk.h"
#include "services/catalog/pack_key_tag.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/rotation/dek_rotation_service.h"
#include "services/rotation/manifest_rekey.h"
#include "services/storage/local_backend.h"

namespace corvane::testing_support {

inline const std::string kUser = "u1";
inline const std::string kPassphrase = "correct horse";

// A folder destination that refuses the put of one key on cue.
class FaultyFolderBackend : public BackupBackend {
 public:
  explicit FaultyFolderBackend(std::filesystem::path root) : inner_(std::move(root), "local_pc") {}
  std::string name() const override { return inner_.name(); }
  KeyListing listChecked(const std::string& prefix) override { return inner_.listChecked(prefix); }
  ObjectRead read(const std::string& key) override { return inner_.read(key); }
  ObjectRead readRange(const std::string& key, std::int64_t offset, std::int64_t length) override {
    return inner_.readRange(key, offset, length);
  }
  bool put(const std::string& key, ByteSpan bytes) override {
    if (key.find("/locks/gc-") != std::string::npos) ++exclusiveLockWrites;
    return key != failPutOn && inner_.put(key, bytes);
  }
  bool putStream(const std::string& key, ::corvane::ByteSource& source) override {
    return key != failPutOn && inner_.putStream(key, source);
  }
  bool remove(const std::string& key) override { return inner_.remove(key); }

  std::string failPutOn;
  std::atomic<int> exclusiveLockWrites{0};

 private:
  LocalBackend inner_;
};

class RotationStoreWriter {
 public:
  // `keys` answers the key service of the moment (a test may replace it).
  RotationStoreWriter(const std::filesystem::path& destination, std::function<EncryptionKeyService&()> keys)
      : backend_(std::make_shared<FaultyFolderBackend>(destination)), storeKeys_(std::move(keys)) {}

  std::string manifestsPrefix(const std::string& set) const { return "users/" + kUser + "/sets/" + set + "/manifests/"; }
  std::string packsPrefix(const std::string& set) const { return "users/" + kUser + "/sets/" + set + "/packs/"; }

  // What the manifest enumerator yields: every manifest of every set, as stored.
  std::vector<RotationManifestEntry> enumerate() {
    std::vector<RotationManifestEntry> out;
    for (const auto& set : sets_) {
      for (const auto& key : backend_->list(manifestsPrefix(set))) {
        if (key.size() < 5 || key.substr(key.size() - 5) != ".json") continue;
        auto bytes = backend_->get(key);
        if (bytes) out.push_back({set, backend_, key, parseManifestBytes(*bytes)});
      }
    }
    return out;
  }

  // One backup run of `files` into `set`: chunks the store lacks go into a
  // new pack (or, with `loosePrefix`, into loose objects of an image-style
  // manifest); the manifest is written last.
  void backupRun(const std::string& set, std::int64_t runMs, const std::map<std::string, Bytes>& files,
                 const std::string& loosePrefix = "") {
    if (std::find(sets_.begin(), sets_.end(), set) == sets_.end()) sets_.push_back(set);
    auto encryptor = storeKeys_().encryptor();
    std::set<std::string>& known = known_[set];
    Bytes bodies;
    Bytes idx;
    std::int64_t count = 0;
    Json fileList = Json::array();
    Json disks = Json::array();
    for (const auto& [path, data] : files) {
      Json hashes = Json::array();
      for (const Chunk& c : FastCDCEngine(FastCDCConfig::defaults()).chunk(data)) {
        const std::string id = hashChunk(c.data);
        hashes.push_back(id);
        if (!loosePrefix.empty()) {
          backend_->put(loosePrefix + id, encodeStoredChunk(c.data, encryptor.get()));
          continue;
        }
        if (!known.insert(id).second) continue;
        Bytes body = encodeStoredChunk(c.data, encryptor.get());
        Bytes record = buildIdxRecord(fromHex(id), static_cast<std::int64_t>(bodies.size()),
                                      static_cast<std::int64_t>(body.size()));
        idx.insert(idx.end(), record.begin(), record.end());
        bodies.insert(bodies.end(), body.begin(), body.end());
        ++count;
      }
      if (loosePrefix.empty()) fileList.push_back(Json{{"path", path}, {"chunk_hashes", hashes}});
      else disks.push_back(Json{{"path", path}, {"chunk_hashes", hashes}});
      original_[path] = data;
    }
    if (count > 0) {
      Bytes pack = buildPackHeader();
      pack.insert(pack.end(), bodies.begin(), bodies.end());
      Bytes index = buildIdxHeader(count);
      index.insert(index.end(), idx.begin(), idx.end());
      const std::string stem = packsPrefix(set) + std::to_string(runMs);
      backend_->put(stem + ".pack", pack);
      backend_->put(stem + ".idx", index);
      Bytes key = encryptor->keyBytes();
      backend_->put(stem + PackKeyTag::forDataKey(key).markerSuffix(), ByteSpan());
      secureZero(key);
    }
    Json body = loosePrefix.empty()
                    ? Json{{"type", "bmr"}, {"files", fileList}}
                    : Json{{"type", "hyperv"}, {"storage_prefix", loosePrefix}, {"vms", Json::array({Json{{"disks", disks}}})}};
    Json manifest = wrapManifestWithBodyEncryption(*encryptor, body, *storeKeys_().kdfParams(), storeKeys_().masterKeyEnvelope());
    backend_->put(manifestsPrefix(set) + std::to_string(runMs) + ".json", manifestBytes(manifest));
  }

  // Three sets, five restore points, packs with chunks shared across runs,
  // and one image-style manifest with loose chunk objects.
  void seedStore() {
    std::mt19937 rng(7);
    auto data = [&](std::size_t n) {
      Bytes b(n);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 24 + 'a');
      return b;
    };
    Bytes shared = data(90000);
    Bytes grown = shared;
    Bytes tail = data(30000);
    grown.insert(grown.end(), tail.begin(), tail.end());
    backupRun("setA", 1000, {{"a/doc.txt", shared}, {"a/other.bin", data(50000)}});
    backupRun("setA", 2000, {{"a/doc2.txt", grown}});  // dedups against the first pack
    backupRun("setB", 1500, {{"b/x", data(70000)}});
    backupRun("setB", 2500, {{"b/y", data(20000)}, {"b/x2", data(10)}});
    backupRun("setC", 3000, {{"c/disk.vhdx", data(40000)}}, "users/" + kUser + "/sets/setC/chunks/");
  }

  // Every restore point's files, read back with the active key.
  std::map<std::string, Bytes> restoreAll() {
    auto encryptor = storeKeys_().encryptor();
    std::map<std::string, Bytes> out;
    for (const auto& entry : enumerate()) {
      const Json body = resolveManifestBody(entry.manifest, encryptor.get());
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
          Bytes stored = body.contains("storage_prefix") ? backend_->get(body["storage_prefix"].get<std::string>() + id).value()
                                                         : chunkFromPacks(entry.setId, id);
          Bytes plain = decodeStoredChunk(stored, id, encryptor.get());
          joined.insert(joined.end(), plain.begin(), plain.end());
        }
        out[path] = joined;
      }
    }
    return out;
  }

  Bytes chunkFromPacks(const std::string& set, const std::string& id) {
    for (const auto& key : backend_->list(packsPrefix(set))) {
      if (key.size() < 4 || key.substr(key.size() - 4) != ".idx") continue;
      PackIndex index = PackIndex::parse(backend_->get(key).value());
      if (const ChunkLocation* at = index.find(id)) {
        return backend_->getRange(key.substr(0, key.size() - 4) + ".pack", 16 + at->offset, at->length).value();
      }
    }
    throw StateError("chunk " + id + " is in no pack");
  }

  std::vector<std::string> keysUnder(const std::string& prefix) { return backend_->list(prefix); }

  // One image-style run of a single disk made of `chunks`, each stored as a
  // loose chunk object under `loosePrefix`.
  void imageRunOfChunks(const std::string& set, std::int64_t runMs, const std::string& path,
                        const std::vector<Bytes>& chunks, const std::string& loosePrefix) {
    if (std::find(sets_.begin(), sets_.end(), set) == sets_.end()) sets_.push_back(set);
    auto encryptor = storeKeys_().encryptor();
    Json hashes = Json::array();
    Bytes joined;
    for (const Bytes& c : chunks) {
      const std::string id = hashChunk(c);
      hashes.push_back(id);
      backend_->put(loosePrefix + id, encodeStoredChunk(c, encryptor.get()));
      joined.insert(joined.end(), c.begin(), c.end());
    }
    original_[path] = joined;
    Json body{{"type", "hyperv"},
              {"storage_prefix", loosePrefix},
              {"vms", Json::array({Json{{"disks", Json::array({Json{{"path", path}, {"chunk_hashes", hashes}}})}}})}};
    Json manifest = wrapManifestWithBodyEncryption(*encryptor, body, *storeKeys_().kdfParams(),
                                                   storeKeys_().masterKeyEnvelope());
    backend_->put(manifestsPrefix(set) + std::to_string(runMs) + ".json", manifestBytes(manifest));
  }

  std::shared_ptr<FaultyFolderBackend> backend_;
  std::function<EncryptionKeyService&()> storeKeys_;
  std::vector<std::string> sets_;
  std::map<std::string, std::set<std::string>> known_;
  std::map<std::string, Bytes> original_;
};

}  // namespace corvane::testing_support
