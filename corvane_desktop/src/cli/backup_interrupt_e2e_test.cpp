// Ctrl+C (SIGINT) or SIGTERM at a `backup start` whose upload is held back
// by a bandwidth limit stops the upload itself, within seconds: the process
// exits 130 saying what it stopped, the run's row is "cancelled", and the
// store holds nothing half-written under a final name (nor any temporary).
// Ctrl+C at a `restore run` exits 130 as well, saying how many files it
// placed, each of them whole, and no internal names.
#include <random>

#include "cli/store_check_test_fixture.h"
#include "services/storage/peers_test_fixture.h"
#include "testkit/fault_http_test_fixture.h"
#include "testkit/process_bed_test_fixture.h"

namespace corvane::clitest {
namespace {

class BackupInterruptE2eTest : public CliTest {
 protected:
  // True once a pack staged in the store holds every file's bytes: the files
  // are read and what is left is the paced store of the pack.
  bool packStaged(const fs::path& store, std::uintmax_t bytes) {
    // Files come and go while the run writes: every step tolerates that.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code sizeError;
      const std::uintmax_t size = fs::file_size(it->path(), sizeError);
      if (name.find(".pack.tmp-") != std::string::npos && !sizeError && size >= bytes) return true;
    }
    return false;
  }
};

TEST_F(BackupInterruptE2eTest, ASignalStopsAThrottledUploadAndRecordsTheRunCancelled) {
  const fs::path src = folder("Source");
  std::mt19937 random(7);
  for (int i = 0; i < 4; ++i) {
    std::string bytes(64 * 1024, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    writeFile(src / ("f" + std::to_string(i) + ".bin"), bytes);
  }
  const fs::path store = folder("store");
  ASSERT_EQ(cli({"sets", "create", "file", "Docs", "--source", src.string(), "--local-path", store.string()}).exitCode,
            0);
  // 8 kbps: the 256 KiB pack would take minutes to store.
  ASSERT_EQ(cli({"sets", "bandwidth", "Docs", "8"}).exitCode, 0);
  const std::string setId = db().getBackupSets().front().id();

  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    const std::string name = sig == SIGINT ? "int" : "term";
    Spawned run = spawnCli({"backup", "start", "Docs"}, scratch() / "procs", name);
    // Every file read: what is left is the paced store of the pack.
    ASSERT_TRUE(waitFor([&] { return packStaged(store, 4 * 64 * 1024); }, std::chrono::seconds(30))) << run.output();
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(run.pid, sig);
    const int code = waitExit(run, std::chrono::seconds(3));
    EXPECT_EQ(code, 130) << run.output();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(3));

    const std::string out = readFile(run.out), err = readFile(run.err);
    EXPECT_NE(err.find("Interrupted: stopping the backup of \"Docs\" and its transfers"), std::string::npos) << err;
    EXPECT_NE(out.find("✗ Stopped: the backup to "), std::string::npos) << out;
    EXPECT_NE(out.find(store.string() + ") was cancelled while uploading ("), std::string::npos) << out;
    EXPECT_NE(out.find("✗ Backup of \"Docs\" cancelled after "), std::string::npos) << out;
    EXPECT_EQ(out.find("Backup complete"), std::string::npos) << out;

    EXPECT_EQ(checkFolderStore(store, "local-user", setId), std::vector<std::string>{});
    const fs::path manifests = store / "users" / "local-user" / "sets" / setId / "manifests";
    EXPECT_TRUE(!fs::exists(manifests) || fs::is_empty(manifests)) << "no restore point";
    const std::vector<BackupJob> jobs = db().getBackupJobs(10);
    ASSERT_FALSE(jobs.empty());
    EXPECT_EQ(jobs.front().status(), "cancelled");
    EXPECT_EQ(jobs.front().errorMessage(), std::optional<std::string>("Cancelled by user"));
  }
  EXPECT_EQ(db().getBackupJobs(10).size(), 2u);

  // A second Ctrl+C does not wait for the stop: the process ends at once.
  Spawned run = spawnCli({"backup", "start", "Docs"}, scratch() / "procs", "twice");
  ASSERT_TRUE(waitFor([&] { return packStaged(store, 4 * 64 * 1024); }, std::chrono::seconds(30))) << run.output();
  ::kill(run.pid, SIGINT);
  // The first signal taken (a loaded machine may take a while to say so);
  // only the exit after the second is timed.
  ASSERT_TRUE(waitFor([&] { return readFile(run.err).find("Interrupted: stopping") != std::string::npos; },
                      std::chrono::seconds(30)))
      << run.output();
  ::kill(run.pid, SIGINT);
  EXPECT_EQ(waitExit(run, std::chrono::seconds(3)), 130) << run.output();
}

