#include "services/backup/real_backup_runner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/errors.h"
#include "common/time_format.h"
#include "hashing/content_hasher.h"
#include "services/backup/runner_test_fixture.h"
#include "services/catalog/restore_point_order.h"
#include "services/housekeeping/lock_records.h"

namespace corvane {
namespace {

using namespace backup_testing;

void setModifiedMs(const fs::path& path, std::int64_t ms) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {ms / 1000, (ms % 1000) * 1000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// A scan that also reports files that cannot be read (they do not exist), so
// a run meets read failures without relying on permissions (tests run as root).
RealBackupRunnerOptions scanWithGhosts(std::vector<std::string> ghosts, bool realFiles = true) {
  RealBackupRunnerOptions options;
  options.scan.workerBody = [ghosts, realFiles](WorkerContext& c, const FolderScanRequest& request) {
    Message files = Message::array();
    for (const std::string& g : ghosts) {
      files.push_back(Message{{"path", request.root + "/" + g},
                              {"relativePath", scanRelativePath(request.root, request.root + "/" + g)},
                              {"size", 5},
                              {"modifiedAtMs", 1000}});
    }
    c.send(Message{{"cmd", "batch"}, {"files", files}});
    if (realFiles) folderScanWorkerEntry(c, request);
    else c.send(Message{{"cmd", "done"}, {"cancelled", false}});
  };
  return options;
}

TEST_F(RunnerTest, GoldenPlainManifest) {
  const fs::path root = data_ / "Docs";
  writeFile(root / "a.txt", "alpha");
  writeFile(root / "sub" / "b.bin", "bravo!");
  setModifiedMs(root / "a.txt", 1700000000123);
  setModifiedMs(root / "sub" / "b.bin", 1700000100456);
  ASSERT_EQ(::chmod((root / "a.txt").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((root / "sub" / "b.bin").c_str(), 04755), 0);
  const BackupSet set = makeSet({root.string()});

  RunnerResult result = runBackup(set, 1);
  ASSERT_TRUE(result.success) << result.errorMessage.value_or("");
  EXPECT_EQ(result.manifestKey.rfind("users/user-1/sets/set-1/manifests/", 0), 0u);
  const Bytes raw = *backend_->get(result.manifestKey);
  const Json manifest = Json::parse(raw.begin(), raw.end());

  Json expected = Json::object();
  expected["version"] = 1;
  expected["backup_set_id"] = "set-1";
  expected["backup_set_name"] = "Documents";
  expected["user_id"] = "user-1";
  expected["started_at"] = manifest["started_at"];
  expected["completed_at"] = manifest["completed_at"];
  // The number the point's key names: what makes the manifest this point's.
  expected["run_number"] = *runNumberOfManifestKey(result.manifestKey);
  expected["include_paths"] = Json::array({root.string()});
  expected["destination_id"] = "local_pc";
  expected["destination_path"] = dest_.string();
  // The counts a listing of heads shows, beside the older fields.
  expected["file_count"] = 2;
  expected["total_bytes"] = 11;
  // The run's own record that it stored everything.
  expected["run_complete"] = true;
  expected["failed_item_count"] = 0;
  Json files = Json::array();
  std::map<std::string, Json> byPath;
  for (const auto& [rel, content, ms, mode] :
       {std::tuple<std::string, std::string, std::int64_t, int>{"Docs/a.txt", "alpha", 1700000000123, 0600},
        {"Docs/sub/b.bin", "bravo!", 1700000100456, 04755}}) {
    Json f = Json::object();
    f["path"] = (data_ / rel).string();
    f["relative_path"] = rel;
    f["hash"] = hashChunk(toBytes(content));
    f["size"] = static_cast<std::int64_t>(content.size());
    f["modified_at"] = localIsoString(fromEpochMillis(ms));
    f["storage_key"] = hashChunk(toBytes(content));
    f["mode"] = mode;  // the permission bits as scanned, set-uid included
    byPath[rel] = f;
  }
  // One lane finishes files in scan order; the walk order is the folder's.
  for (const Json& f : manifest["files"]) files.push_back(byPath.at(f["relative_path"].get<std::string>()));
  expected["files"] = files;
  EXPECT_EQ(std::string(raw.begin(), raw.end()), expected.dump());
  EXPECT_EQ(manifest["files"].size(), 2u);

  SystemTime started;
  ASSERT_TRUE(parseIsoString(manifest["started_at"].get<std::string>(), started));
  EXPECT_EQ(manifest["started_at"].get<std::string>().back() != 'Z', true);
  EXPECT_EQ(restore(result.manifestKey, std::nullopt), contentOf({{"Docs/a.txt", root / "a.txt"},
                                                                  {"Docs/sub/b.bin", root / "sub" / "b.bin"}}));
}

TEST_F(RunnerTest, GoldenEncryptedManifest) {
  keys_->setPassphrase("correct horse");
  const fs::path root = data_ / "Docs";
  writeFile(root / "a.txt", "alpha");
  RunnerResult result = runBackup(makeSet({root.string()}));
  ASSERT_TRUE(result.success) << result.errorMessage.value_or("");
  const Bytes raw = *backend_->get(result.manifestKey);
  const Json envelope = Json::parse(raw.begin(), raw.end());
  EXPECT_EQ(keysOf(envelope), (std::vector<std::string>{"encryption_version", "kdf_params", "master_key_envelope",
                                                        "manifest_body_encryption", "encrypted_body"}));
  EXPECT_EQ(envelope["encryption_version"], 2);
  EXPECT_EQ(envelope["manifest_body_encryption"], "v1");
  EXPECT_EQ(raw, toBytes(envelope.dump()));

  const Json body = readManifest(result.manifestKey, currentKey());
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"version", "backup_set_id", "backup_set_name", "user_id",
                                                    "started_at", "completed_at", "run_number", "include_paths",
                                                    "destination_id", "destination_path", "file_count", "total_bytes",
                                                    "run_complete",
                                                    "failed_item_count", "files", "encryption_version", "kdf_params",
                                                    "master_key_envelope"}));
  EXPECT_EQ(body["file_count"], 1);
  EXPECT_EQ(body["run_complete"], true);
  EXPECT_EQ(body["total_bytes"], 5);
  EXPECT_EQ(keysOf(body["files"][0]),
            (std::vector<std::string>{"path", "relative_path", "hash", "size", "modified_at", "storage_key", "mode"}));
  EXPECT_EQ(body["files"][0]["hash"], hashChunk(toBytes("alpha")));
  // The stored body is encrypted, not the plaintext.
  EXPECT_EQ(restore(result.manifestKey, currentKey()), contentOf({{"Docs/a.txt", root / "a.txt"}}));
}

TEST_F(RunnerTest, StatusTableOverTwoRuns) {
  const fs::path root = data_ / "Docs";
  writeFile(root / "same.txt", "unchanged");
  writeFile(root / "edit.txt", "version one");
  writeFile(root / "gone.txt", "to be deleted");
  writeFile(root / "locked" / "inside.txt", "behind a folder that becomes unreadable");
  const BackupSet set = makeSet({root.string()});
  RunnerResult first = runBackup(set);
  ASSERT_TRUE(first.success);
  EXPECT_EQ(first.count(FileStatus::newFile), 4);
  EXPECT_EQ(first.files.size(), 4u);

  writeFile(root / "edit.txt", "version two");
  fs::remove(root / "gone.txt");
  writeFile(root / "added.txt", "brand new");
  RealBackupRunnerOptions options = scanWithGhosts({"ghost.txt"});
  const std::string locked = (root / "locked").string();
  options.scan.injectListFailure = [locked](const std::string& f) { return f == locked ? EACCES : 0; };
  RunnerResult second = runBackup(set, 3, options);

  struct Row {
    const char* path;
    FileStatus status;
    bool hasHash;
  };
  const std::vector<Row> table = {
      {"Docs/same.txt", FileStatus::unchanged, true},   {"Docs/edit.txt", FileStatus::modified, true},
      {"Docs/added.txt", FileStatus::newFile, true},    {"Docs/gone.txt", FileStatus::deleted, false},
      {"Docs/ghost.txt", FileStatus::failed, false},    {"Docs/locked", FileStatus::failed, false},
      {"Docs/locked/inside.txt", FileStatus::skipped, false},
  };
  ASSERT_EQ(second.files.size(), table.size());
  for (const Row& row : table) {
    auto it = std::find_if(second.files.begin(), second.files.end(), [&](const FileReport& r) { return r.path == row.path; });
    ASSERT_NE(it, second.files.end()) << row.path;
    EXPECT_EQ(it->status, row.status) << row.path;
    EXPECT_EQ(it->hash.has_value(), row.hasHash) << row.path;
  }
  const Json counts = second.counts();
  EXPECT_EQ(counts, Json::parse(R"({"new":1,"modified":1,"unchanged":1,"deleted":1,"moved":0,"skipped":1,"failed":2,"total":7})"));
  // The unread folder, then the deleted and skipped files, come after the
  // files of the run.
  EXPECT_EQ(second.files[4].path, "Docs/locked");
  const auto gone = std::find_if(second.files.begin(), second.files.end(), [](auto& r) { return r.path == "Docs/gone.txt"; });
  EXPECT_EQ(gone->size, 13);

  // A partial run is a success that names what it could not back up.
  EXPECT_TRUE(second.success);
  ASSERT_TRUE(second.errorMessage);
  EXPECT_NE(second.errorMessage->find("1 file failed: Docs/ghost.txt: open failed"), std::string::npos)
      << *second.errorMessage;
  EXPECT_NE(second.errorMessage->find("Docs/locked"), std::string::npos);
  EXPECT_EQ(second.filesProcessed, 3);
  // Only the changed and the new content were stored again.
  EXPECT_EQ(second.bytesUploaded, static_cast<std::int64_t>(std::string("version two").size() + std::string("brand new").size()));
  EXPECT_EQ(restore(second.manifestKey, std::nullopt).size(), 3u);
}

TEST_F(RunnerTest, FailedPutsLeaveNoManifest) {
  const fs::path root = data_ / "Docs";
  writeFile(root / "a.txt", "alpha");
  const auto manifestSpools = [this] {
    return std::count_if(fs::directory_iterator(scratch_.root()), fs::directory_iterator(), [](const auto& e) {
      return e.path().filename().native().starts_with("corvane-manifest-");
    });
  };
  struct Case {
    std::string suffix;
    FaultyBackend::Fault fault;
    std::string messageStart;
  };
  const std::vector<Case> cases = {
      {".pack", FaultyBackend::Fault::returnFalse, "Failed to upload pack at users/user-1/sets/set-1/packs/"},
      {".idx", FaultyBackend::Fault::returnFalse, "Failed to upload idx at users/user-1/sets/set-1/packs/"},
      {".json", FaultyBackend::Fault::returnFalse, "Failed to write manifest at users/user-1/sets/set-1/manifests/"},
      {".json", FaultyBackend::Fault::raise, "Failed to write manifest at users/user-1/sets/set-1/manifests/"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    backend_->failSuffix = c.suffix;
    backend_->fault = c.fault;
    try {
      runBackup(makeSet({root.string()}));
      FAIL() << "no error for " << c.suffix;
    } catch (const StateError& e) {
      EXPECT_EQ(e.message().rfind(c.messageStart, 0), 0u) << e.message();
      if (c.fault == FaultyBackend::Fault::raise) {
        EXPECT_NE(e.message().find(": connection reset"), std::string::npos);
      }
      if (c.suffix == ".json" && c.fault == FaultyBackend::Fault::returnFalse) {
        EXPECT_NE(e.message().find(": backend.put returned false"), std::string::npos);
      }
    }
    EXPECT_TRUE(keysUnder("manifests").empty()) << c.suffix;
    if (c.suffix == ".pack") {
      EXPECT_TRUE(keysUnder("packs").empty());
    }
    EXPECT_EQ(manifestSpools(), 0) << c.suffix;
  }
  // The manifest is built in the spool folder and removed once stored, too.
  backend_->fault = FaultyBackend::Fault::none;
  ASSERT_TRUE(runBackup(makeSet({root.string()})).success);
  EXPECT_EQ(keysUnder("manifests").size(), 1u);
  EXPECT_EQ(manifestSpools(), 0);
}

TEST_F(RunnerTest, CancellationMidRunStoresNothing) {
  const fs::path root = data_ / "Docs";
  for (int i = 0; i < 40; ++i) writeFile(root / ("f" + std::to_string(i)), std::string(100 + i, 'x'));
  CancellationToken token;
  int uploads = 0;
  RunnerResult result = runBackup(makeSet({root.string()}), 2, {}, token, [&](const RunnerProgress& p) {
    if (p.phase == "uploading" && ++uploads == 3) token.cancel();
  });
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.errorMessage, "cancelled by user");
  EXPECT_TRUE(result.files.empty());
  EXPECT_TRUE(result.manifestKey.empty());
  EXPECT_TRUE(keysUnder("manifests").empty());
  EXPECT_TRUE(keysUnder("packs").empty());
  EXPECT_FALSE(result.logPath.empty());

  CancellationToken early;
  early.cancel();
  RunnerResult before = runBackup(makeSet({root.string()}), 2, {}, early);
  EXPECT_EQ(before.errorMessage, "cancelled by user");
  EXPECT_TRUE(keysUnder("packs").empty());
}

TEST_F(RunnerTest, WaitsOutARunningChunkCleanupAndLeavesNoLockBehind) {
  const fs::path root = data_ / "Docs";
  writeFile(root / "a.txt", "alpha");
  // A cleanup of this set, alive now, on another machine.
  LockRecord sweep{.key = lockKeyFor(locksPrefix(kUser, kSetId), StoreLockKind::gc, "gc", "00112233aabbccdd"),
                   .kind = StoreLockKind::gc,
                   .host = "other-host",
                   .pid = 7,
                   .runId = "gc",
                   .timeMs = epochMillis(std::chrono::system_clock::now())};
  ASSERT_TRUE(backend_->put(sweep.key, toBytes(lockBody(sweep))));

  CancellationToken token;
  std::string waiting;
  RunnerResult result = runBackup(makeSet({root.string()}), 2, {}, token, [&](const RunnerProgress& p) {
    if (p.phase == "waiting") {
      waiting = p.currentFile.value_or("");
      token.cancel();
    }
  });
  EXPECT_NE(waiting.find("other-host (pid 7)"), std::string::npos) << waiting;
  EXPECT_EQ(result.errorMessage, "cancelled by user");
  EXPECT_TRUE(keysUnder("manifests").empty());
  EXPECT_EQ(keysUnder("locks"), std::vector<std::string>{sweep.key});

  // With the cleanup over, the run goes through and takes its own lock away.
  ASSERT_TRUE(backend_->remove(sweep.key));
  RunnerResult done = runBackup(makeSet({root.string()}));
  EXPECT_TRUE(done.success) << done.errorMessage.value_or("");
  EXPECT_TRUE(keysUnder("locks").empty());
}

TEST_F(RunnerTest, RootsWithTheSameNameKeepTheirOwnEntries) {
  writeFile(data_ / "x" / "Photos" / "a.jpg", "from x");
  writeFile(data_ / "y" / "photos" / "a.jpg", "from y");
  const BackupSet set = makeSet({(data_ / "x" / "Photos").string(), (data_ / "y" / "photos").string()});
  RunnerResult first = runBackup(set);
  ASSERT_TRUE(first.success);
  EXPECT_EQ(restore(first.manifestKey, std::nullopt),
            contentOf({{"Photos/a.jpg", data_ / "x" / "Photos" / "a.jpg"},
                       {"photos (2)/a.jpg", data_ / "y" / "photos" / "a.jpg"}}));
  RunnerResult second = runBackup(set);
  EXPECT_EQ(second.count(FileStatus::unchanged), 2);
  EXPECT_EQ(second.count(FileStatus::deleted), 0);
}

TEST_F(RunnerTest, MissingOrUnreadableRootIsNotASuccess) {
  writeFile(data_ / "real" / "a.txt", "alpha");
  const std::string missing = (data_ / "absent").string();
  RunnerResult partial = runBackup(makeSet({(data_ / "real").string(), missing}));
  EXPECT_FALSE(partial.success);
  EXPECT_EQ(partial.errorMessage, "Include folder not found: " + missing);
  // What could be read is still stored and restorable.
  ASSERT_FALSE(partial.manifestKey.empty());
  EXPECT_EQ(restore(partial.manifestKey, std::nullopt).size(), 1u);

  RunnerResult none = runBackup(makeSet({missing}));
  EXPECT_FALSE(none.success);
  EXPECT_TRUE(none.manifestKey.empty());

  RealBackupRunnerOptions options;
  options.scan.injectListFailure = [](const std::string&) { return EACCES; };
  RunnerResult unreadable = runBackup(makeSet({(data_ / "real").string()}), 2, options);
  EXPECT_FALSE(unreadable.success);
  EXPECT_NE(unreadable.errorMessage->find("Include folder cannot be read: "), std::string::npos);
  // The files of the previous run below it are not reported deleted.
  EXPECT_EQ(unreadable.count(FileStatus::deleted), 0);
}

TEST_F(RunnerTest, EveryFileFailingWritesNothingAndFails) {
  const fs::path root = data_ / "Docs";
  fs::create_directories(root);
  RealBackupRunnerOptions options = scanWithGhosts({"one.txt", "two.txt"}, false);
  RunnerResult result = runBackup(makeSet({root.string()}), 2, options);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.count(FileStatus::failed), 2);
  ASSERT_TRUE(result.errorMessage);
  EXPECT_EQ(result.errorMessage->rfind("No file could be read; no backup was written. 2 files failed: ", 0), 0u);
  EXPECT_TRUE(keysUnder("manifests").empty());
  EXPECT_TRUE(keysUnder("packs").empty());
}

