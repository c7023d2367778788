// The vault round trip against the account-backend stand-in: upload with
// deduplication, restore, batches of download addresses, and the refusals
// (a chunk without an upload address, a chunk the vault lost, an altered
// chunk); two devices of one account each storing and restoring their own
// chunks, and two accounts that never see each other's.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "chunking/fastcdc_engine.h"
#include "hashing/content_hasher.h"
#include "services/ai_assets/ai_asset_uploader.h"
#include "services/ai_assets/ai_asset_vault_restorer.h"
#include "pipeline/stored_chunk.h"
#include "services/ai_assets/ai_test_fixture.h"
#include "services/ai_assets/vault_chunk_id.h"
#include "services/ai_assets/vault_seal_book.h"
#include "services/ai_assets/vault_snapshot_seal.h"
#include "services/ai_assets/vault_transfer.h"
#include "services/database/database_factory.h"
#include "services/database/local_db.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class AiAssetVaultTest : public testing::AiServicesTest {
 protected:
  // Random bytes with one 60 KB stretch repeated, so some chunks repeat.
  std::string writeData(const std::string& name, std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    if (size > 240000) data.replace(150000, 60000, data.substr(30000, 60000));
    const fs::path p = scratch_ / name;
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }

  std::vector<std::string> chunkIdsOf(const std::string& path) {
    Bytes bytes;
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    std::vector<std::string> ids;
    const std::string tag = vaultKeyTag(deviceKey_);
    for (const auto& c : FastCDCEngine().chunk(bytes)) ids.push_back(vaultChunkId(hashChunk(c.data), tag));
    return ids;
  }

  static std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Another device of the same account, or of another account (`email`),
  // with its own key and a client that sends it.
  struct Device {
    std::unique_ptr<BackupApiClient> api;
    std::string id;
    Bytes key;
  };
  Device anotherDevice(const std::string& email = kEmail, const std::string& password = kPassword) {
    AuthResult s = auth_->signIn(std::nullopt, email, password);
    BackupApiClientOptions o;
    o.transport = transport_;
    Device d;
    d.api = BackupApiClient::forEndpoint(endpoint_, o);
    d.api->setAuth(s.accessToken, s.refreshToken);
    Json reg = d.api->registerDevice("PC-02", "10.0.19045", "1.27.3");
    d.id = reg["data"]["device_id"];
    d.api->setDeviceKey(reg["data"]["device_key"].get<std::string>());
    d.key = *parseDeviceKey(reg["data"]["device_key"].get<std::string>());
    return d;
  }

  AiAssetUploadResult upload(const std::string& path, std::vector<std::int64_t>* progress = nullptr,
                             Device* device = nullptr) {
    auto uploader = device ? AiAssetUploader::withKey(*device->api, device->id, device->key, transport_)
                           : AiAssetUploader::withKey(*api_, deviceId_, deviceKey_, transport_);
    return uploader->uploadFile(
        path, [&](std::int64_t done, std::int64_t) { if (progress) progress->push_back(done); },
        "ai/vector_db/pinecone/docs/v1.jsonl");
  }

  // Registers an asset and a snapshot over a chunk list; returns {asset,
  // snapshot}. `metadata` and `size` as the command line's backup records
  // them ({"chunk_count": n, ...} and the file's length), or not given.
  std::pair<std::string, std::string> record(const std::vector<std::string>& ids, BackupApiClient* via = nullptr,
                                             const Json& metadata = Json::object(), std::int64_t size = 0) {
    BackupApiClient& api = via ? *via : *api_;
    Json asset = api.aiAssetRegister(Json::object(), "Prod / docs", "pinecone", 1);
    Json hashes = Json::array();
    for (const auto& id : ids) hashes.push_back(id);
    Json snap = api.aiAssetSnapshot(asset["asset"]["id"], hashes, 0, "job", metadata, size, "v1");
    return {asset["asset"]["id"], snap["snapshot"]["id"]};
  }

  std::vector<Json> requestsWithPrefix(const std::string& prefix) {
    std::vector<Json> out;
    for (const auto& r : server_->requests())
      if (r["path"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }
};

TEST_F(AiAssetVaultTest, UploadsOnlyNewChunksAndRestoresTheSameBytes) {
  const std::string path = writeData("snap.jsonl", 300000, 1);
  std::vector<std::int64_t> progress;
  AiAssetUploadResult first = upload(path, &progress);
  EXPECT_EQ(first.sizeBytes, 300000);
  EXPECT_EQ(first.chunkCount, static_cast<std::int64_t>(first.chunkHashes.size()));
  EXPECT_EQ(first.chunkHashes, chunkIdsOf(path));
  EXPECT_LT(first.newChunkCount, first.chunkCount);  // the repeated stretch is sent once
  EXPECT_GT(first.dedupSavingsBytes, 0);
  EXPECT_EQ(progress.size(), first.chunkHashes.size());
  EXPECT_EQ(progress.back(), first.chunkCount);

  auto init = requestsTo("/backup-init");
  ASSERT_EQ(init.size(), 1u);
  const Json entry = init[0]["body"]["file_manifest"][0];
  EXPECT_EQ(entry["path"], "ai/vector_db/pinecone/docs/v1.jsonl");
  EXPECT_EQ(entry["size"], 300000);
  EXPECT_EQ(entry["chunk_hashes"].size(), static_cast<std::size_t>(first.newChunkCount));
  auto complete = requestsTo("/backup-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["body"]["uploaded_chunks"].size(), static_cast<std::size_t>(first.newChunkCount));
  EXPECT_EQ(complete[0]["body"]["file_versions"][0]["chunk_hashes"].size(), first.chunkHashes.size());

  // Everything is in the vault now: nothing is sent again.
  server_->clearRequests();
  AiAssetUploadResult second = upload(path);
  EXPECT_EQ(second.newChunkCount, 0);
  EXPECT_EQ(second.uploadSizeBytes, 0);
  EXPECT_EQ(second.dedupSavingsBytes, second.sizeBytes);
  EXPECT_TRUE(requestsWithPrefix("/storage/").empty());
  const auto uploaded = requestsTo("/backup-complete")[0]["body"]["uploaded_chunks"];
  EXPECT_TRUE(uploaded.is_array() && uploaded.empty()) << uploaded.dump();

  auto [asset, snapshot] = record(first.chunkHashes);
  AiAssetVaultRestorer restorer(*api_, deviceKey_, transport_);
  const std::string out = (scratch_ / "out" / "restored.jsonl").string();
  fs::create_directories(scratch_ / "out");
  auto restored = restorer.restore(asset, out, snapshot);
  EXPECT_EQ(restored.chunkCount, first.chunkCount);
  EXPECT_EQ(restored.bytesTransferred, 300000);
  EXPECT_TRUE(restored.integrityVerified);
  std::ifstream a(path, std::ios::binary), b(out, std::ios::binary);
  EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b)));
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AiAssetVaultTest, AddressesAreAskedTwoHundredAtATimeAndRepeatsAreDownloadedAgain) {
  const std::string path = writeData("small.jsonl", 20000, 2);
  AiAssetUploadResult up = upload(path);
  std::vector<std::string> ids;
  while (ids.size() < 450) ids.insert(ids.end(), up.chunkHashes.begin(), up.chunkHashes.end());
  ids.resize(450);
  auto [asset, snapshot] = record(ids);
  server_->clearRequests();
  AiAssetVaultRestorer restorer(*api_, deviceKey_, transport_);
  auto result = restorer.restore(asset, (scratch_ / "r.jsonl").string(), snapshot);
  EXPECT_EQ(result.chunkCount, 450);
  std::vector<std::size_t> sizes;
  for (const auto& r : requestsTo("/ai-asset-capture"))
    if (r["query"] == "action=chunk_urls") sizes.push_back(r["body"]["chunk_hashes"].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
  EXPECT_EQ(requestsWithPrefix("/storage/").size(), 450u);
}

TEST_F(AiAssetVaultTest, RestoresRefuseMissingAndAlteredChunksAndWriteNothing) {
  const std::string path = writeData("snap.jsonl", 100000, 3);
  AiAssetUploadResult up = upload(path);
  ASSERT_GE(up.chunkHashes.size(), 5u);
  auto [asset, snapshot] = record(up.chunkHashes);
  AiAssetVaultRestorer restorer(*api_, deviceKey_, transport_);
  const fs::path out = scratch_ / "out" / "r.jsonl";
  fs::create_directories(out.parent_path());

  server_->nullVaultAddresses({up.chunkHashes[1]});
  server_->clearRequests();
  try {
    restorer.restore(asset, out.string(), snapshot);
    FAIL();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "Vault is missing 1 chunks. Snapshot cannot be restored. Run with --json to see the full list.");
  }
  EXPECT_TRUE(requestsWithPrefix("/storage/").empty());
  EXPECT_FALSE(fs::exists(out));
  server_->clearVaultSwitches();

  // A byte flipped in the vault: the chunk no longer authenticates under the
  // device key (or, were it stored in clear, no longer hashes to its id).
  ASSERT_TRUE(server_->alterVaultChunk(up.chunkHashes[2]));
  server_->clearRequests();
  try {
    restorer.restore(asset, out.string(), snapshot);
    FAIL();
  } catch (const StateError& e) {
    EXPECT_EQ(std::string(e.what()), "Chunk " + up.chunkHashes[2] +
                                         " could not be decrypted with this device's key or the earlier device keys "
                                         "this machine kept (it was stored by another device, or is damaged)");
  }
  EXPECT_EQ(requestsWithPrefix("/storage/").size(), 3u);  // stopped at the altered chunk
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(fs::is_empty(out.parent_path()));

  // A chunk swapped for another genuine one authenticates, but its bytes
  // are not those of its id. (The flip above is undone by flipping again.)
  ASSERT_TRUE(server_->alterVaultChunk(up.chunkHashes[2]));
  server_->query("UPDATE vault_chunks SET data = (SELECT data FROM vault_chunks WHERE hash = ?) WHERE hash = ?",
                 Json::array({up.chunkHashes[4], up.chunkHashes[3]}));
  try {
    restorer.restore(asset, out.string(), snapshot);
    FAIL();
  } catch (const IntegrityError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "IntegrityError: Chunk hash mismatch: expected " + parseVaultChunkId(up.chunkHashes[3]).contentId, 0),
              0u);
  }
  EXPECT_FALSE(fs::exists(out));

  // A failing download names the chunk; nothing is left behind.
  standin::AccountBackendFault fault;
  fault.method = "GET";
  fault.pathPrefix = "/storage/v1/vault/";
  fault.status = 503;
  server_->addFault(fault);
  try {
    restorer.restore(asset, out.string(), snapshot);
    FAIL();
  } catch (const VaultHttpError& e) {
    EXPECT_EQ(std::string(e.what()), "Chunk download failed (status 503) for hash " + up.chunkHashes[0]);
  }
  EXPECT_TRUE(fs::is_empty(out.parent_path()));

  auto [emptyAsset, emptySnapshot] = record({});
  try {
    restorer.restore(emptyAsset, out.string(), emptySnapshot);
    FAIL();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "Snapshot has no chunks (was the upload incomplete?).");
  }

  try {
    restorer.restore(asset, out.string(), "no-such-snapshot");
    FAIL();
  } catch (const StateError& e) {
    EXPECT_EQ(std::string(e.what()), "Snapshot no-such-snapshot not found for asset " + asset);
  }
}