TEST_F(BackupInterruptE2eTest, ASignalStopsARestoreThatSaysHowManyFilesItPlaced) {
  const fs::path src = folder("Source");
  constexpr int kFiles = 20000;
  auto contentOf = [](int i) { return "file " + std::to_string(i) + " of the restore\n"; };
  for (int i = 0; i < kFiles; ++i) writeFile(src / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i)), contentOf(i));
  const fs::path store = folder("store");
  ASSERT_EQ(cli({"sets", "create", "file", "Docs", "--source", src.string(), "--local-path", store.string()}).exitCode,
            0);
  ASSERT_EQ(cli({"backup", "start", "Docs"}).exitCode, 0);

  const fs::path out = scratch() / "restored";
  Spawned run = spawnCli({"restore", "run", "Docs", "--output", out.string()}, scratch() / "procs", "restore");
  // Stopped once the first files are in place.
  ASSERT_TRUE(waitFor([&] { return fs::exists(out / "Source"); }, std::chrono::seconds(30))) << run.output();
  ::kill(run.pid, SIGINT);
  const int code = waitExit(run, std::chrono::seconds(10));
  const std::string said = readFile(run.out) + readFile(run.err);
  EXPECT_EQ(code, 130) << said;
  EXPECT_EQ(said.find("Exception"), std::string::npos) << said;
  EXPECT_EQ(said.find("Backup cancelled"), std::string::npos) << said;
  // Every file under its final name is whole, and the message counts them.
  int placed = 0;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (name.rfind('f', 0) != 0 || name.find_first_not_of("0123456789", 1) != std::string::npos) continue;
    ++placed;
    EXPECT_EQ(readFile(e.path()), contentOf(std::stoi(name.substr(1)))) << e.path();
  }
  EXPECT_LT(placed, kFiles) << "the restore ended before the signal";
  EXPECT_NE(said.find("✗ Restore cancelled: " + std::to_string(placed) + " of " + std::to_string(kFiles) +
                      " files restored into " + out.string() + "\n"),
            std::string::npos)
      << said;
}

// A second Ctrl+C right after the first, while a restore writes a file (its
// pack read held back): the way out removes what it was writing under
// temporary names and says how many files it placed. What a restore left
// anyway goes with the next restore into the folder, which says so.
TEST_F(BackupInterruptE2eTest, ASecondSignalDuringARestoreLeavesNoPartialFileAndSaysTheCount) {
  using testkit::FaultAction;
  testkit::FaultHttpServer proxy("127.0.0.1", testpeers::s3Peer().port());
  const fs::path src = folder("Big");
  writeFile(src / "big.bin", randomBytes(6 * 1024 * 1024, 11));
  ASSERT_EQ(cli({"sets", "create", "file", "Big", "--source", src.string(), "--dest", "s3-compat", "--s3-endpoint",
                 proxy.url(), "--s3-bucket", testpeers::kS3Bucket, "--s3-access-key", testpeers::kS3AccessKey,
                 "--s3-secret-key", testpeers::kS3SecretKey, "--s3-prefix", testpeers::uniqueName("twice")})
                .exitCode,
            0);
  ASSERT_EQ(cli({"backup", "start", "Big"}).exitCode, 0);

  proxy.addRule("GET", ".pack", FaultAction::forward().trickle(256 * 1024), -1);
  const fs::path out = scratch() / "restored";
  Spawned run = spawnCli({"restore", "run", "Big", "--output", out.string()}, scratch() / "procs", "twice");
  auto partials = [&] {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().find(".corvane-restore-") != std::string::npos) found.push_back(it->path());
    }
    return found;
  };
  ASSERT_TRUE(waitFor([&] { return !partials().empty(); }, std::chrono::seconds(60))) << run.output();
  ::kill(run.pid, SIGINT);
  ASSERT_TRUE(waitFor([&] { return readFile(run.err).find("Interrupted: stopping") != std::string::npos; },
                      std::chrono::seconds(3)));
  ::kill(run.pid, SIGINT);
  EXPECT_EQ(waitExit(run, std::chrono::seconds(10)), 130) << run.output();
  const std::string said = run.output();
  EXPECT_EQ(partials(), std::vector<fs::path>{}) << said;
  EXPECT_NE(said.find("✗ Restore cancelled: 0 of 1 file restored into " + out.string() + "\n"), std::string::npos)
      << said;

  // A partial file an older restore left (its writer unknown, two days
  // old) is removed by the next restore into the folder, which says so.
  proxy.clearRules();
  const fs::path leftover = out / "Big" / ".big.bin.corvane-restore-99999-1";
  writeFile(leftover, "half of it");
  fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::hours(48));
  CliRun again = cli({"restore", "run", "Big", "--output", out.string()});
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Removed 1 partly written file that an earlier restore, stopped before it finished, had "
                           "left in " + out.string() + "\n"),
            std::string::npos)
      << again.out;
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(readFile(out / "Big" / "big.bin"), readFile(src / "big.bin"));
  proxy.stop();
}

}  // namespace
}  // namespace corvane::clitest