TEST_F(RunnerTest, NoFilesStoresNothing) {
  fs::create_directories(data_ / "empty");
  RunnerResult result = runBackup(makeSet({(data_ / "empty").string()}));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.errorMessage, "No files to backup");
  EXPECT_TRUE(backend_->list("users/").empty());
}

TEST_F(RunnerTest, DedupAcrossRunsAndEqualFilesWithinARun) {
  const fs::path root = data_ / "Docs";
  writeFile(root / "one.txt", "same bytes");
  writeFile(root / "two.txt", "same bytes");
  RunnerResult first = runBackup(makeSet({root.string()}));
  // Both copies are appended: the catalog is the one loaded before the run.
  EXPECT_EQ(first.bytesUploaded, 20);
  EXPECT_EQ(backend_->packStreams, 1);
  RunnerResult second = runBackup(makeSet({root.string()}));
  EXPECT_TRUE(second.success);
  EXPECT_EQ(second.bytesUploaded, 0);
  EXPECT_EQ(backend_->packStreams, 1);  // no second pack
  EXPECT_EQ(readManifest(second.manifestKey)["files"].size(), 2u);
}

TEST_F(RunnerTest, InlinePathWithoutPoolMatchesThePool) {
  keys_->setPassphrase("pw");
  const fs::path root = data_ / "Docs";
  writeFile(root / "big.bin", std::string(6 * 1024 * 1024, 'b'));
  writeFile(root / "small.txt", "s");
  RealBackupRunnerOptions options;
  options.disableWorkerPool = true;
  RunnerResult result = runBackup(makeSet({root.string()}), 4, options);
  ASSERT_TRUE(result.success) << result.errorMessage.value_or("");
  EXPECT_EQ(restore(result.manifestKey, currentKey()),
            contentOf({{"Docs/big.bin", root / "big.bin"}, {"Docs/small.txt", root / "small.txt"}}));
}

