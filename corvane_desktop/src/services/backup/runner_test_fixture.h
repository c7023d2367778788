#pragma once
// Fixture of the runner tests: a key service over scratch folders (cheap
// Argon2id costs), a folder destination that can fail puts on cue, a set over
// scratch include roots, and a restore written as test code (catalog plus
// the stored-chunk decode step), so each restore point can be checked
// byte for byte.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "encryption/aes_gcm_encryptor.h"
#include "pipeline/stored_chunk.h"
#include "services/backup/backup_test_fixture.h"
#include "services/backup/real_backup_runner.h"
#include "services/catalog/chunk_resolver.h"
#include "services/catalog/pack_key_tag.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/keys/key_service_test_fixture.h"
#include "services/storage/local_backend.h"

namespace corvane::backup_testing {

// A folder destination whose puts of keys with a given suffix fail on cue.
class FaultyBackend : public BackupBackend {
 public:
  enum class Fault { none, returnFalse, raise };

  explicit FaultyBackend(const fs::path& root) : real_(root, "Local Folder") {}
  std::string name() const override { return real_.name(); }
  KeyListing listChecked(const std::string& prefix) override { return real_.listChecked(prefix); }
  ObjectRead read(const std::string& key) override {
    if (!garbledReadsOf.empty() && key.ends_with(garbledReadsOf) && garbledReadsLeft > 0) {
      --garbledReadsLeft;
      return ObjectRead::found(toBytes("garbled on the way"));
    }
    return real_.read(key);
  }
  ObjectRead readRange(const std::string& key, std::int64_t offset, std::int64_t length) override {
    ObjectRead read = real_.readRange(key, offset, length);
    if (key.ends_with(".pack") && !read.bytes.empty() && (flipPackReads || flippedPackReadsLeft > 0)) {
      if (!flipPackReads) --flippedPackReadsLeft;
      read.bytes[read.bytes.size() / 2] ^= 0x01;
    }
    return read;
  }
  ObjectRead readRangeInto(const std::string& key, std::int64_t offset, std::span<std::uint8_t> out) override {
    return real_.readRangeInto(key, offset, out);
  }
  std::optional<std::int64_t> objectSize(const std::string& key) override { return real_.objectSize(key); }
  bool put(const std::string& key, ByteSpan bytes) override {
    if (faulty(key)) return fail();
    return real_.put(key, bytes);
  }
  bool putStream(const std::string& key, ByteSource& source) override {
    if (key.ends_with(".pack")) ++packStreams;
    if (faulty(key)) return fail();
    return real_.putStream(key, source);
  }
  bool remove(const std::string& key) override { return real_.remove(key); }

  std::string failSuffix;
  Fault fault = Fault::none;
  int packStreams = 0;  // packs stored as streams (manifests are streamed too)
  // Whole reads of keys ending with `garbledReadsOf` come back as garbage
  // while `garbledReadsLeft` lasts; with `flipPackReads` every ranged read of
  // a pack comes back with its middle byte flipped (damage on the way), and
  // so do the next `flippedPackReadsLeft` ones (a one-off fault).
  std::string garbledReadsOf;
  int garbledReadsLeft = 0;
  bool flipPackReads = false;
  int flippedPackReadsLeft = 0;

 private:
  bool faulty(const std::string& key) const {
    return fault != Fault::none && key.size() >= failSuffix.size() &&
           key.compare(key.size() - failSuffix.size(), failSuffix.size(), failSuffix) == 0;
  }
  bool fail() {
    if (fault == Fault::raise) throw std::runtime_error("connection reset");
    return false;
  }
  LocalBackend real_;
};

class RunnerTest : public testing_support::KeyServiceTest {
 protected:
  static constexpr const char* kUser = "user-1";
  static constexpr const char* kSetId = "set-1";

  RunnerTest() {
    data_ = scratch_.root() / "data";
    dest_ = scratch_.root() / "dest";
    fs::create_directories(data_);
    fs::create_directories(dest_);
    backend_ = std::make_shared<FaultyBackend>(dest_);
  }

  BackupSet makeSet(std::vector<std::string> roots, std::vector<std::string> excludes = {}) const {
    return BackupSet(BackupSetFields{.id = kSetId,
                                     .name = "Documents",
                                     .includePaths = std::move(roots),
                                     .excludePatterns = std::move(excludes),
                                     .destinationId = std::string("local_pc"),
                                     .destinationPath = dest_.string()});
  }

  RunnerResult runBackup(const BackupSet& set, int parallelism = 4, RealBackupRunnerOptions options = {},
                         std::optional<CancellationToken> token = std::nullopt,
                         const RealBackupRunner::ProgressCallback& onProgress = {}) {
    options.keys = keys_.get();
    options.packWriter.writer.spoolFolder = scratch_.root();
    RealBackupRunner runner(set, kUser, backend_, options);
    return runner.run(onProgress, parallelism, token);
  }

  std::vector<std::string> keysUnder(const std::string& folder) {
    return backend_->list(std::string("users/") + kUser + "/sets/" + kSetId + "/" + folder + "/");
  }

  Json readManifest(const std::string& key, const std::optional<Bytes>& dataKey = std::nullopt) {
    std::optional<Bytes> raw = backend_->get(key);
    if (!raw) throw std::runtime_error("no manifest at " + key);
    Json manifest = Json::parse(raw->begin(), raw->end());
    if (manifest.contains("manifest_body_encryption")) {
      auto enc = createAesGcmEncryptor(*dataKey);
      manifest = resolveManifestBody(manifest, enc.get());
    }
    return manifest;
  }

  // Restores a restore point into memory: relative path → content.
  std::map<std::string, Bytes> restore(const std::string& manifestKey, const std::optional<Bytes>& dataKey) {
    const Json manifest = readManifest(manifestKey, dataKey);
    std::unique_ptr<AesGcmEncryptor> enc = dataKey ? createAesGcmEncryptor(*dataKey) : nullptr;
    ChunkResolver catalog(backend_, kSetId, kUser);
    catalog.loadCatalogForRestore(PackKeyTag::forRun(dataKey ? &*dataKey : nullptr));
    std::map<std::string, Bytes> out;
    for (const Json& f : manifest["files"]) {
      const std::string hash = f["hash"].get<std::string>();
      std::optional<ChunkBytes> body = catalog.fetchChunkRanged(hash);
      if (!body) throw std::runtime_error("chunk missing: " + hash);
      out[f["relative_path"].get<std::string>()] = decodeStoredChunk(body->bytes(), hash, enc.get(), 1u << 30);
    }
    return out;
  }

  std::map<std::string, Bytes> contentOf(const std::map<std::string, fs::path>& files) {
    std::map<std::string, Bytes> out;
    for (const auto& [rel, path] : files) out[rel] = readBytes(path);
    return out;
  }

  std::optional<Bytes> currentKey() {
    auto enc = keys_->encryptor();
    return enc ? std::optional<Bytes>(enc->keyBytes()) : std::nullopt;
  }

  fs::path data_;
  fs::path dest_;
  std::shared_ptr<FaultyBackend> backend_;
};

}  // namespace corvane::backup_testing
