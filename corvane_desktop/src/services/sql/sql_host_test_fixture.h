/*
 * Gives SQL backup tests a simulated host with a database, key service, vault and folder
 * destinations, and helpers that run a backup and check what it stored. SetUp builds the services
 * in order of dependence and TearDown releases them in reverse. makeSet and backend share the
 * folder names dest0, dest1 and so on, so the set's configuration and the runner's output meet in
 * the same place. For checking, readManifest gives the database elements and rebuiltDigest turns
 * one of them back into the bytes of its backup.
 */
#pragma once
// Fixture of the SQL Server runner tests: SrvSimHost (the srvsim stand-in
// linked as sqlcmd in a simulated host, every folder inside it), plus a key
// service with cheap Argon2id costs, a credential vault and folder
// destinations, and a test-side reader that rebuilds each stored .bak from
// a destination's packs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "encryption/aes_gcm_encryptor.h"
#include "pipeline/stored_chunk.h"
#include "services/catalog/chunk_resolver.h"
#include "services/catalog/pack_key_tag.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/keys/credential_vault.h"
#include "services/keys/encryption_audit_service.h"
#include "services/keys/encryption_key_service.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/keys/keys_test_fixture.h"
#include "services/protect/machine_protector.h"
#include "services/sql/sql_backup_runner.h"
#include "services/storage/local_backend.h"
#include "sql/bak_format.h"
#include "srvsim_testing/srv_sim_host.h"
#include "winhost/windows_tools.h"

namespace corvane::sql_testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class SqlHostTest : public srvsim::SrvSimHost {
 protected:
  static constexpr const char* kUser = "user-1";
  static constexpr const char* kSetId = "sql-set-1";

  void SetUp() override {
    srvsim::SrvSimHost::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this test
    // the rest would go on with a half-built host.
    if (HasFatalFailure()) return;
    // The factory is in place before LocalDb is created, and TearDown takes it away only after db_
    // is gone.
    installDatabaseFactory(std::make_shared<SqliteDatabaseFactory>());
    db_ = std::make_unique<LocalDb>();
    audit_ = std::make_unique<EncryptionAuditService>(*db_, [] { return std::string(); });
    keys_ = makeService();
  }
  // keys_ was built on *db_ and *audit_, and audit_ on *db_, so each goes before the objects it
  // was given.
  void TearDown() override {
    keys_.reset();
    vault_.reset();
    audit_.reset();
    db_.reset();
    installDatabaseFactory(nullptr);
    srvsim::SrvSimHost::TearDown();
  }
  // Needs db_ and audit_ to exist, which is why SetUp calls it last. Each call gives a separate
  // service over the same database, audit and protector.
  std::unique_ptr<EncryptionKeyService> makeService() {
    EncryptionKeyService::Options options;
    options.setupParams = [](Bytes salt) { return testing_support::fastKdfParams(std::move(salt)); };
    options.cipherStatus = [] { return std::string("portable"); };
    return std::make_unique<EncryptionKeyService>(*db_, *audit_, protector_, options);
  }

  fs::path scratch() const { return root(); }
  fs::path programData() const { return root() / "programdata"; }
  void unlinkSqlcmdAt(const std::string& path) { removeTool(path); }
  static fs::path srvsimBinary() { return buildBinary("srvsim"); }
  void setSqlKnob(const std::string& name, Json params = Json::object(), int times = -1) {
    setKnob(name, std::move(params), times);
  }
  std::vector<std::string> statements() const { return sqlStatements(); }
  // Creates the folders as well as naming them; destinations = 2 gives dest0 and dest1 under
  // scratch(), the same paths backend(0) and backend(1) open.
  BackupSet makeSet(Json metadata, int destinations = 1) {
    std::vector<DestinationConfig> dests;
    for (int i = 0; i < destinations; ++i) {
      const fs::path folder = scratch() / ("dest" + std::to_string(i));
      fs::create_directories(folder);
      dests.push_back(DestinationConfig(BackupDestination::localPc, folder.string()));
    }
    return BackupSet(BackupSetFields{.id = kSetId,
                                     .name = "SQL nightly",
                                     .backupType = "sql",
                                     .typeMetadata = std::move(metadata),
                                     .destinations = std::move(dests)});
  }
  // Opens backends in order up to the index asked for: backend(2) on an empty list creates dest0,
  // dest1 and dest2. Later calls return the same object, so the runner writes and the test reads
  // through one backend. The index must not be negative.
  std::shared_ptr<BackupBackend> backend(int index) {
    while (static_cast<int>(backends_.size()) <= index) {
      const fs::path folder = scratch() / ("dest" + std::to_string(backends_.size()));
      fs::create_directories(folder);
      backends_.push_back(std::make_shared<LocalBackend>(folder, "Local PC"));
    }
    return backends_[static_cast<std::size_t>(index)];
  }
  // Made on first use and then kept, so the options of every run in a test point at the same
  // vault.
  CredentialVault& vault() {
    if (!vault_) {
      CredentialVaultConfig config;
      config.folder = scratch() / "vault";
      vault_ = std::make_unique<CredentialVault>(config);
    }
    return *vault_;
  }