// One lane keeps one scratch buffer for every file it reads whole and for a
// large file's ring of pieces: files of every kind one after the other (a
// large one, then smaller ones read whole, placed in their slot or sent
// through the channel, then large again) each restore as exactly their own
// bytes, never with what an earlier, longer one left in the buffer.
TEST_F(RunnerTest, OneLaneReusingItsBufferStoresEachFileExactlyItsOwnBytes) {
  keys_->setPassphrase("pw");
  const fs::path root = data_ / "Docs";
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"1-large.bin", 6 * 1024 * 1024 + 7}, {"2-whole.bin", 5 * 1024 * 1024}, {"3-placed.bin", 300 * 1024 + 1},
      {"4-sent.bin", 1000},                 {"5-large.bin", 5 * 1024 * 1024 + 1}, {"6-sent.bin", 10},
      {"7-empty.bin", 0},                   {"8-placed.bin", 256 * 1024 + 5}};
  std::map<std::string, fs::path> expected;
  std::uint32_t seed = 11;
  for (const auto& [name, size] : files) {
    writeBytes(root / name, patternBytes(size, seed++));
    expected["Docs/" + name] = root / name;
  }
  RealBackupRunnerOptions options;
  options.disableWorkerPool = true;
  RunnerResult result = runBackup(makeSet({root.string()}), 1, options);
  ASSERT_TRUE(result.success) << result.errorMessage.value_or("");
  EXPECT_EQ(restore(result.manifestKey, currentKey()), contentOf(expected));
}