TEST_F(AiAssetVaultTest, ARestoreIsWholeOrFailsBeforeWritingAnything) {
  const std::string path = writeData("snap.jsonl", 120000, 5);
  AiAssetUploadResult up = upload(path);
  ASSERT_GE(up.chunkHashes.size(), 4u);
  // Random bytes, not vector lines: the record names no vector count.
  const Json shape = {{"chunk_count", up.chunkCount}};
  AiAssetVaultRestorer restorer(*api_, deviceKey_, transport_);
  const fs::path out = scratch_ / "out" / "r.jsonl";
  fs::create_directories(out.parent_path());

  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::int64_t size;
    std::string error;
  };
  std::vector<std::string> cut(up.chunkHashes.begin(), up.chunkHashes.begin() + 3);
  std::vector<std::string> lastCut(up.chunkHashes.begin(), up.chunkHashes.end() - 1);
  const std::string n = std::to_string(up.chunkCount);
  const std::vector<Case> cases = {
      {"list cut short", cut, up.sizeBytes,
       "is incomplete in the vault: its chunk list names 3 of the " + n + " chunks it was stored in. Nothing was restored."},
      {"last chunk cut", lastCut, up.sizeBytes,
       "is incomplete in the vault: its chunk list names " + std::to_string(up.chunkCount - 1) + " of the " + n +
           " chunks it was stored in. Nothing was restored."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [asset, snapshot] = record(c.ids, nullptr, shape, c.size);
    server_->clearRequests();
    try {
      restorer.restore(asset, out.string(), snapshot);
      FAIL();
    } catch (const StateError& e) {
      EXPECT_EQ(std::string(e.what()), "Snapshot " + snapshot + " " + c.error);
    }
    EXPECT_TRUE(requestsWithPrefix("/storage/").empty());  // refused before any download
    EXPECT_TRUE(fs::is_empty(out.parent_path()));
  }

  // The whole list, but the record's size says more was stored than the
  // chunks give: checked once they are joined, before the file is made.
  auto [asset, snapshot] = record(up.chunkHashes, nullptr, shape, up.sizeBytes + 7);
  try {
    restorer.restore(asset, out.string(), snapshot);
    FAIL();
  } catch (const StateError& e) {
    EXPECT_EQ(std::string(e.what()), "The chunks join to " + std::to_string(up.sizeBytes) + " bytes where " +
                                         std::to_string(up.sizeBytes + 7) +
                                         " were stored: the snapshot is incomplete. Nothing was restored.");
  }
  EXPECT_TRUE(fs::is_empty(out.parent_path()));

  // The record as the backup makes it: restored, byte for byte.
  auto [okAsset, okSnapshot] = record(up.chunkHashes, nullptr, shape, up.sizeBytes);
  auto restored = restorer.restore(okAsset, out.string(), okSnapshot);
  EXPECT_EQ(restored.bytesTransferred, up.sizeBytes);
  EXPECT_EQ(readAll(out.string()), readAll(path));
}

