// Every directive type against the account-backend and Pinecone stand-ins:
// pause and resume, the acknowledged types, file, model and vector-index
// restores, the path-cleaning table and the restore-root rules.

#include "services/ai_assets/directive_processor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "services/ai_assets/ai_asset_uploader.h"
#include "services/ai_assets/ai_test_fixture.h"
#include "services/ai_assets/restore_root.h"
#include "services/ai_assets/vault_snapshot_seal.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"
#include "services/notifications/notifications_service.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Keeps each notification's title and body in the order shown. The fixture shares one instance
// with the NotificationsService, so a test can read the text after a restore has finished.
class RecordingSink : public NotificationSink {
 public:
  void show(const std::string& title, const std::string& body) override { shown.emplace_back(title, body); }
  std::vector<std::pair<std::string, std::string>> shown;
};

class DirectiveProcessorTest : public testing::AiServicesTest {
 protected:
  void SetUp() override {
    AiServicesTest::SetUp();
    installDesktopDatabaseFactory();
    db_ = std::make_unique<LocalDb>();
    sink_ = std::make_shared<RecordingSink>();
    notifications_ = std::make_unique<NotificationsService>(sink_);
  }
  void TearDown() override {
    // Teardown runs in the reverse order of SetUp: the database goes first, while the factory
    // installed for it is still in place, then the factory, then the base fixture.
    db_.reset();
    installDatabaseFactory(nullptr);
    AiServicesTest::TearDown();
  }

  // Builds a new processor for each call, so state passes from one directive to the next only
  // through sets_, db_, the servers and the disk. The sets are reached through lambdas that
  // capture this, so the processor must not outlive the fixture.
  DirectiveProcessor processor(std::optional<Bytes> key) {
    // The control-plane address comes from the setting.
    db_->saveSetting("pinecone_control_plane_url", pinecone_->url());
    DirectiveProcessorOptions o;
    o.transport = transport_;
    o.notifications = notifications_.get();
    // A fixed clock, 2023-11-14T22:13:20Z, makes resume times and generated index names exact
    // enough to compare as text.
    o.clock = [] { return fromEpochMillis(1700000000000); };
    return DirectiveProcessor(
        *db_, *api_, std::move(key), [this] { return sets_; },
        [this](const BackupSet& s) {
          // Replaces the set with the same id in place, which keeps the order of sets_. A set
          // whose id is not in the list is dropped, not added.
          for (auto& x : sets_)
            if (x.id() == s.id()) x = s;
        },
        o);
  }

  Json run(const Json& directive, std::optional<Bytes> key) {
    auto results = processor(std::move(key)).processAll(Json::array({directive}));
    EXPECT_EQ(results.size(), 1u);
    // The size check above does not stop the test, so an empty result must not be indexed. It
    // gives a null Json instead.
    return results.empty() ? Json() : results[0].toJson();
  }
  Json run(const Json& directive) { return run(directive, deviceKey_); }

  static Json directive(const std::string& id, const std::string& type, const Json& payload = nullptr) {
    Json d = {{"id", id}, {"directive_type", type}};
    // A null payload leaves the key out altogether, which lets a test send a directive that has no
    // payload at all.
    if (!payload.is_null()) d["payload"] = payload;
    return d;
  }

  // Uploads `content` as one backup job of the vault; returns the job id
  // and the chunk ids.
  std::pair<std::string, std::vector<std::string>> uploadFile(const std::string& content, const std::string& vaultPath) {
    // The counter gives every upload its own local file (up-1, up-2, ...). The vault records
    // vaultPath, and that is the path a file restore later works from.
    const fs::path p = scratch_ / ("up-" + std::to_string(++uploads_));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the uploader opens it.
    std::ofstream(p, std::ios::binary) << content;
    auto r = AiAssetUploader::withKey(*api_, deviceId_, deviceKey_, transport_)->uploadFile(p.string(), nullptr, vaultPath);
    return {r.jobId, r.chunkHashes};
  }

  // The same seed gives the same text on every run. Tests that upload several files use different
  // seeds so that the contents, and with them the chunk ids, differ.
  static std::string randomText(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  }