// A file whose length changes between the scan and its reading is stored as
// read: the manifest's size (and the restore point's total) is the length
// of the bytes read and hashed, not the scanned one; through the lanes and
// through the worker pool.
TEST_F(RunnerTest, AFileThatChangedSinceTheScanIsListedWithTheSizeRead) {
  const fs::path root = data_ / "Docs";
  for (const bool pool : {false, true}) {
    SCOPED_TRACE(pool ? "worker pool" : "lanes");
    fs::remove_all(root);
    writeFile(root / "shrinks.bin", std::string(5000, 's'));
    writeFile(root / "grows.bin", std::string(1000, 'g'));
    writeFile(root / "steady.txt", "steady");
    RealBackupRunnerOptions options;
    options.workerPool = pool;
    // Once the scan has sized the files, they change.
    options.scan.workerBody = [&](WorkerContext& context, const FolderScanRequest& request) {
      folderScanWorkerEntry(context, request);
      writeFile(root / "shrinks.bin", std::string(100, 'S'));
      writeFile(root / "grows.bin", std::string(3000, 'G'));
    };
    const RunnerResult result = runBackup(makeSet({root.string()}), 2, options);
    ASSERT_TRUE(result.success) << result.errorMessage.value_or("");
    const Json manifest = readManifest(result.manifestKey, currentKey());
    std::map<std::string, std::int64_t> sizes;
    for (const Json& f : manifest["files"]) sizes[f["relative_path"].get<std::string>()] = f["size"].get<std::int64_t>();
    EXPECT_EQ(sizes, (std::map<std::string, std::int64_t>{
                         {"Docs/grows.bin", 3000}, {"Docs/shrinks.bin", 100}, {"Docs/steady.txt", 6}}));
    for (const FileReport& r : result.files) EXPECT_EQ(r.size, sizes[r.path]) << r.path;
    EXPECT_EQ(restore(result.manifestKey, currentKey()),
              contentOf({{"Docs/grows.bin", root / "grows.bin"},
                         {"Docs/shrinks.bin", root / "shrinks.bin"},
                         {"Docs/steady.txt", root / "steady.txt"}}));
  }
}

