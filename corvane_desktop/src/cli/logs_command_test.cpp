// logs list and logs show through the real executable.
#include <sys/stat.h>
#include <utime.h>

#include "cli/cli_output.h"
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

// Runs the program against log files planted in a scratch folder and checks its exit codes and
// exact output. The helper fixes each file's modification time, so order and printed times are
// predictable. The cases cover a missing folder, listing and filtering, and printing a file up to
// its first malformed byte, along with the usage errors.
class LogsCommandTest : public CliTest {
 protected:
  fs::path runsDir() { return scratch() / "appdata" / "Corvane" / "diagnostic-runs"; }
  // A log file with a fixed modification time (seconds since the epoch).
  fs::path log(const std::string& name, const std::string& content, std::int64_t mtime) {
    fs::path p = runsDir() / name;
    writeFile(p, content);
    // The first entry is the access time and the second the modification time. Its 250000
    // microseconds appear as ".250" in the JSON, which shows that milliseconds are kept.
    struct timeval times[2] = {{mtime, 0}, {mtime, 250000}};
    ::utimes(p.c_str(), times);
    return p;
  }
};

TEST_F(LogsCommandTest, ListWithoutTheFolderSaysSoInBothModes) {
  CliRun run = cli({"logs", "list"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "No diagnostic logs found yet — run a backup to generate one.\n");
  run = cli({"logs", "list", "--json"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "{\n  \"logs\": []\n}\n");
}

TEST_F(LogsCommandTest, ListKeepsLogFilesNewestFirstWithTheirSetIds) {
  // The number in a's name is smaller than the one in c's, yet a must come before c: the order
  // follows the modification time, not the name.
  const fs::path a = log("set-123-1700000000000.log", std::string(1536, 'x'), 1700000000);
  const fs::path b = log("abc.log", "one line\n", 1700000100);
  const fs::path c = log("a-very-long-backup-set-identifier-42-1700000000001.log", "", 1699999999);
  // This has the newest time of all, so it would head the list if the suffix were not checked.
  log("notes.txt", "not a log", 1700000200);
  // The folder and the link both end in ".log", so only the file type check can keep them out.
  fs::create_directories(runsDir() / "sub.log");
  fs::create_symlink(a, runsDir() / "link-1.log");

  CliRun run = cli({"logs", "list", "--json"});
  ASSERT_EQ(run.exitCode, 0);
  Json logs = parseJson(run.out)["logs"];
  // Six entries were made, and three are plain files ending in ".log".
  ASSERT_EQ(logs.size(), 3u) << run.out;
  EXPECT_EQ(logs[0], Json({{"path", b.string()},
                           {"size_bytes", 9},
                           {"modified_at", "2023-11-14T22:15:00.250Z"},
                           {"set_id", "abc"}}));
  EXPECT_EQ(logs[1]["set_id"], "set-123");
  EXPECT_EQ(logs[2]["set_id"], "a-very-long-backup-set-identifier-42");

  run = cli({"logs", "list"});
  const auto out = lines(run.out);
  // A heading, a rule and three entries.
  ASSERT_EQ(out.size(), 5u) << run.out;
  EXPECT_EQ(out[0], "Modified             Size       Set                  Path");
  // The rule is measured in columns, since each "─" takes three bytes in UTF-8.
  EXPECT_EQ(textWidth(out[1]), 90u);
  EXPECT_EQ(out[2], "2023-11-14 22:15:00  9.0 B      abc                  " + b.string());
  // 1536 bytes are 1.5 times 1024.
  EXPECT_EQ(out[3], "2023-11-14 22:13:20  1.5 KB     set-123              " + a.string());
  // A set id longer than 20 characters is cut in the table.
  EXPECT_EQ(out[4], "2023-11-14 22:13:19  0 B        a-very-long-backup-s " + c.string());

  // The filter compares whole set ids.
  run = cli({"logs", "list", "set-123", "--json"});
  ASSERT_EQ(parseJson(run.out)["logs"].size(), 1u);
  // "set" is only the beginning of "set-123", so nothing matches, and that is still exit 0.
  run = cli({"logs", "list", "set"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "No diagnostic logs found for set \"set\".\n");
}

TEST_F(LogsCommandTest, ShowPrintsEachLineAndStopsAtMalformedText) {
  // Holds all three line ends, a two-byte character and a last line without an end. The "\r\n"
  // must give one line, and --json leaves the printed text unchanged.
  const fs::path p = log("s-1.log", "first\r\nsecond\rthird\nü fourth", 1700000000);
  CliRun run = cli({"logs", "show", p.string(), "--json"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "first\nsecond\nthird\nü fourth\n");

  // 0xC3 announces one continuation byte, but 0x28 is not one. "good line\n" fills bytes 0 to 9
  // and "bad " 10 to 13, so the failure falls on byte 15.
  const fs::path bad = log("s-2.log", "good line\nbad \xC3\x28 line\nnever\n", 1700000000);
  run = cli({"logs", "show", bad.string()});
  EXPECT_EQ(run.exitCode, 1);
  // The complete line comes out before the error, while the "bad " already read from the broken
  // line does not.
  EXPECT_EQ(run.out.rfind("good line\nerror: Failed to read log: ", 0), 0u) << run.out;

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{{"logs"}, "Usage: corvane logs <list|show> [args...]"},
                                         {{"logs", "tail"}, "Unknown logs subcommand: tail"},
                                         {{"logs", "show"}, "Usage: corvane logs show <path>"},
                                         {{"logs", "show", "/nowhere/x.log"}, "Log file not found: /nowhere/x.log"}}) {
    run = cli(c.args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "error: " + c.error + "\n");
  }
}

}  // namespace
}  // namespace corvane::clitest