  static std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The folder directiveRestoreRoot falls back to while the setting is blank, with home_ standing
  // for the user profile.
  fs::path root() const { return home_ / "Corvane Restores"; }

  std::unique_ptr<LocalDb> db_;
  std::shared_ptr<RecordingSink> sink_;
  std::unique_ptr<NotificationsService> notifications_;
  std::vector<BackupSet> sets_;
  int uploads_ = 0;
};

BackupSet set(const std::string& id, bool enabled) {
  return BackupSet({.id = id, .name = "Set " + id, .enabled = enabled,
                    .destinations = {DestinationConfig(BackupDestination::localPc, "/tmp/x")}});
}

// Checks the accepted range of hours first, then that a pause leaves alone a set which was already
// off, and that a resume goes by the pause time and not by the enabled flag.
TEST_F(DirectiveProcessorTest, PauseAndResumeTouchOnlyTheSetsTheyShould) {
  struct Case {
    Json hours;
    std::string status;
    std::int64_t expectedHours;
  };
  // The limits are 1 and 168 inclusive. A fraction is cut, so 1.9 pauses for 1 hour; a number sent
  // as text is refused, not converted; null stands for a payload without duration_hours, which
  // means 1 hour.
  const std::vector<Case> cases = {{0, "failed", 0},   {169, "failed", 0},  {168, "completed", 168},
                                   {nullptr, "completed", 1}, {1.9, "completed", 1}, {"2", "failed", 0}};
  for (const Case& c : cases) {
    // Each case needs an enabled set of its own, because a completed case leaves the set disabled
    // and a disabled set is not paused again.
    sets_ = {set("a", true)};
    Json payload = Json::object();
    if (!c.hours.is_null()) payload["duration_hours"] = c.hours;
    Json r = run(directive("d1", "pause_device_backups", payload));
    EXPECT_EQ(r["status"], c.status) << c.hours;
    if (c.status == "failed") {
      EXPECT_EQ(r["error_message"], "duration_hours must be in [1, 168]");
      EXPECT_TRUE(sets_[0].enabled());
    } else {
      // For 168 hours this is 1700000000000 + 604800000 ms, one week after the fixed clock.
      EXPECT_EQ(r["result"]["resumes_at"], utcIsoString(fromEpochMillis(1700000000000 + c.expectedHours * 3600000)));
    }
  }

  sets_ = {set("a", true), set("b", false), set("c", true)};
  Json r = run(directive("d2", "pause_device_backups", {{"reason", "maintenance"}}));
  // Set b was already off, so two sets are counted. The resume time is the clock's 22:13:20 plus
  // the default hour, and the reason is handed back as it was sent.
  EXPECT_EQ(r, Json::parse(R"({"directive_id":"d2","status":"completed","result":{"paused_set_count":2,
      "paused_sets":["Set a","Set c"],"resumes_at":"2023-11-14T23:13:20.000Z","reason":"maintenance"}})"));
  EXPECT_FALSE(sets_[0].enabled());
  // The pause time is the mark that a resume looks for. Set b has none, which is how it stays off
  // below.
  EXPECT_TRUE(sets_[0].pausedUntil().has_value());
  EXPECT_FALSE(sets_[1].pausedUntil().has_value());

  r = run(directive("d3", "resume_device_backups"));
  EXPECT_EQ(r["result"], Json::parse(R"({"resumed_set_count":2,"resumed_sets":["Set a","Set c"]})"));
  EXPECT_TRUE(sets_[0].enabled());
  EXPECT_FALSE(sets_[1].enabled());  // switched off by hand: stays off
  EXPECT_FALSE(sets_[2].pausedUntil().has_value());

  sets_ = {set("x", false)};
  EXPECT_EQ(run(directive("d4", "pause_device_backups"))["result"]["paused_set_count"], 0);
}

