#pragma once
// Fixture of the SQL Server tests: a simulated Windows host in a scratch
// folder (CORVANE_HOST_ROOT, PROGRAMDATA, XDG_DATA_HOME and TMPDIR inside
// it, COMPUTERNAME "SRV01"), the srvsim stand-in linked at the first fixed
// SQLCMD.EXE path, an instance whose service reaches the machine folder but
// not the user's temporary folder, a key service with cheap Argon2id costs,
// and folder destinations. The product runs sqlcmd as a real child process;
// the tests shape the server through the stand-in's engine directly and read
// its journal.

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
#include "services/host/windows_tools.h"
#include "services/keys/credential_vault.h"
#include "services/keys/encryption_manifest_fields.h"
#include "services/keys/key_service_test_fixture.h"
#include "services/sql/sql_backup_runner.h"
#include "services/storage/local_backend.h"
#include "sql/bak_format.h"
#include "sql/sql_engine.h"
#include "sql/sql_state.h"

namespace corvane::sql_testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// GoogleTest builds a new fixture object for each test, so members start afresh. The environment
// variables belong to the whole process, so two of these fixtures must not be alive at once.
class SqlHostTest : public testing_support::KeyServiceTest {
 protected:
  static constexpr const char* kUser = "user-1";
  // Together with kUser this forms the storage prefix "users/user-1/sets/sql-set-1/" that
  // manifestKeys and packKeys list.
  static constexpr const char* kSetId = "sql-set-1";
  static constexpr const char* kHost = "SRV01";

