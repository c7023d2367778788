// Retention deletes a point only when the points that replace it are proven:
// complete, readable and truly newer. Through the real executable, on a
// folder and on the S3 peer and Azurite behind the test kit's fault-injecting
// server: a failed run whose mark was never stored (its write refused, or
// the process killed before it), a newer manifest cut in half, a run made
// under a clock 40 minutes fast before the runner's, and a clock set back
// during a run. After each case every listed point restores byte-identical
// to what the source held when it was made.
#include <sys/stat.h>

#include "cli/keystore_encryption_test_fixture.h"
#include "cli/retention_test_fixture.h"
#include "services/storage/s3_compatible_backend.h"
#include "testkit/fault_http_test_fixture.h"

namespace corvane::clitest {
namespace {

using namespace corvane::testpeers;
using corvane::testkit::FaultAction;
using corvane::testkit::FaultHttpServer;

constexpr const char* kRetentionFaketime = "/usr/bin/faketime";
constexpr const char* kRetentionFaketimeLib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

using RetentionProofE2eTest = RetentionE2eTest;

// A run that could not read one file stores a point without it. The mark
// that once told retention so was written after the manifest: its write
// refused, or the process killed between the two, left the point counted as
// complete, and with retain_versions 2 the next good run pruned both complete
// points. The point records its own failure now: the next good run keeps the
// newest two complete points beside it, `restore list` marks it, and its
// restore says which file it lacks.
TEST_F(RetentionProofE2eTest, AFailedRunsPointNeverCountsAsCompleteWhateverBecameOfItsMark) {
  enum class Fault { markRefused, killedBeforeMark };
  struct Case {
    std::string label;
    std::function<ProofDestination()> destination;  // empty: a folder
    Fault fault;
  };
  const std::vector<Case> cases = {
      {"folder, mark refused", {}, Fault::markRefused},
      {"S3, killed before the mark", proofS3Destination, Fault::killedBeforeMark},
      {"Azure, mark refused", proofAzureDestination, Fault::markRefused},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "Docs " + std::to_string(++n);
    const fs::path src = makeSource("src-" + std::to_string(n));
    std::optional<FaultHttpServer> proxy;
    fs::path store;
    if (c.destination) {
      const ProofDestination d = c.destination();
      proxy.emplace("127.0.0.1", d.upstreamPort);
      createSet(name, src, d.options(proxy->url()), 2);
    } else {
      store = folder("store-" + std::to_string(n));
      createSet(name, src, {"--local-path", store.string()}, 2);
    }
    std::vector<FileMap> made;  // what each run's point holds, in order
    for (int i = 0; i < 2; ++i) {
      writeFile(src / "deep" / "c.txt", "complete run " + std::to_string(i) + "\n");
      const CliRun run = cli({"backup", "start", name});
      ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
      made.push_back(filesBelow(src));
    }

    // The failed run: readme.txt cannot be read, and its mark is never stored.
    writeFile(src / "deep" / "c.txt", "failed run\n");
    ASSERT_EQ(::chmod((src / "readme.txt").c_str(), 0), 0);
    FileMap failedHolds = filesBelow(src);
    failedHolds.erase("readme.txt");
    if (c.fault == Fault::markRefused) {
      if (proxy) {
        proxy->addRule("PUT", "/incomplete/", FaultAction::reply(403, "<Error><Code>AccessDenied</Code></Error>",
                                                                 "application/xml"),
                       -1);
      } else {
        // A file where the marks' folder would go: the mark cannot be written.
        writeFile(store / "users" / "local-user" / "sets" / setIdOf(name) / "incomplete", "in the way");
      }
      const CliRun run = cli({"backup", "start", name}, "", {}, /*withoutFileOverride=*/true);
      EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    } else {
      proxy->addRule("PUT", "/incomplete/", FaultAction::reply(503, "").held(), -1);
      const Spawned run = spawnCli({"backup", "start", name}, scratch() / "procs", "failed-" + std::to_string(n), {},
                                   /*withoutFileOverride=*/true);
      spawned_.push_back(run);
      ASSERT_TRUE(waitFor([&] { return proxy->heldReplies() > 0; }, std::chrono::seconds(60))) << run.output();
      killNow(run);  // reaps it
      spawned_.pop_back();
    }
    ::chmod((src / "readme.txt").c_str(), 0644);
    if (proxy) proxy->clearRules();
    if (!store.empty()) fs::remove(store / "users" / "local-user" / "sets" / setIdOf(name) / "incomplete");
    made.push_back(failedHolds);

    writeFile(src / "deep" / "c.txt", "good run\n");
    const CliRun good = cli({"backup", "start", name});
    ASSERT_EQ(good.exitCode, 0) << good.out << good.err;
    made.push_back(filesBelow(src));

    // The newest two complete points and the failed one newer than them.
    const std::vector<Json> listed = points(name);
    ASSERT_EQ(listed.size(), 3u) << good.out;
    const std::vector<FileMap> kept{made[1], made[2], made[3]};
    for (std::size_t i = 0; i < listed.size(); ++i) {
      SCOPED_TRACE("point " + std::to_string(i));
      EXPECT_EQ(listed[i]["run_failed"], i == 1) << listed[i].dump();
      const auto [files, run] = restored(name, src, version(listed[i]));
      EXPECT_EQ(files, digests(kept[i]));
      if (i == 1) {
        const std::string lacks = (src.filename() / "readme.txt").string();
        EXPECT_EQ(listed[i]["failed_items"], Json::array({lacks})) << listed[i].dump();
        EXPECT_NE(run.out.find("⚠ Restore complete: 2 files"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("this restore point lacks 1 item its backup could not store: " + lacks),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("✓"), std::string::npos) << run.out;
      } else {
        EXPECT_NE(run.out.find("✓ Restore complete: 3 files"), std::string::npos) << run.out;
      }
    }
    const CliRun table = cli({"restore", "list", name});
    EXPECT_NE(table.out.find("  ! 1 restore point(s) of backups that failed"), std::string::npos) << table.out;
  }
}

// retain_versions 2, points C1 and C2, C2's manifest cut in half by a disk
// fault, then C3: C1 is the only other point that restores, and it stays
// (C2 is kept too, as the collector keeps its packs, but it does not count).
TEST_F(RetentionProofE2eTest, AReadablePointIsNeverPrunedForOneCutInHalf) {
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    if (encrypted) setUpKeystoreEncryption(db(), "a long pass phrase for the test");
    const std::string name = encrypted ? "Sealed" : "Plain";
    const fs::path src = makeSource(std::string("src-") + name);
    const fs::path store = folder("store-" + name);
    createSet(name, src, {"--local-path", store.string()}, 2);
    const fs::path manifests = store / "users" / "local-user" / "sets" / setIdOf(name) / "manifests";
    std::vector<FileMap> made;
    std::vector<fs::path> files;
    for (int i = 0; i < 2; ++i) {
      writeFile(src / "deep" / "c.txt", "run " + std::to_string(i) + "\n");
      const CliRun run = cli({"backup", "start", name});
      ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
      made.push_back(filesBelow(src));
    }
    for (const auto& e : fs::directory_iterator(manifests)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 2u);
    fs::resize_file(files[1], fs::file_size(files[1]) / 2);

    writeFile(src / "deep" / "c.txt", "run 3\n");
    const CliRun third = cli({"backup", "start", name});
    ASSERT_EQ(third.exitCode, 0) << third.out << third.err;
    made.push_back(filesBelow(src));
    EXPECT_TRUE(fs::exists(files[0])) << third.out;
    EXPECT_TRUE(fs::exists(files[1])) << "the damaged point is kept, as the collector keeps its packs";

    const std::vector<Json> listed = points(name);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(restored(name, src, version(listed[0])).first, digests(made[0]));
    EXPECT_EQ(restored(name, src, version(listed[1])).first, digests(made[2]));
    EXPECT_EQ(restored(name, src).first, digests(made[2]));
  }
}

// Retention proves an unchanged point once, not on every run: on S3 (behind
// the fault-injecting proxy, which counts what is asked), an encrypted set
// with retain_versions 3: once a point's manifest was read whole and
// proven, its tag checked, the runs after it ask only for its version (a
// HEAD); neither retention nor the chunk cleanup downloads it again. A manifest rewritten cut in half has
// another version: the next run reads it again, finds it damaged and does
// not count it, so the oldest proven point stays. Every listed point
// restores byte-identical.
TEST_F(RetentionProofE2eTest, AnUnchangedPointIsProvenOnceAndAChangedOneIsReadAgain) {
  // With the data key at hand a run reads no older manifest of its own (a
  // run without it looks at every one for an encrypted past).
  setUpKeystoreEncryption(db(), "a long pass phrase for the test");
  const fs::path src = makeSource("src");
  const std::string prefix = uniqueName("proof");
  FaultHttpServer proxy("127.0.0.1", s3Peer().port());
  createSet("Docs", src,
            {"--dest", "s3-compat", "--s3-endpoint", proxy.url(), "--s3-bucket", kS3Bucket, "--s3-access-key",
             kS3AccessKey, "--s3-secret-key", kS3SecretKey, "--s3-prefix", prefix},
            3);
  std::vector<FileMap> made;
  auto run = [&](int i) {
    writeFile(src / "deep" / "c.txt", "run " + std::to_string(i) + "\n");
    const CliRun r = cli({"backup", "start", "Docs"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    made.push_back(filesBelow(src));
    return r;
  };
  for (int i = 0; i < 4; ++i) run(i);
  // The run numbers of the stored points, oldest first.
  S3CompatibleBackend store(s3Settings(), prefix);
  auto manifests = [&] {
    std::vector<std::string> keys;
    for (const std::string& key : store.list("users/")) {
      if (key.find("/manifests/") != std::string::npos) keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  std::vector<std::string> keys = manifests();
  ASSERT_EQ(keys.size(), 3u) << "retain 3 after four runs";
  // keys: runs 1, 2, 3; run 1's and 2's proven by the fourth run's retention.
  auto downloads = [&](const std::string& key) { return proxy.count("GET", key.substr(key.rfind('/'))); };
  const std::size_t before = downloads(keys[1]);
  const CliRun fifth = run(4);
  EXPECT_EQ(downloads(keys[1]), before) << "run 2's point is neither the newest nor the run's own: proven before\n"
                                        << fifth.out;
  EXPECT_GT(proxy.count("HEAD", keys[1].substr(keys[1].rfind('/'))), 0u);

  // Run 3's manifest rewritten cut in half (the newest, run 4's, is what the
  // next backup reads first).
  keys = manifests();
  ASSERT_EQ(keys.size(), 3u);
  const std::string cut = keys[1];
  const std::optional<Bytes> whole = store.get(cut);
  ASSERT_TRUE(whole.has_value());
  ASSERT_TRUE(store.put(cut, Bytes(whole->begin(), whole->begin() + static_cast<std::ptrdiff_t>(whole->size() / 2))));
  const std::size_t cutReads = downloads(cut);
  const std::size_t oldestReads = downloads(keys[0]);
  const CliRun sixth = run(5);
  EXPECT_GT(downloads(cut), cutReads) << "another version: read again\n" << sixth.out;
  EXPECT_EQ(downloads(keys[0]), oldestReads) << "the oldest point is proven before\n" << sixth.out;
  const std::vector<std::string> after = manifests();
  EXPECT_EQ(after.size(), 4u) << "the damaged point takes no proven point's place";
  EXPECT_TRUE(std::find(after.begin(), after.end(), keys[0]) != after.end());

  // What is listed restores as it was made: runs 2 and 4 (run 3's point is
  // damaged and not listed) and 5.
  const std::vector<Json> listed = points("Docs");
  ASSERT_EQ(listed.size(), 3u);
  const std::vector<FileMap> kept{made[2], made[4], made[5]};
  for (std::size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE("point " + std::to_string(i));
    EXPECT_EQ(restored("Docs", src, version(listed[i])).first, digests(kept[i]));
  }
}

// A run made by hand under a clock 40 minutes fast, then the background
// runner at the true clock with retain_versions 1: the runner runs the set
// (its last run is dated in the future), and its point, the truly newest,
// is the one kept and the one a default restore takes. The due rule, the
// order of points and retention read the fast point by one tolerance.
TEST_F(RetentionProofE2eTest, ARunUnderAClockFortyMinutesFastNeverOutranksTheRunnersLaterPoint) {
  if (!fs::exists(kRetentionFaketime)) GTEST_SKIP() << "faketime is not installed";
  const fs::path src = makeSource("src");
  const fs::path store = folder("store");
  createSet("Docs", src, {"--local-path", store.string()}, 1);
  db().db().execute("UPDATE backup_sets SET schedule_type = 'hourly' WHERE name = 'Docs'", {});
  writeFile(src / "deep" / "c.txt", "made under a fast clock\n");
  const CliRun fast =
      runProgram(kRetentionFaketime, {"-f", "+40m", executable().string(), "backup", "start", "Docs"}, scratch());
  ASSERT_EQ(fast.exitCode, 0) << fast.out << fast.err;

  writeFile(src / "deep" / "c.txt", "made by the runner\n");
  const FileMap newest = filesBelow(src);
  const Spawned service =
      spawnCli({"--service"}, scratch() / "procs", "service", {{"CORVANE_SERVICE_PASS_MS", "200"}});
  spawned_.push_back(service);
  const std::string setId = setIdOf("Docs");
  ASSERT_TRUE(waitFor(
      [&] {
        int completed = 0;
        for (const BackupJob& j : db().getBackupJobs(50))
          completed += j.backupSetId() == setId && j.status() == "completed";
        return completed == 2;
      },
      std::chrono::seconds(60)))
      << service.output();
  stopService(service);
  EXPECT_EQ(waitExit(service), 0);

  const std::vector<Json> listed = points("Docs");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["clock_ahead"], false) << listed[0].dump();
  EXPECT_EQ(restored("Docs", src, version(listed[0])).first, digests(newest));
  EXPECT_EQ(restored("Docs", src).first, digests(newest));
}

// A clock that ran two hours ahead at the start of a run and was set back
// while it ran (time synchronisation after boot): the run names its point by
// its start as the corrected clock tells it, says so in its log, and its
// own retention (retain_versions 1) keeps the point it has just written.
TEST_F(RetentionProofE2eTest, AClockSetBackDuringARunNeverPrunesItsPoint) {
  if (!fs::exists(kRetentionFaketimeLib)) GTEST_SKIP() << "libfaketime is not installed";
  const fs::path src = makeSource("src");
  const fs::path store = folder("store");
  createSet("Docs", src, {"--local-path", store.string()}, 1);
  ASSERT_EQ(cli({"backup", "start", "Docs"}).exitCode, 0);

  // New content, paced by an upload limit: the run lasts a few seconds.
  writeFile(src / "late.bin", randomBytes(1024 * 1024, 29));
  db().db().execute("UPDATE backup_sets SET bandwidth_limit_kbps = 1600 WHERE name = 'Docs'", {});
  const FileMap newest = filesBelow(src);
  const fs::path clock = scratch() / "faketime.rc";
  writeFile(clock, "+2h\n");
  const std::int64_t before = epochMillis(std::chrono::system_clock::now());
  const Spawned run = spawnCli({"backup", "start", "Docs"}, scratch() / "procs", "stepped",
                               {{"LD_PRELOAD", kRetentionFaketimeLib},
                                {"FAKETIME_TIMESTAMP_FILE", clock.string()},
                                {"FAKETIME_NO_CACHE", "1"},
                                {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}});
  spawned_.push_back(run);
  // Once the run holds the set's store (its start taken), the clock is set
  // back to the true time.
  const fs::path locks = store / "users" / "local-user" / "sets" / setIdOf("Docs") / "locks";
  ASSERT_TRUE(waitFor([&] { return fs::exists(locks) && !fs::is_empty(locks); }, std::chrono::seconds(60)))
      << run.output();
  writeFile(clock, "+0\n");
  ASSERT_EQ(waitExit(run), 0) << run.output();
  EXPECT_NE(run.output().find("✓"), std::string::npos) << run.output();

  const std::vector<Json> listed = points("Docs");
  ASSERT_EQ(listed.size(), 1u) << run.output();
  const std::int64_t named = listed[0]["version_ts"].get<std::int64_t>();
  EXPECT_GE(named, before - 60000);
  EXPECT_LE(named, epochMillis(std::chrono::system_clock::now())) << "named by the corrected clock";
  EXPECT_EQ(restored("Docs", src, version(listed[0])).first, digests(newest));
  EXPECT_EQ(restored("Docs", src).first, digests(newest));
}

}  // namespace
}  // namespace corvane::clitest