// Sends five directives as one batch, so it also shows that failures in the middle do not stop
// later directives and that results keep the input order.
TEST_F(DirectiveProcessorTest, AcknowledgedAndRefusedDirectives) {
  auto results = processor(deviceKey_).processAll(Json::array(
      {directive("c1", "cancel_restore_job"), directive("u1", "reboot_now"), Json{{"directive_type", "pause_device_backups"}},
       directive("e1", "enqueue_restore_job", {{"snapshot_type", "file"}}),
       directive("e2", "enqueue_restore_job", {{"snapshot_type", "sql_db"}, {"snapshot_id", "s9"}, {"destination", "D"}})}));
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].toJson(), Json::parse(R"({"directive_id":"c1","status":"completed","result":{"note":"no-op in v1"}})"));
  EXPECT_EQ(results[1].toJson(), Json::parse(R"({"directive_id":"u1","status":"failed","error_message":"Unknown directive type: reboot_now"})"));
  // This directive has a valid type but no id. It fails under the id "unknown", so the batch still
  // gives one result per directive.
  EXPECT_EQ(results[2].directiveId, "unknown");
  EXPECT_EQ(results[2].status, "failed");
  // snapshot_id is absent here, and the directive is refused although its type, "file", is one
  // that can be restored.
  EXPECT_EQ(results[3].errorMessage, "snapshot_type and snapshot_id required");
  EXPECT_EQ(results[4].status, "acked");
  // The setting's name ends in the directive's id, so two directives keep separate intents. The
  // value is type, snapshot id and destination joined with "|".
  EXPECT_EQ(db_->getSetting("pending_restore_intent_e2"), "sql_db|s9|D");

  // No snapshot "s" exists, yet the error names the device key: a restore without a key is refused
  // before an unknown snapshot can be reported.
  for (const char* type : {"file", "ai_model"}) {
    Json r = run(directive("k", "enqueue_restore_job", {{"snapshot_type", type}, {"snapshot_id", "s"}, {"destination", "x"}}),
                 std::nullopt);
    EXPECT_EQ(r["error_message"], "Device key not available. The agent is not fully authenticated.");
  }
}

// Parent segments are dropped, not resolved: "a/./b//c/../d" keeps c and becomes "a/b/c/d". With
// no ".." left, joining the result to a folder cannot climb out of it, and a path made only of
// such parts becomes empty.
TEST(CleanRelativePath, KeepsEveryPathBelowItsFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"..\\..\\Windows\\win.ini", "Windows/win.ini"},
      {"C:\\Users\\me\\a.bin", "Users/me/a.bin"},
      {"/etc/passwd", "etc/passwd"},
      {"a/./b//c/../d", "a/b/c/d"},
      {"../../..", ""},
      {"C:", ""},
      {"x", "x"},
      {"\\\\server\\share\\f", "server/share/f"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanRelativePath(in), out) << in;
}

