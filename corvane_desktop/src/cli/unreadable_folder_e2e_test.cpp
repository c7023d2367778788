// A source sub-folder that cannot be read (a permission taken away, as a
// failing disk's EIO does) is a failed item of the run, as an unreadable file
// is: through the real executable, with retain_versions 1, by `backup start`
// on a folder and by the background runner on the S3 peer. The run is no
// success, its point records that it lacks the folder (`restore list` marks
// it, its restore names the folder), and retention keeps the older point
// that still holds the folder's files; both restore byte-identical to what
// the source held when they were made.
#include <sys/stat.h>

#include "cli/retention_test_fixture.h"

namespace corvane::clitest {
namespace {

using UnreadableFolderE2eTest = RetentionE2eTest;

TEST_F(UnreadableFolderE2eTest, ARunThatCouldNotReadAFolderIsNotCompleteAndRetentionKeepsThePointHoldingIt) {
  struct Case {
    std::string label;
    std::function<ProofDestination()> destination;  // empty: a folder
    bool byTheRunner;
  };
  const std::vector<Case> cases = {
      {"folder, backup start", {}, false},
      {"S3, background runner", proofS3Destination, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "Docs " + std::to_string(++n);
    const fs::path src = makeSource("src-" + std::to_string(n));
    writeFile(src / "locked" / "inside.txt", "only the first point holds me\n");
    if (c.destination) {
      const ProofDestination d = c.destination();
      createSet(name, src, d.options(corvane::testpeers::s3Peer().baseUrl()), 1);
    } else {
      createSet(name, src, {"--local-path", folder("store-" + std::to_string(n)).string()}, 1);
    }
    const CliRun first = cli({"backup", "start", name});
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const FileMap whole = filesBelow(src);

    ASSERT_EQ(::chmod((src / "locked").c_str(), 0), 0);
    writeFile(src / "deep" / "c.txt", "changed after the first run\n");
    FileMap lacking = filesBelow(src);
    if (c.byTheRunner) {
      // Due at once: a daily slot whose set never ran.
      db().db().execute("UPDATE backup_sets SET schedule_type = 'daily', schedule_time = '00:00', last_run = NULL "
                        "WHERE name = ?",
                        {name});
      const Spawned service = spawnCli({"--service"}, scratch() / "procs", "service-" + std::to_string(n),
                                       {{"CORVANE_SERVICE_PASS_MS", "200"}}, /*withoutFileOverride=*/true);
      spawned_.push_back(service);
      const std::string setId = setIdOf(name);
      // The runner's run: the set's second finished job (`backup start`
      // wrote the first).
      std::optional<BackupJob> job;
      ASSERT_TRUE(waitFor(
          [&] {
            std::vector<BackupJob> finished;
            for (const BackupJob& j : db().getBackupJobs(50)) {
              if (j.backupSetId() == setId && j.status() != "running") finished.push_back(j);
            }
            if (finished.size() < 2) return false;
            job = *std::max_element(finished.begin(), finished.end(), [](const BackupJob& a, const BackupJob& b) {
              return std::stoll(a.id()) < std::stoll(b.id());
            });
            return true;
          },
          std::chrono::minutes(3)))
          << service.output();
      stopService(service);
      EXPECT_EQ(waitExit(service), 0) << service.output();
      EXPECT_EQ(job->status(), "failed") << service.output();
      EXPECT_NE(job->errorMessage().value_or("").find("locked"), std::string::npos) << service.output();
    } else {
      const CliRun second = cli({"backup", "start", name}, "", {}, /*withoutFileOverride=*/true);
      EXPECT_EQ(second.exitCode, 1) << second.out << second.err;
      EXPECT_EQ(second.out.find("✓"), std::string::npos) << second.out;
      EXPECT_NE(second.out.find("locked"), std::string::npos) << second.out;
    }
    ::chmod((src / "locked").c_str(), 0755);
    for (auto it = lacking.begin(); it != lacking.end();) {
      it = it->first.rfind("locked/", 0) == 0 ? lacking.erase(it) : std::next(it);
    }

    const std::vector<Json> listed = points(name);
    ASSERT_EQ(listed.size(), 2u) << "the older point still holds the folder's files";
    const std::string folderItem = (src.filename() / "locked").string();
    EXPECT_EQ(listed[0]["run_failed"], false) << listed[0].dump();
    EXPECT_EQ(listed[1]["run_failed"], true) << listed[1].dump();
    EXPECT_EQ(listed[1]["failed_items"], Json::array({folderItem})) << listed[1].dump();
    EXPECT_EQ(restored(name, src, version(listed[0])).first, digests(whole));
    const auto [files, run] = restored(name, src);
    EXPECT_EQ(files, digests(lacking));
    EXPECT_NE(run.out.find("this restore point lacks 1 item its backup could not store: " + folderItem),
              std::string::npos)
        << run.out;
    EXPECT_NE(cli({"restore", "list", name}).out.find("  ! 1 restore point(s) of backups that failed"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::clitest