  // The key service and vault are plain pointers to objects the fixture owns, so the options are
  // good only until TearDown.
  SqlBackupRunnerOptions options() {
    SqlBackupRunnerOptions o;
    o.keys = keys_.get();
    o.vault = &vault();
    o.hostFs = hostFs();
    o.packWriter.writer.spoolFolder = scratch() / "tmp";
    return o;
  }
  std::vector<SqlDestinationOutcome> runAll(const BackupSet& set, int destinations = 1,
                                            std::optional<CancellationToken> token = std::nullopt,
                                            const SqlBackupRunner::ProgressCallback& onProgress = {},
                                            SqlBackupRunnerOptions opts = {}) {
    // Options without a key service count as not given and are replaced whole. A test that changes
    // one setting must start from options(), or its change is lost.
    if (!opts.keys) opts = options();
    std::vector<SqlBackupDestination> dests;
    // This count is separate from the one given to makeSet; a test with several destinations
    // passes the same number to both.
    for (int i = 0; i < destinations; ++i) dests.push_back(SqlBackupDestination{"Local PC " + std::to_string(i), backend(i)});
    SqlBackupRunner runner(set, kUser, dests, 4, opts);
    return runner.runAll(onProgress, std::move(token));
  }
  RunnerResult run(const BackupSet& set, std::optional<CancellationToken> token = std::nullopt,
                   const SqlBackupRunner::ProgressCallback& onProgress = {}) {
    auto outcomes = runAll(set, 1, std::move(token), onProgress);
    // The runner hands errors back inside the outcome; rethrowing lets a test expect an exception
    // as from a direct call, and the result is read only when no error was set.
    if (outcomes[0].error) std::rethrow_exception(outcomes[0].error);
    return *outcomes[0].result;
  }

  // dataKey must be given for a manifest with an encrypted body; for a plain one it is not looked
  // at. A missing key raises instead of giving an empty manifest.
  Json readManifest(int dest, const std::string& key, const std::optional<Bytes>& dataKey = std::nullopt) {
    std::optional<Bytes> raw = backend(dest)->get(key);
    if (!raw) throw std::runtime_error("no manifest at " + key);
    Json manifest = Json::parse(raw->begin(), raw->end());
    if (manifest.contains("manifest_body_encryption")) {
      auto enc = createAesGcmEncryptor(*dataKey);
      manifest = resolveManifestBody(manifest, enc.get());
    }
    return manifest;
  }
  // The .bak of one manifest element, rebuilt from the destination's packs;
  // returns its SHA-256.
  std::string rebuiltDigest(int dest, const Json& element, const std::optional<Bytes>& dataKey = std::nullopt) {
    // The one optional key serves twice: for the tag the catalog is loaded with and for the
    // encryptor that decodes each chunk. Without it both get a null pointer.
    std::unique_ptr<AesGcmEncryptor> enc = dataKey ? createAesGcmEncryptor(*dataKey) : nullptr;
    ChunkResolver catalog(backend(dest), kSetId, kUser);
    catalog.loadCatalogForRestore(PackKeyTag::forRun(dataKey ? &*dataKey : nullptr));
    std::string bytes;
    // Chunks are appended in the order the manifest lists them, which must be the byte order of
    // the backup; an id listed twice is fetched and appended twice.
    for (const Json& h : element["chunk_hashes"]) {
      const std::string id = h.get<std::string>();
      std::optional<ChunkBytes> body = catalog.fetchChunkRanged(id);
      if (!body) throw std::runtime_error("chunk missing: " + id);
      const Bytes plain = decodeStoredChunk(body->bytes(), id, enc.get());
      bytes.append(plain.begin(), plain.end());
    }
    // The fatal ASSERT form cannot be used in a function that returns a value, so a wrong size
    // fails the test but the digest is still returned.
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), element["size_bytes"].get<std::int64_t>());
    return srvsim::sha256Hex(bytes);
  }
  std::vector<std::string> manifestKeys(int dest) {
    return backend(dest)->list(std::string("users/") + kUser + "/sets/" + kSetId + "/manifests/");
  }
  std::vector<std::string> packKeys(int dest) {
    std::vector<std::string> out;
    for (auto& k : backend(dest)->list(std::string("users/") + kUser + "/sets/" + kSetId + "/packs/")) {
      if (k.ends_with(".pack")) out.push_back(k);
    }
    return out;
  }
  // Files left in the staging root and the temporary folder.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const fs::path& dir : {programData() / "Corvane" / "sql-staging", scratch() / "tmp"}) {
      std::error_code ec;
      // A folder that does not exist sets ec and gives the end iterator, so it counts as having no
      // leftovers. Subfolders are listed too, even empty ones.
      for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
        out.push_back(it->path().string());
      }
    }
    return out;
  }
  std::string runLog(const RunnerResult& r) {
    std::ifstream in(r.logPath);
    // A log that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Members are destroyed from last to first, so keys_ goes before protector_, audit_ and db_, the
  // objects it was built on.
  std::unique_ptr<LocalDb> db_;
  std::unique_ptr<EncryptionAuditService> audit_;
  LocalMachineProtector protector_;
  std::unique_ptr<EncryptionKeyService> keys_;
  std::vector<std::shared_ptr<BackupBackend>> backends_;
  std::unique_ptr<CredentialVault> vault_;
};

}  // namespace corvane::sql_testing