TEST_F(RunnerTest, FileNameThatIsNotUtf8IsSkippedWithItsReasonOnEveryRun) {
  keys_->setPassphrase("pw");
  const fs::path root = data_ / "Docs";
  writeFile(root / "good.txt", "fine");
  // Above the whole-read limit: hashed first, read whole only to be stored.
  writeFile(root / "large.bin", std::string(6 * 1024 * 1024 + 3, 'L'));
  const std::string badName = std::string("caf") + '\xE9' + "\\x.txt";  // Latin-1 e-acute, then a backslash
  writeFile(root / badName, "latin-1 name");

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    RunnerResult result = runBackup(makeSet({root.string()}));
    ASSERT_TRUE(result.success) << result.errorMessage.value_or("");
    ASSERT_EQ(result.files.size(), 3u);
    const std::string shown = "Docs/caf\\xE9\\\\x.txt";
    int skipped = 0;
    for (const FileReport& r : result.files) {
      if (r.status != FileStatus::skipped) {
        EXPECT_EQ(r.status, run == 0 ? FileStatus::newFile : FileStatus::unchanged) << r.path;
        continue;
      }
      ++skipped;
      EXPECT_EQ(r.path, shown);
      EXPECT_FALSE(r.hash);
    }
    EXPECT_EQ(skipped, 1);
    ASSERT_TRUE(result.errorMessage);
    EXPECT_NE(result.errorMessage->find(shown + ": not backed up because its name is not valid UTF-8"),
              std::string::npos)
        << *result.errorMessage;
    const Json manifest = readManifest(result.manifestKey, currentKey());
    EXPECT_EQ(manifest["files"].size(), 2u);
    EXPECT_EQ(restore(result.manifestKey, currentKey()),
              contentOf({{"Docs/good.txt", root / "good.txt"}, {"Docs/large.bin", root / "large.bin"}}));
  }
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