// Takes one uploaded job through several destinations: a climbing one, a taken one, one behind a
// link, one below another root and a blank one.
TEST_F(DirectiveProcessorTest, FileRestoresWriteANewFolderBelowTheRestoreRootOnly) {
  const std::string content = randomText(40000, 1);
  // The vault path itself climbs, so the file's own path has to be cleaned as well as the
  // destination. It ends up as Windows/win.ini below the restore folder.
  auto [job, chunks] = uploadFile(content, "..\\..\\Windows\\win.ini");

  // The drive is cut off and both ".." segments are dropped, which leaves the single folder name
  // "Restored".
  Json payload = {{"snapshot_type", "file"}, {"snapshot_id", job}, {"destination", "C:\\..\\..\\Restored"}};
  Json r = run(directive("f1", "enqueue_restore_job", payload));
  ASSERT_EQ(r["status"], "completed") << r.dump();
  const fs::path folder = root() / "Restored";
  EXPECT_EQ(r["result"]["destination"], folder.string());
  EXPECT_EQ(r["result"]["files_restored"], 1);
  EXPECT_EQ(r["result"]["bytes_written"], 40000);
  EXPECT_EQ(readAll(folder / "Windows" / "win.ini"), content);
  ASSERT_EQ(sink_->shown.size(), 1u);
  EXPECT_NE(sink_->shown[0].second.find(folder.string()), std::string::npos);

  // The same destination again: a new folder, nothing replaced.
  r = run(directive("f2", "enqueue_restore_job", payload));
  EXPECT_EQ(r["result"]["destination"], (root() / "Restored (2)").string());

  // A level that is a link is never followed.
  const fs::path outside = scratch_ / "outside";
  fs::create_directories(outside);
  // The link sits inside the restore root, where creating "link" as a folder level finds it
  // already there. The level must then be recognised as a link and refused before "sub" is made in
  // the folder it points to.
  fs::create_symlink(outside, root() / "link");
  r = run(directive("f3", "enqueue_restore_job",
                    {{"snapshot_type", "file"}, {"snapshot_id", job}, {"destination", "link/sub"}}));
  EXPECT_EQ(r["status"], "failed");
  EXPECT_NE(r["error_message"].get<std::string>().find("not a plain folder"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(outside));

  // The restore root is a setting.
  db_->saveSetting(kDirectiveRestoreRootSetting, (scratch_ / "elsewhere").string());
  r = run(directive("f4", "enqueue_restore_job", payload));
  // There is no "Restored" below the new root yet, so the name comes without a number. The root
  // itself did not exist either and is created by the restore.
  EXPECT_EQ(r["result"]["destination"], (scratch_ / "elsewhere" / "Restored").string());

  r = run(directive("f5", "enqueue_restore_job", {{"snapshot_type", "file"}, {"snapshot_id", job}, {"destination", " "}}));
  EXPECT_EQ(r["error_message"], "destination folder is required for file restores. The agent refuses to restore over "
                                "original paths to avoid clobbering live files unintentionally.");
}

// A restore that cannot be complete must fail before its destination is created, not leave part of
// a file behind.
TEST_F(DirectiveProcessorTest, AFileRestoreWithAMissingChunkWritesNothing) {
  auto [job, chunks] = uploadFile(randomText(60000, 2), "docs/a.txt");
  // At least two chunks are needed, so that the first can still be fetched when the second is
  // deleted and the restore cannot fail simply because nothing is there.
  ASSERT_GE(chunks.size(), 2u);
  server_->query("DELETE FROM vault_chunks WHERE hash = ?", Json::array({chunks[1]}));
  Json r = run(directive("m1", "enqueue_restore_job", {{"snapshot_type", "file"}, {"snapshot_id", job}, {"destination", "R"}}));
  EXPECT_EQ(r["status"], "failed");
  EXPECT_EQ(r["error_message"], "1 chunks are missing from the vault — restore would be incomplete. First missing: " + chunks[1]);
  EXPECT_FALSE(fs::exists(root() / "R"));
}

TEST_F(DirectiveProcessorTest, ModelRestoresWriteEveryFileOfTheManifest) {
  const std::string a = randomText(30000, 3), b = randomText(5000, 4);
  auto [uploadedJobA, chunksA] = uploadFile(a, "models/a");
  // A structured binding cannot be captured by a lambda before C++20, and modelRestore below
  // captures this job id, so it is copied into an ordinary variable.
  const auto jobA = uploadedJobA;
  auto [jobB, chunksB] = uploadFile(b, "models/b");
  // Both paths need cleaning: a backslash in one and a climb in the other. The second entry has no
  // size_bytes, which shows that the size is optional.
  Json files = Json::array({{{"relative_path", "blobs\\a.bin"}, {"chunk_hashes", chunksA}, {"size_bytes", 30000}},
                            {{"relative_path", "../b.bin"}, {"chunk_hashes", chunksB}}});
  Json asset = api_->aiAssetRegister(Json::object(), "llama", "ollama", 35000);
  // The snapshot's own chunk list is empty, so the restore has to take the chunks from
  // metadata.files. model_root is only reported back; the files go below the restore root.
  Json snap = api_->aiAssetSnapshot(asset["asset"]["id"], Json::array(), 0, jobA, {{"files", files}, {"model_root", "C:\\m"}},
                                    35000, "v1");
  const std::string snapshotId = snap["snapshot"]["id"];
  Json r = run(directive("a1", "enqueue_restore_job",
                         {{"snapshot_type", "ai_model"}, {"snapshot_id", snapshotId}, {"destination", "models"}}));
  ASSERT_EQ(r["status"], "completed") << r.dump();
  EXPECT_EQ(r["result"]["files_restored"], 2);
  EXPECT_EQ(r["result"]["model_root_original"], "C:\\m");
  // The plain sum holds because a and b come from different seeds and share no chunk; a shared one
  // would be counted once.
  EXPECT_EQ(r["result"]["unique_chunks_downloaded"], chunksA.size() + chunksB.size());
  EXPECT_EQ(readAll(root() / "models" / "blobs" / "a.bin"), a);
  EXPECT_EQ(readAll(root() / "models" / "b.bin"), b);

  // Stores a snapshot with the given metadata and restores it. Each call names the destination
  // "m", so one check at the end shows that no refused manifest created a folder.
  auto modelRestore = [&](const Json& metadata) {
    Json s = api_->aiAssetSnapshot(asset["asset"]["id"], Json::array(), 0, jobA, metadata, 0, "v2");
    return run(directive("a3", "enqueue_restore_job",
                         {{"snapshot_type", "ai_model"}, {"snapshot_id", s["snapshot"]["id"]}, {"destination", "m"}}));
  };
  EXPECT_EQ(modelRestore(Json::object())["error_message"],
            "Snapshot has no files manifest in metadata. Expected metadata.files = [{relative_path, chunk_hashes, "
            "size_bytes}, …].");
  EXPECT_EQ(modelRestore({{"files", Json::array({{{"relative_path", "a"}, {"chunk_hashes", Json::array()}}})}})["error_message"],
            "Manifest references zero chunks");
  EXPECT_FALSE(fs::exists(root() / "m"));

  // Only the second file loses a chunk. Writing file by file would already have put a.bin into
  // "models (2)", the next free name, so its absence shows that every chunk is checked first.
  server_->nullVaultAddresses({chunksB[0]});
  r = run(directive("a2", "enqueue_restore_job",
                    {{"snapshot_type", "ai_model"}, {"snapshot_id", snapshotId}, {"destination", "models"}}));
  EXPECT_EQ(r["error_message"], "1 chunks missing from vault. First: " + chunksB[0]);
  EXPECT_FALSE(fs::exists(root() / "models (2)"));
}

TEST_F(DirectiveProcessorTest, VectorRestoresGoIntoANewIndexOfAMatchingConnection) {
  pinecone_->createIndex("docs", 3);
  std::vector<standin::StandinVector> vectors;
  // These values are exact in binary floating point, so the copy can be compared for equality
  // after its trip through the JSONL file.
  for (int i = 0; i < 120; ++i) vectors.push_back({"v" + std::to_string(i), {1.5f * i, 2.0f, -0.25f}, std::nullopt});
  pinecone_->upsert("docs", "ns", vectors);

  AiConnectionService service(*api_, deviceKey_, adapterOptions());
  StoredAiConnection conn = service.saveConnection(pinecone_->apiKey(), "Prod", std::nullopt, "pinecone");
  const std::string credential = api_->aiConnectionGet(conn.id)["connection"]["encrypted_credential"];
  VectorDbIndex index = service.listIndexes(conn, credential)[0];
  VectorDbSnapshot snapshot = service.snapshotIndex(conn, credential, index);
  auto up = AiAssetUploader::withKey(*api_, deviceId_, deviceKey_, transport_)
                ->uploadFile(snapshot.localPath, nullptr, "ai/vector_db/pinecone/docs/v.jsonl");
  // The upload has finished reading the snapshot. Its folder is removed here so that the later
  // leftoverTempFolders checks see only what the restores leave.
  removePrivateTempFolder(fs::path(snapshot.localPath).parent_path().string());
  Json asset = api_->aiAssetRegister(Json::object(), "Prod / docs", "pinecone", snapshot.bytesTransferred);
  Json hashes = Json::array();
  for (const auto& h : up.chunkHashes) hashes.push_back(h);
  // Sealed as the backup seals it: the file says its record is.
  const std::string assetId = asset["asset"]["id"];
  // The seals are made from the asset id and version label, so the snapshot below must be
  // registered with the same two values.
  const VaultSnapshotSealer sealer(deviceKey_);
  Json metadata{{"index_name", "docs"},
                {kChunkListSealKey, sealer.chunkListSeal(assetId, snapshot.versionLabel, up.chunkHashes)},
                {kContentSealKey, sealer.contentSeal(assetId, snapshot.versionLabel, "docs", up.fileSha256)}};
  // The counts are read from the metadata built so far, so index_name and the first two seals are
  // filled in before this line.
  metadata[kCountSealKey] = sealer.countSeal(assetId, snapshot.versionLabel, SealedCounts::of(metadata));
  metadata[kSealVersionKey] = kCountSealVersion;
  const std::string snapshotId = api_->aiAssetSnapshot(assetId, hashes, up.uploadSizeBytes, up.jobId, metadata,
                                                       up.sizeBytes, snapshot.versionLabel)["snapshot"]["id"];

  // A connection of another provider named explicitly: refused before any download.
  Json other = api_->aiConnectionCreate("W", "enc", std::nullopt, "weaviate")["connection"];
  // Drops the requests made while setting up, the upload among them, so that the loop below judges
  // only the refused directive.
  server_->clearRequests();
  Json r = run(directive("v0", "enqueue_restore_job",
                         {{"snapshot_type", "ai_vector_db"}, {"snapshot_id", snapshotId}, {"connection_id", other["id"]}}));
  EXPECT_EQ(r["error_message"], "connection_id " + other["id"].get<std::string>() +
                                    " is for provider weaviate but the snapshot is from pinecone. Refusing to cross-restore.");
  // The refusal came after the snapshot was looked up, before any download.
  const Json requests = server_->requests();
  // Without this check the loop would pass on an empty list and prove nothing.
  EXPECT_FALSE(requests.empty()) << "nothing was recorded, so no request could be checked";
  for (const auto& req : requests) EXPECT_EQ(req["path"].get<std::string>().rfind("/storage/", 0), std::string::npos);

  r = run(directive("v1", "enqueue_restore_job", {{"snapshot_type", "ai_vector_db"}, {"snapshot_id", snapshotId}}));
  ASSERT_EQ(r["status"], "completed") << r.dump();
  // Neither a connection nor a destination was given. The connection is found by the snapshot's
  // provider although a weaviate one is stored too, and the index name is built from the source
  // name and the clock's milliseconds.
  EXPECT_EQ(r["result"]["destination_index"], "docs-restored-1700000000000");
  EXPECT_EQ(r["result"]["integrity_verified"], true);
  auto copy = pinecone_->vectors("docs-restored-1700000000000", "ns");
  ASSERT_EQ(copy.size(), 120u);
  auto source = pinecone_->vectors("docs", "ns");
  for (std::size_t i = 0; i < source.size(); ++i) EXPECT_EQ(copy[i].values, source[i].values);
  EXPECT_TRUE(leftoverTempFolders().empty());

  // An existing index named as destination is refused; nothing is upserted.
  pinecone_->clearJournal();
  r = run(directive("v2", "enqueue_restore_job",
                    {{"snapshot_type", "ai_vector_db"}, {"snapshot_id", snapshotId}, {"destination", "docs"}}));
  EXPECT_EQ(r["status"], "failed");
  EXPECT_NE(r["error_message"].get<std::string>().find("already exists"), std::string::npos);
  // Creating an index or upserting would show up as a POST, so none may appear after the journal
  // was cleared.
  for (const auto& e : pinecone_->journal()) EXPECT_NE(e["method"], "POST") << e.dump();
  EXPECT_EQ(pinecone_->vectors("docs", "ns").size(), 120u);
  EXPECT_TRUE(leftoverTempFolders().empty());

  Json noKey = run(directive("v3", "enqueue_restore_job", {{"snapshot_type", "ai_vector_db"}, {"snapshot_id", snapshotId}}),
                   std::nullopt);
  // The wording differs from that of the file and model restores: this one tells the user to log
  // in again.
  EXPECT_EQ(noKey["error_message"],
            "Device key not available. The agent is not fully authenticated; user must re-login in the GUI.");
}

}  // namespace
}  // namespace corvane
