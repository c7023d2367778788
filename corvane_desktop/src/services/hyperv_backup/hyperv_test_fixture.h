/*
 * Joins a simulated Hyper-V host to a real backup store, so that a test can run a whole backup and
 * check what it stored. SetUp creates the store and the process runner, then points options_ at
 * them; backup() lists the host's VMs and runs a new HypervBackupRunner against the store's
 * backend. manifest(), keysUnder() and rebuiltSha() read the results back from that same store.
 * options_ borrows from store_ and hostFs_, so both must be alive during a run.
 */
#pragma once
// Fixture of the Hyper-V backup tests: a simulated host with hvsim (VMs,
// disks, checkpoints, diskshadow, the writer), the runner fixture's key
// service and folder destination, and a restore written as test code that
// rebuilds a disk from one manifest's own chunk list.

#include <gtest/gtest.h>

#include <sstream>

#include "encryption/aes_gcm_encryptor.h"
#include "hvsim/testing/hv_sim_host.h"
#include "pipeline/stored_chunk.h"
#include "services/backup/runner_test_fixture.h"
#include "services/catalog/chunk_resolver.h"
#include "services/catalog/pack_key_tag.h"
#include "services/hyperv/hyperv_detection_service.h"
#include "services/hyperv_backup/hyperv_backup_runner.h"
#include "services/keys/encryption_manifest_fields.h"
#include "winhost/process_runner.h"

namespace corvane::hyperv_testing {

namespace fs = std::filesystem;
using winsim::Json;

// The runner fixture's key service and destination, held beside the
// simulated host (both are GoogleTest fixtures).
struct StoreHolder : backup_testing::RunnerTest {
  // TestBody is pure virtual in GoogleTest, so this empty override is what lets the fixture be
  // created as a plain object. GoogleTest does not drive that object: its constructor and
  // destructor run, but its SetUp and TearDown are not called.
  void TestBody() override {}
  using RunnerTest::audit_;
  using RunnerTest::backend_;
  using RunnerTest::currentKey;
  using RunnerTest::db_;
  using RunnerTest::dest_;
  using RunnerTest::keys_;
  using RunnerTest::makeService;
  using RunnerTest::readManifest;
  using RunnerTest::scratch_;
};

class HypervRunnerTest : public winsim::HvSimHost {
 protected:
  static constexpr const char* kUser = "user-1";
  static constexpr const char* kSetId = "set-1";

  void SetUp() override {
    // The base goes first, since hostFs() and root() below belong to the simulated host.
    HvSimHost::SetUp();
    store_ = std::make_unique<StoreHolder>();
    runner_ = std::make_unique<RealProcessRunner>(hostFs());
    hostFs_ = hostFs();
    // Borrowed from store_: a test that replaces store_ must set this pointer again.
    options_.keys = store_->keys_.get();
    options_.hostFs = &hostFs_;
    options_.shadowRegistry = root() / "programdata" / "vss-shadows.json";
    options_.packWriter.writer.spoolFolder = store_->scratch_.root();
    options_.storeLock.pollInterval = std::chrono::milliseconds(50);
    options_.destinationId = "local_pc";
  }
  void TearDown() override {
    store_.reset();
    HvSimHost::TearDown();
  }

  BackupSet set(std::optional<Json> meta = std::nullopt) const {
    return BackupSet(BackupSetFields{.id = kSetId,
                                     .name = "Hyper-V VMs",
                                     .backupType = "hyperv",
                                     .typeMetadata = meta,
                                     .destinationId = std::string("local_pc"),
                                     .destinationPath = store_->dest_.string()});
  }

  // Asks the host anew on each call, so a VM added or removed between two backups shows up in the
  // second.
  std::vector<HypervVmInfo> enumerate() {
    std::ostringstream diag;
    return HypervDetectionService(*runner_, diag).enumerateVMs();
  }

  // The VM list is taken before run() starts, so a change that onProgress makes to the host is not
  // in the list the runner was given.
  RunnerResult backup(BackupKind kind = BackupKind::full, int parallelism = 1,
                      std::optional<Json> meta = std::nullopt, const CancellationToken& token = CancellationToken(),
                      const std::function<void(const HypervBackupProgress&)>& onProgress = {}, int cap = 7) {
    HypervBackupRunner runner(kUser, set(meta), store_->backend_, enumerate(), cap, 4, parallelism, options_);
    return runner.run(kind, token, onProgress);
  }

  Json manifest(const std::string& key) { return store_->readManifest(key, store_->currentKey()); }

  // For example, the folder "x" lists the keys under users/user-1/sets/set-1/x/.
  std::vector<std::string> keysUnder(const std::string& folder) {
    return store_->backend_->list(std::string("users/") + kUser + "/sets/" + kSetId + "/" + folder + "/");
  }

  // SHA-256 of the disk rebuilt from one manifest disk entry's chunk list.
  std::string rebuiltSha(const Json& disk, const std::string& setId = kSetId) {
    const std::optional<Bytes> key = store_->currentKey();
    // Without a current key there is no encryptor, and the chunks are decoded as unencrypted ones.
    std::unique_ptr<AesGcmEncryptor> enc = key ? createAesGcmEncryptor(*key) : nullptr;
    ChunkResolver catalog(store_->backend_, setId, kUser);
    catalog.loadCatalogForRestore(PackKeyTag::forRun(key ? &*key : nullptr));
    std::string bytes;
    for (const Json& h : disk["chunk_hashes"]) {
      const std::string id = h.get<std::string>();
      std::optional<ChunkBytes> body = catalog.fetchChunkRanged(id);
      // Returned in place of a hash, so a comparison with the expected SHA-256 fails and its
      // output names the chunk.
      if (!body) return "missing chunk " + id;
      const Bytes plain = decodeStoredChunk(body->bytes(), id, enc.get(), 1u << 30);
      // List order is disk order, and an id listed twice is appended twice. The whole disk is held
      // in memory, which suits only small test disks.
      bytes.append(plain.begin(), plain.end());
    }
    return winsim::sha256Hex(bytes);
  }

  std::string logText(const std::string& path) {
    // A file that cannot be opened reads as empty text.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<StoreHolder> store_;
  std::unique_ptr<RealProcessRunner> runner_;
  HostFs hostFs_{std::nullopt};  // the simulated host, set in SetUp
  HypervBackupOptions options_;
};

}  // namespace corvane::hyperv_testing