using namespace backup_testing;

// The newest manifest's body is decrypted in place and read only once its
// tag has verified: a damaged or cut body counts as no previous manifest
// (every file new), never as a list of files.
TEST_F(RunnerTest, DamagedEncryptedPreviousManifestIsNotRead) {
  keys_->setPassphrase("pw");
  const fs::path root = data_ / "Docs";
  writeFile(root / "a.txt", "alpha");
  const RunnerResult first = runBackup(makeSet({root.string()}));
  ASSERT_TRUE(first.success) << first.errorMessage.value_or("");
  const Bytes raw = *backend_->get(first.manifestKey);
  const Json envelope = Json::parse(raw.begin(), raw.end());
  const Bytes blob = base64Decode(envelope["encrypted_body"].get<std::string>());

  struct Case {
    const char* name;
    Bytes body;
    FileStatus expected;
  };
  Bytes flipped = blob;
  flipped[AesGcmEncryptor::kIvSize + 3] ^= 0x20;
  const std::vector<Case> cases = {
      {"intact", blob, FileStatus::unchanged},
      {"one ciphertext bit flipped", flipped, FileStatus::newFile},
      {"cut to its tag", Bytes(blob.end() - 20, blob.end()), FileStatus::newFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json damaged = envelope;
    damaged["encrypted_body"] = base64Encode(c.body);
    const std::string text = damaged.dump();
    for (const std::string& key : keysUnder("manifests")) ASSERT_TRUE(backend_->remove(key));
    ASSERT_TRUE(backend_->put(first.manifestKey, toBytes(text)));
    const RunnerResult again = runBackup(makeSet({root.string()}));
    ASSERT_TRUE(again.success) << again.errorMessage.value_or("");
    ASSERT_EQ(again.files.size(), 1u);
    EXPECT_EQ(again.files[0].status, c.expected);
  }
}

// To a plain folder destination the pack is built beside its final place
// and moved there; bodies of every size, written by the pool's workers or
// sent through the pack writer, restore byte for byte, and no staged file
// is left behind, whether the run stored its pack or failed before.
TEST_F(RunnerTest, PackBuiltInTheDestinationRestoresAndLeavesNothingBehind) {
  const fs::path root = data_ / "Docs";
  writeFile(root / "empty.txt", "");
  writeFile(root / "small.txt", "small");
  writeBytes(root / "medium.bin", patternBytes(100 * 1024, 1));
  writeBytes(root / "large.bin", patternBytes(6 * 1024 * 1024 + 5, 2));
  writeBytes(root / "copy/large.bin", patternBytes(6 * 1024 * 1024 + 5, 2));
  const std::map<std::string, Bytes> expected = contentOf({{"Docs/empty.txt", root / "empty.txt"},
                                                           {"Docs/small.txt", root / "small.txt"},
                                                           {"Docs/medium.bin", root / "medium.bin"},
                                                           {"Docs/large.bin", root / "large.bin"},
                                                           {"Docs/copy/large.bin", root / "copy/large.bin"}});
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const fs::path& top : {dest_, scratch_.root()}) {
      for (const auto& e : fs::recursive_directory_iterator(top)) {
        const std::string name = e.path().filename().string();
        if (name.find(".tmp-") != std::string::npos || name.rfind("corvane-pack-", 0) == 0) out.push_back(name);
      }
    }
    return out;
  };
  auto local = std::make_shared<LocalBackend>(dest_, "Local Folder");
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    if (encrypted) keys_->setPassphrase("pw");
    RealBackupRunnerOptions options;
    options.keys = keys_.get();
    options.packWriter.writer.spoolFolder = scratch_.root();
    RealBackupRunner runner(makeSet({root.string()}), kUser, local, options);
    RunnerResult result = runner.run({}, 3);
    ASSERT_TRUE(result.success) << result.errorMessage.value_or("");
    EXPECT_EQ(result.bytesUploaded, 5 + 100 * 1024 + 2 * (6 * 1024 * 1024 + 5) + (encrypted ? 5 * 28 : 0));
    EXPECT_EQ(restore(result.manifestKey, currentKey()), expected);
    EXPECT_EQ(keysUnder("packs").size(), 3u);  // pack, index, key marker
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }

  // A run that fails after its bodies were written leaves no staged pack.
  writeBytes(root / "new.bin", patternBytes(200 * 1024, 3));
  RealBackupRunnerOptions options;
  options.keys = keys_.get();
  options.packWriter.writer.spoolFolder = scratch_.root();
  RealBackupRunner runner(makeSet({root.string()}), kUser, local, options);
  CancellationToken token;
  RunnerResult cancelled = runner.run(
      [&](const RunnerProgress& p) {
        if (p.phase == "uploading" && p.filesProcessed >= 2) token.cancel();
      },
      1, token);
  EXPECT_FALSE(cancelled.success);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A large file is stored in one reading when it looks new (its body written
// while it is hashed) and hashed first when it looks unchanged; either way
// content the destination holds already is not stored again, and a file
// changed under the same size and time is still found modified.
TEST_F(RunnerTest, LargeFilesAreStoredOnceWhicheverWayTheyAreRead) {
  keys_->setPassphrase("pw");
  const fs::path root = data_ / "Docs";
  const std::int64_t size = 6 * 1024 * 1024 + 7;
  const std::int64_t timeMs = 1700000000123;
  writeBytes(root / "large.bin", patternBytes(static_cast<std::size_t>(size), 4));
  setModifiedMs(root / "large.bin", timeMs);
  auto statusOf = [](const RunnerResult& result, const std::string& path) {
    for (const FileReport& r : result.files) {
      if (r.path == path) return r.status;
    }
    return FileStatus::failed;
  };

  RunnerResult first = runBackup(makeSet({root.string()}));
  ASSERT_TRUE(first.success) << first.errorMessage.value_or("");
  EXPECT_EQ(first.bytesUploaded, size + 28);

  // A copy under a new name looks new: written while hashed, then dropped
  // from the pack because the catalog holds its content.
  fs::copy_file(root / "large.bin", root / "copy.bin");
  RunnerResult second = runBackup(makeSet({root.string()}));
  ASSERT_TRUE(second.success) << second.errorMessage.value_or("");
  EXPECT_EQ(second.bytesUploaded, 0);
  EXPECT_EQ(statusOf(second, "Docs/copy.bin"), FileStatus::newFile);
  EXPECT_EQ(statusOf(second, "Docs/large.bin"), FileStatus::unchanged);
  EXPECT_EQ(keysUnder("packs").size(), 3u);  // still the first run's pack, index and key marker

  // Other bytes under the same size and time: hashed first, then stored.
  fs::remove(root / "copy.bin");
  writeBytes(root / "large.bin", patternBytes(static_cast<std::size_t>(size), 5));
  setModifiedMs(root / "large.bin", timeMs);
  // A new large file beside it, stored in the same run's pack.
  writeBytes(root / "other.bin", patternBytes(static_cast<std::size_t>(size) + 1, 6));
  RunnerResult third = runBackup(makeSet({root.string()}));
  ASSERT_TRUE(third.success) << third.errorMessage.value_or("");
  EXPECT_EQ(statusOf(third, "Docs/large.bin"), FileStatus::modified);
  EXPECT_EQ(third.bytesUploaded, 2 * size + 1 + 2 * 28);
  EXPECT_EQ(restore(third.manifestKey, currentKey()),
            contentOf({{"Docs/large.bin", root / "large.bin"}, {"Docs/other.bin", root / "other.bin"}}));
}

}  // namespace
}  // namespace corvane
