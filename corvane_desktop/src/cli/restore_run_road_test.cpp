// `restore run` takes the restore road of the Restore page's file restore
// (fileRestoreRunSpec over the RestoreOrchestrator): the same job, registered
// under the restore point's set with the chosen files' count and size, and
// the same notifications. The command line shows none of them itself; here
// the road's hooks hear them, with the command run in-process.
#include <algorithm>
#include <sstream>

#include "testkit/cli_test_fixture.h"
#include "cli/commands.h"

namespace corvane::clitest {
namespace {

class RestoreRunRoadTest : public CliTest {
 protected:
  struct Heard {
    std::vector<std::string> notices;
    std::vector<std::pair<BackupJob, RestoreJobProgress>> ended;
  };

  // `restore run` in this process, with the road's hooks listened to.
  int restoreRun(const std::string& name, const fs::path& output, Heard& heard, std::string& printed) {
    std::ostringstream out;
    CliContext ctx(false, out);
    ctx.reloadSettings();
    RestoreOrchestratorSeams hooks;
    hooks.notify = [&heard](const std::string& title, const std::string& body) {
      heard.notices.push_back(title + " | " + body);
    };
    hooks.ending = [&heard](const BackupJob& job, const RestoreJobProgress& last) {
      heard.ended.emplace_back(job, last);
    };
    RestoreRunOptions options;
    options.name = name;
    options.outputFolder = output.string();
    const int code = restoreRunCli(ctx, options, hooks);
    printed = out.str();
    return code;
  }
};

TEST_F(RestoreRunRoadTest, TheCommandLineLeavesTheJobAndNotificationsOfThePagesFileRestore) {
  const fs::path src = folder("Source");
  writeFile(src / "a.txt", "alpha");
  writeFile(src / "deep/b.txt", "bravo!!");
  CliRun run = cli({"sets", "create", "file", "Docs", "--source", src.string(), "--dest", "local", "--local-path",
                    folder("store").string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  run = cli({"backup", "start", "Docs"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::vector<BackupSet> sets = db().getBackupSets();
  ASSERT_EQ(sets.size(), 1u);

  Heard heard;
  std::string printed;
  const fs::path target = scratch() / "restored";
  ASSERT_EQ(restoreRun("Docs", target, heard, printed), 0) << printed;
  std::vector<std::string> restored;
  for (const auto& e : fs::recursive_directory_iterator(target))
    if (e.is_regular_file()) restored.push_back(fs::relative(e.path(), target).string() + "=" + readFile(e.path()));
  std::sort(restored.begin(), restored.end());
  EXPECT_EQ(restored, (std::vector<std::string>{"Source/a.txt=alpha", "Source/deep/b.txt=bravo!!"}));
  EXPECT_NE(printed.find("✓ Restore complete: 2 files"), std::string::npos) << printed;

  // The Restore page's texts for a folder restore of two files.
  EXPECT_EQ(heard.notices, (std::vector<std::string>{"Restore Started | 2 files",
                                                     "Restore Completed | 2 files restored to " + target.string()}));
  ASSERT_EQ(heard.ended.size(), 1u);
  const auto& [job, last] = heard.ended[0];
  EXPECT_EQ(job.backupSetId(), sets[0].id());
  EXPECT_EQ(job.backupSetName(), "Docs");
  EXPECT_EQ(job.jobType(), "restore");
  EXPECT_EQ(job.status(), "running");
  EXPECT_EQ(job.filesTotal(), 2);
  EXPECT_EQ(last.bytesTotal, 12);
  EXPECT_EQ(last.itemsTotal, 2);
  EXPECT_EQ(last.itemsDone, 2);
  EXPECT_EQ(last.bytesDownloaded, 12);
}

}  // namespace
}  // namespace corvane::clitest