TEST_F(AiAssetVaultTest, AnUploadFailsWhenAChunkCannotReachTheVault) {
  const std::string path = writeData("snap.jsonl", 60000, 4);
  const auto ids = chunkIdsOf(path);
  ASSERT_GE(ids.size(), 2u);

  // backup-init withholds the address of one new chunk.
  server_->nullVaultAddresses({ids[1]});
  try {
    upload(path);
    FAIL();
  } catch (const StateError& e) {
    EXPECT_EQ(std::string(e.what()), "The vault gave no upload address for the new chunk " + ids[1] +
                                         "; the upload would be incomplete.");
  }
  EXPECT_TRUE(requestsTo("/backup-complete").empty());
  server_->clearVaultSwitches();

  // Stored once; then the vault answers existing_chunks for a chunk it can
  // no longer hand out: the check after the upload refuses before complete.
  upload(path);
  server_->clearRequests();
  server_->nullVaultAddresses({ids[0]});
  try {
    upload(path);
    FAIL();
  } catch (const StateError& e) {
    EXPECT_EQ(std::string(e.what()), "The vault is missing 1 chunk after the upload (first: " + ids[0] +
                                         "); the snapshot was not recorded.");
  }
  EXPECT_TRUE(requestsTo("/backup-complete").empty());
}