  SqlHostTest() {
    // Read before setenv replaces it below, so that the destructor can put the old value back.
    if (const char* tmp = std::getenv("TMPDIR")) oldTmpdir_ = tmp;
    root_ = scratch_.root() / "host";
    fs::create_directories(root_ / "drives" / "C");
    fs::create_directories(root_ / "drives" / "D" / "SQLData");
    fs::create_directories(scratch_.root() / "tmp");
    ::setenv("CORVANE_HOST_ROOT", root_.c_str(), 1);
    ::setenv("TMPDIR", (scratch_.root() / "tmp").c_str(), 1);
    ::setenv("COMPUTERNAME", kHost, 1);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // anything reads it.
    std::ofstream(root_ / "host.json")
        << Json{{"computer_name", kHost}, {"user_identity", "SRV01\\svc-corvane"}, {"code_page", 437}}.dump();
    // Needs root_, which maps the Windows path into the scratch folder.
    linkSqlcmdAt(windows_tools::kSqlcmdPaths[0]);
    // addDatabase and writePages work through ctx_, so it must be filled before either is called.
    ctx_.hostRoot = root_;
    ctx_.computerName = kHost;
    addInstance("MSSQLSERVER", "Standard");
    vaultFolder_ = scratch_.root() / "vault";
  }
  ~SqlHostTest() override {
    ::unsetenv("CORVANE_HOST_ROOT");
    ::unsetenv("COMPUTERNAME");
    // Only TMPDIR returns to its earlier value, or to being unset if it was; the two variables
    // above are simply removed.
    if (oldTmpdir_) {
      ::setenv("TMPDIR", oldTmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  static fs::path srvsimBinary() {
    const char* build = std::getenv("CORVANE_BUILD_DIR");
    return fs::path(build ? build : "build") / "bin" / "srvsim";
  }
  // Links the stand-in as sqlcmd at a Windows path (or a POSIX one).
  void linkSqlcmdAt(const std::string& path) {
    const fs::path mapped = HostFs(root_).map(path);
    fs::create_directories(mapped.parent_path());
    // Throws if something already lies at the path, so a link has to be taken away with
    // unlinkSqlcmdAt before it is made again.
    fs::create_symlink(srvsimBinary(), mapped);
  }
  // Removes the link itself and not the srvsim binary behind it; a path with nothing there is no
  // error.
  void unlinkSqlcmdAt(const std::string& path) { fs::remove(HostFs(root_).map(path)); }

  void addInstance(const std::string& name, const std::string& edition) {
    srvsim::SimInstance in;
    in.name = name;
    in.edition = edition;
    // The Windows login has to match the user_identity written to host.json. The SQL login is
    // stored only as a hash of its password, which holds a space and quote characters, so a test
    // must pass it on exactly.
    in.logins = {srvsim::SqlLogin{"SRV01\\svc-corvane", true, "", "us_english"},
                 srvsim::SqlLogin{"backup_op", false, srvsim::sha256Hex("pa$$ word'\""), "us_english"}};
    // The service reaches the machine folder, not the user's temporary folder.
    in.reach = {scratch_.programData().string(), "D:\\SQLData"};
    srvsim::SqlInstanceStore(root_, name).create(in);
  }
  void addDatabase(const std::string& name, std::int64_t pages, const std::string& recovery = "FULL",
                   const std::string& instance = "MSSQLSERVER") {
    // The data folder is one the instance can reach according to addInstance.
    srvsim::addDatabase(ctx_, instance, srvsim::NewDatabase{name, pages, recovery, "D:\\SQLData", 11});
  }
  void writePages(const std::string& db, std::int64_t first, std::int64_t count, std::uint64_t seed = 5,
                  const std::string& instance = "MSSQLSERVER") {
    srvsim::writePages(ctx_, instance, srvsim::PageWrite{db, first, count, std::nullopt, seed});
  }
  // Reads the file, changes one entry and writes it back, so knobs set earlier stay in force and a
  // repeated name takes the new value.
  void setKnob(const std::string& name, const Json& value) {
    fs::create_directories(root_ / "sql");
    Json knobs = Json::object();
    // The input stream lives only as long as this if statement, so it is closed before the file is
    // truncated for writing below. Without a file the knobs start as an empty object.
    if (std::ifstream in(root_ / "sql" / "knobs.json"); in) knobs = Json::parse(in);
    knobs[name] = value;
    std::ofstream(root_ / "sql" / "knobs.json") << knobs.dump();
  }

  // Parsed anew on each call, so a test may call it again after another run. A journal that does
  // not exist yet gives an empty list.
  std::vector<Json> journal() const {
    std::vector<Json> lines;
    std::ifstream in(root_ / "journal.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(Json::parse(line));
    }
    return lines;
  }
  // The statement (-Q value) of every sqlcmd call, in order.
  std::vector<std::string> statements() const {
    std::vector<std::string> out;
    for (const Json& j : journal()) {
      const auto& argv = j["argv"];
      // Stopping one short of the end keeps argv[i + 1] valid even if "-Q" came last.
      for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == "-Q") out.push_back(argv[i + 1].get<std::string>());
      }
    }
    return out;
  }
  // SHA-256 of every .bak the stand-in wrote.
  std::vector<std::string> bakDigests() const {
    std::vector<std::string> out;
    for (const Json& j : journal()) {
      // Journal lines without a "files" entry count as having written none.
      for (const Json& f : j.value("files", Json::array())) {
        if (f.contains("bak_written")) out.push_back(f["sha256"].get<std::string>());
      }
    }
    return out;
  }

  // The folders "dest0", "dest1" and so on are the same ones backend(index) opens, so the naming
  // must be changed in both places together.
  BackupSet makeSet(Json metadata, int destinations = 1) {
    std::vector<DestinationConfig> dests;
    for (int i = 0; i < destinations; ++i) {
      const fs::path folder = scratch_.root() / ("dest" + std::to_string(i));
      fs::create_directories(folder);
      dests.push_back(DestinationConfig(BackupDestination::localPc, folder.string()));
    }
    return BackupSet(BackupSetFields{.id = kSetId,
                                     .name = "SQL nightly",
                                     .backupType = "sql",
                                     .typeMetadata = std::move(metadata),
                                     .destinations = std::move(dests)});
  }
  std::shared_ptr<BackupBackend> backend(int index) {
    // Fills the list up to the index asked for, so position i always stands for folder "dest" plus
    // i. Later calls return the same object.
    while (static_cast<int>(backends_.size()) <= index) {
      const fs::path folder = scratch_.root() / ("dest" + std::to_string(backends_.size()));
      fs::create_directories(folder);
      backends_.push_back(std::make_shared<LocalBackend>(folder, "Local PC"));
    }
    return backends_[static_cast<std::size_t>(index)];
  }
  CredentialVault& vault() {
    // Built on first use, so a change to vaultFolder_ has an effect only before the first call,
    // and options() already makes one.
    if (!vault_) {
      CredentialVaultConfig config;
      config.folder = vaultFolder_;
      vault_ = std::make_unique<CredentialVault>(config);
    }
    return *vault_;
  }

  // The key service and the vault are handed over as plain pointers to objects the fixture owns.
  // Spool files go to the folder leftovers() searches, so a forgotten one shows up there.
  SqlBackupRunnerOptions options() {
    SqlBackupRunnerOptions o;
    o.keys = keys_.get();
    o.vault = &vault();
    o.hostFs = HostFs(root_);
    o.packWriter.writer.spoolFolder = scratch_.root() / "tmp";
    return o;
  }
  std::vector<SqlDestinationOutcome> runAll(const BackupSet& set, int destinations = 1,
                                            std::optional<CancellationToken> token = std::nullopt,
                                            const SqlBackupRunner::ProgressCallback& onProgress = {},
                                            SqlBackupRunnerOptions opts = {}) {
    // Options without a key service count as not given and are replaced as a whole. A test that
    // wants to change one field should start from options(), or its change is lost.
    if (!opts.keys) opts = options();
    std::vector<SqlBackupDestination> dests;
    // The count should equal the one given to makeSet, so that the set and the runner name the
    // same destinations.
    for (int i = 0; i < destinations; ++i) dests.push_back(SqlBackupDestination{"Local PC " + std::to_string(i), backend(i)});
    SqlBackupRunner runner(set, kUser, dests, 4, opts);
    return runner.runAll(onProgress, std::move(token));
  }
  // For the plain case of one destination: a failure recorded in the outcome is thrown again here
  // with its own type, so a test can expect it as an exception.
  RunnerResult run(const BackupSet& set, std::optional<CancellationToken> token = std::nullopt,
                   const SqlBackupRunner::ProgressCallback& onProgress = {}) {
    auto outcomes = runAll(set, 1, std::move(token), onProgress);
    if (outcomes[0].error) std::rethrow_exception(outcomes[0].error);
    return *outcomes[0].result;
  }

  // The data key must be given when the manifest body is encrypted; for a plain manifest it is not
  // used.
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
    std::unique_ptr<AesGcmEncryptor> enc = dataKey ? createAesGcmEncryptor(*dataKey) : nullptr;
    // A new resolver reads the catalog from the destination, so the rebuild rests on what was
    // stored and not on anything the run kept in memory. The catalog must be loaded before the
    // first fetch.
    ChunkResolver catalog(backend(dest), kSetId, kUser);
    catalog.loadCatalogForRestore(PackKeyTag::forRun(dataKey ? &*dataKey : nullptr));
    std::string bytes;
    // The listed order is the byte order of the file, so the chunks are joined exactly as they
    // come.
    for (const Json& h : element["chunk_hashes"]) {
      const std::string id = h.get<std::string>();
      std::optional<ChunkBytes> body = catalog.fetchChunkRanged(id);
      if (!body) throw std::runtime_error("chunk missing: " + id);
      const Bytes plain = decodeStoredChunk(body->bytes(), id, enc.get());
      bytes.append(plain.begin(), plain.end());
    }
    // EXPECT and not ASSERT, because GoogleTest's fatal checks need a function that returns void.
    // After a mismatch the digest is still returned.
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), element["size_bytes"].get<std::int64_t>());
    return srvsim::sha256Hex(bytes);
  }
  std::vector<std::string> manifestKeys(int dest) {
    return backend(dest)->list(std::string("users/") + kUser + "/sets/" + kSetId + "/manifests/");
  }
  std::vector<std::string> packKeys(int dest) {
    std::vector<std::string> out;
    for (auto& k : backend(dest)->list(std::string("users/") + kUser + "/sets/" + kSetId + "/packs/")) {
      // Keeps only names ending in ".pack", leaving out whatever else lies under the prefix.
      if (k.ends_with(".pack")) out.push_back(k);
    }
    return out;
  }
  // Files left in the staging root and the temporary folder.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const fs::path& dir : {scratch_.programData() / "Corvane" / "sql-staging", scratch_.root() / "tmp"}) {
      std::error_code ec;
      // With the error code a folder that was never created gives an empty walk instead of an
      // exception. Subfolders are listed too, so even an empty one left behind counts.
      for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
        out.push_back(it->path().string());
      }
    }
    return out;
  }
  std::string runLog(const RunnerResult& r) {
    std::ifstream in(r.logPath);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::optional<std::string> oldTmpdir_;
  fs::path root_;
  fs::path vaultFolder_;
  srvsim::SqlSimContext ctx_;
  std::vector<std::shared_ptr<BackupBackend>> backends_;
  std::unique_ptr<CredentialVault> vault_;
};

}  // namespace corvane::sql_testing