TEST_F(AiAssetVaultTest, TwoDevicesOfOneAccountEachStoreAndRestoreTheirOwnChunks) {
  const std::string path = writeData("snap.jsonl", 300000, 5);
  AiAssetUploadResult a = upload(path);
  Device b = anotherDevice();

  // The second device reuses none of the first's chunks: it could never open them.
  server_->clearRequests();
  AiAssetUploadResult fromB = upload(path, nullptr, &b);
  EXPECT_EQ(fromB.chunkCount, a.chunkCount);
  EXPECT_EQ(fromB.newChunkCount, a.newChunkCount);
  EXPECT_EQ(fromB.dedupSavingsBytes, a.dedupSavingsBytes);  // repeats within the file only
  for (std::size_t i = 0; i < a.chunkHashes.size(); ++i) {
    EXPECT_EQ(parseVaultChunkId(fromB.chunkHashes[i]).contentId, parseVaultChunkId(a.chunkHashes[i]).contentId);
    EXPECT_NE(fromB.chunkHashes[i], a.chunkHashes[i]);
  }

  // Each device's snapshot restores exactly on that device; the second
  // upload replaced nothing of the first's.
  auto [assetB, snapshotB] = record(fromB.chunkHashes, b.api.get());
  auto [assetA, snapshotA] = record(a.chunkHashes);
  AiAssetVaultRestorer onB(*b.api, b.key, transport_);
  AiAssetVaultRestorer onA(*api_, deviceKey_, transport_);
  const std::string outB = (scratch_ / "b.jsonl").string(), outA = (scratch_ / "a.jsonl").string();
  EXPECT_EQ(onB.restore(assetB, outB, snapshotB).bytesTransferred, 300000);
  EXPECT_EQ(onA.restore(assetA, outA, snapshotA).bytesTransferred, 300000);
  EXPECT_EQ(readAll(outB), readAll(path));
  EXPECT_EQ(readAll(outA), readAll(path));

  // The first device's snapshot on the second: refused by name before
  // anything is asked or downloaded.
  server_->clearRequests();
  const std::string out = (scratch_ / "x.jsonl").string();
  try {
    onB.restore(assetA, out, snapshotA);
    FAIL();
  } catch (const StateError& e) {
    EXPECT_EQ(std::string(e.what()), undecryptableChunkMessage(a.chunkHashes[0]));
  }
  EXPECT_TRUE(requestsWithPrefix("/storage/").empty());
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(AiAssetVaultTest, AChunkWithoutAKeyTagThatDoesNotOpenIsNamed) {
  // A chunk stored under its bare content id (as before ids carried a key
  // tag) by another device: it is tried, and does not open.
  Device b = anotherDevice();
  const std::string plain = "a chunk of another device";
  const std::string contentId = hashChunk(toBytes(plain));
  Json init = b.api->backupInit(b.id, Json::array({{{"path", "p"}, {"hash", contentId}, {"size", plain.size()},
                                                    {"modified_at", "2026-01-01T00:00:00.000Z"},
                                                    {"chunk_hashes", Json::array({contentId})}}}));
  auto encryptorB = createAesGcmEncryptor(b.key);
  putVaultChunk(*transport_, init["data"]["presigned_urls"][0]["url"], contentId,
                encodeStoredChunk(toBytes(plain), encryptorB.get()));
  auto [asset, snapshot] = record({contentId});

  AiAssetVaultRestorer restorer(*api_, deviceKey_, transport_);
  const fs::path out = scratch_ / "out" / "r.jsonl";
  fs::create_directories(out.parent_path());
  try {
    restorer.restore(asset, out.string(), snapshot);
    FAIL();
  } catch (const StateError& e) {
    EXPECT_EQ(std::string(e.what()), "Chunk " + contentId +
                                         " could not be decrypted with this device's key or the earlier device keys "
                                         "this machine kept (it was stored by another device, or is damaged)");
  }
  EXPECT_TRUE(fs::is_empty(out.parent_path()));
  // On the device whose key stored it, the same id restores.
  AiAssetVaultRestorer onB(*b.api, b.key, transport_);
  auto [assetB, snapshotB] = record({contentId}, b.api.get());
  onB.restore(assetB, out.string(), snapshotB);
  EXPECT_EQ(readAll(out.string()), plain);
}

TEST_F(AiAssetVaultTest, AnotherAccountLearnsNothingOfTheVaultsChunks) {
  const std::string path = writeData("snap.jsonl", 100000, 6);
  AiAssetUploadResult a = upload(path);
  server_->createUser("grace@example.com", "another horse battery");
  Device other = anotherDevice("grace@example.com", "another horse battery");

  // Asked by the first account's own ids: none exists for the other account,
  // each gets an upload address, and none has a download address.
  std::vector<std::string> distinct;
  for (const auto& id : a.chunkHashes)
    if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(id);
  Json init = other.api->backupInit(other.id, Json::array({{{"path", "p"}, {"hash", "h"}, {"size", 1},
                                                            {"modified_at", "2026-01-01T00:00:00.000Z"},
                                                            {"chunk_hashes", distinct}}}));
  EXPECT_EQ(init["data"]["existing_chunks"], Json::array());
  EXPECT_EQ(init["data"]["presigned_urls"].size(), distinct.size());
  int answered = 0;
  forEachVaultChunkUrl(*other.api, distinct, [&](const std::string&, std::optional<std::string> url) {
    EXPECT_FALSE(url.has_value());
    ++answered;
  });
  EXPECT_EQ(answered, static_cast<int>(distinct.size()));
  // What it stores under such an id lands in its own vault.
  putVaultChunk(*transport_, init["data"]["presigned_urls"][0]["url"], distinct[0], toBytes("not the first account's"));

  // Its own upload of the same file stores everything anew: its figures
  // show no chunk of the first account.
  AiAssetUploadResult theirs = upload(path, nullptr, &other);
  EXPECT_EQ(theirs.newChunkCount, a.newChunkCount);
  EXPECT_EQ(theirs.dedupSavingsBytes, a.dedupSavingsBytes);

  // The first account's copy under that id is untouched.
  auto [asset, snapshot] = record(a.chunkHashes);
  AiAssetVaultRestorer onA(*api_, deviceKey_, transport_);
  const std::string out = (scratch_ / "a.jsonl").string();
  onA.restore(asset, out, snapshot);
  EXPECT_EQ(readAll(out), readAll(path));
}

// The snapshot file of a backup that seals its record says so inside the
// encrypted file ("record_seal_version" in its manifest line), where the
// account backend can neither read nor remove it: its record without seals
// was stripped of them and is refused, with no file left, while a file of a
// backup from before the seals still restores from its unsealed record.
TEST_F(AiAssetVaultTest, ARecordWithoutSealsRestoresOnlyAFileWhoseBackupDidNotSealIt) {
  struct Case {
    std::string name;
    bool fileSaysSealed;
    bool recordSealed;
    bool restores;
  };
  const Case cases[] = {
      {"a file and record from before the seals", false, false, true},
      {"a sealed file and its sealed record", true, true, true},
      {"a sealed file whose record was stripped of its seals", true, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json manifest{{"_manifest", true}, {"index", {{"name", "docs"}, {"dimension", 1}}}, {"snapshot_at", "v1"}};
    if (c.fileSaysSealed) manifest["record_seal_version"] = 1;
    std::string text = manifest.dump() + "\n";
    for (int i = 0; i < 3000; ++i) text += R"({"id":"v-)" + std::to_string(i + 1000 * n) + R"(","values":[0.5],"metadata":null,"namespace":""})" "\n";
    const fs::path file = scratch_ / ("snapshot-" + std::to_string(++n) + ".jsonl");
    std::ofstream(file, std::ios::binary) << text;
    const AiAssetUploadResult up = upload(file.string());
    ASSERT_GE(up.chunkHashes.size(), 3u);

    const std::string asset = api_->aiAssetRegister(Json::object(), "Prod / docs", "pinecone", 1)["asset"]["id"];
    Json metadata{{"index_name", "docs"}, {"size_bytes", up.sizeBytes}, {"chunk_count", up.chunkCount}};
    if (c.recordSealed) {
      const VaultSnapshotSealer sealer(deviceKey_);
      metadata[kChunkListSealKey] = sealer.chunkListSeal(asset, "v1", up.chunkHashes);
      metadata[kContentSealKey] = sealer.contentSeal(asset, "v1", "docs", up.fileSha256);
    }
    const std::string snapshot =
        api_->aiAssetSnapshot(asset, Json(up.chunkHashes), 0, "job", metadata, up.sizeBytes, "v1")["snapshot"]["id"];

    AiAssetVaultRestorer restorer(*api_, deviceKey_, transport_);
    const fs::path out = scratch_ / ("out-" + std::to_string(n)) / "restored.jsonl";
    fs::create_directories(out.parent_path());
    if (c.restores) {
      restorer.restore(asset, out.string(), snapshot);
      EXPECT_EQ(readAll(out.string()), text);
    } else {
      try {
        restorer.restore(asset, out.string(), snapshot);
        ADD_FAILURE() << "restored";
      } catch (const StateError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Snapshot " + snapshot +
                      " as the account served it is not the snapshot asked for: the file was stored by a backup that "
                      "sealed its record, and the record does not carry its seals (they were taken out of it). "
                      "Nothing was restored.");
      }
      EXPECT_TRUE(fs::is_empty(out.parent_path()));
    }
  }
}

// The seals this machine keeps for a snapshot are written once: another
// snapshot's seals under the same id (an id the account handed out again)
// are refused and the first stay; the same seals again change nothing.
TEST_F(AiAssetVaultTest, TheSealsKeptForASnapshotAreWrittenOnce) {
  installDesktopDatabaseFactory();
  {
    LocalDb db;
    VaultSealBook book(db);
    const KeptVaultSeals first{"asset-1", std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'), 2};
    KeptVaultSeals other = first;
    other.assetId = "asset-2";
    other.contentSeal = std::string(64, 'd');
    book.keep("snap-1", first);
    EXPECT_NO_THROW(book.keep("snap-1", first));
    EXPECT_THROW(book.keep("snap-1", other), StateError);
    EXPECT_EQ(book.find("snap-1"), first);
  }
  installDatabaseFactory(nullptr);
}

}  // namespace
}  // namespace corvane
