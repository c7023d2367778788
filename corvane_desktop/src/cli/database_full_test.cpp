// A run whose record cannot be written, through the real executable with
// the machine folder on a small file system filled to the brim: the
// command must not say "Backup complete" and exit 0 unless the run is
// recorded as completed; when its record is lost it says whether its data
// was stored (a run that cannot record where it stores its points stores
// none), and why the record was not written. The file system is a tmpfs
// mounted in a mount namespace of the test's own (unshare -m), gone with it;
// where the test may not mount one it is skipped.
#include "testkit/cli_test_fixture.h"

namespace corvane::clitest {
namespace {

// One run of the scenario with `leftKiB` free on the database's disk when
// the backup starts. Writes create.out, backup.out, backup.err, backup.rc,
// jobs.json and points.json into `out`. Exit 77: no tmpfs here.
constexpr const char* kScenario = R"SH(
set -u
out=$1; left=$2; exe=$3; src=$4; store=$5
mount -t tmpfs -o size=4m tmpfs "$PROGRAMDATA" || exit 77
"$exe" sets create file S1 --source "$src" --dest local --local-path "$store" > "$out/create.out" 2>&1 || exit 78
avail=$(df --output=avail -B1 "$PROGRAMDATA" | tail -1)
head -c $((avail - left * 1024)) /dev/zero > "$PROGRAMDATA/filler" 2>/dev/null
"$exe" backup run S1 > "$out/backup.out" 2> "$out/backup.err"; echo $? > "$out/backup.rc"
rm -f "$PROGRAMDATA/filler"
"$exe" backup list --json > "$out/jobs.json" 2>/dev/null
"$exe" restore list S1 --json > "$out/points.json" 2>/dev/null
exit 0
)SH";

class DatabaseFullTest : public CliTest {};

TEST_F(DatabaseFullTest, ARunWhoseRecordCannotBeWrittenFailsAndSaysWhetherItsDataWasStored) {
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "unshare is not installed";
  const fs::path source = folder("src");
  writeFile(source / "a.txt", "hello\n");
  int recordLost = 0;
  // How much room the database needs for which write depends on its pages:
  // a range of fill levels meets the one where the run's data is stored and
  // its final row is not.
  for (int left = 40; left <= 80; left += 8) {
    SCOPED_TRACE("KiB left: " + std::to_string(left));
    const fs::path run = folder("full-" + std::to_string(left));
    const fs::path machine = run / "machine";
    fs::create_directories(machine);
    const CliRun scenario = runProgram(
        "/usr/bin/unshare",
        {"-m", "/bin/sh", "-c", kScenario, "sh", run.string(), std::to_string(left), executable().string(),
         source.string(), (run / "store").string()},
        scratch(), "", {{"PROGRAMDATA", machine.string()}});
    if (scenario.exitCode == 77) GTEST_SKIP() << "no tmpfs can be mounted here";
    ASSERT_EQ(scenario.exitCode, 0) << scenario.out << scenario.err << readFile(run / "create.out");
    const int rc = std::stoi(readFile(run / "backup.rc"));
    const std::string out = readFile(run / "backup.out");
    const Json jobs = parseJson(readFile(run / "jobs.json"))["jobs"];
    const bool recordedCompleted = jobs.size() == 1 && jobs[0].value("status", "") == "completed";
    if (rc == 0) {
      // Success is claimed only for a run recorded as completed.
      EXPECT_TRUE(recordedCompleted) << out << jobs.dump();
      EXPECT_NE(out.find("✓ Backup complete"), std::string::npos) << out;
      continue;
    }
    EXPECT_EQ(out.find("✓ Backup complete"), std::string::npos) << out;
    const bool stored =
        out.find("Its data was stored (the restore point restores) but its record could not be written: ") !=
        std::string::npos;
    const bool notStored =
        out.find("No restore point was stored, and its record could not be written: ") != std::string::npos;
    if (!stored && !notStored) continue;  // failed before anything ran
    ++recordLost;
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("full"), std::string::npos) << "names the cause: " << out;
    // What it says of the data is so: its restore point is listed, or none
    // is (the record a later refusal relies on is written before the point,
    // so a run that cannot write it stores no point).
    EXPECT_EQ(parseJson(readFile(run / "points.json"))["manifests"].size(), stored ? 1U : 0U) << out;
  }
  EXPECT_GT(recordLost, 0) << "no fill level lost the run's record";
}

// A disk with little room left where writes still succeed is not full:
// the commands that only read say nothing of a full disk and open the
// database as usual, and a command that writes succeeds. Writes `list.*`
// and `create.*` into `out`. Exit 77: no tmpfs here.
constexpr const char* kLittleRoomScenario = R"SH(
set -u
out=$1; exe=$2; src=$3; store=$4
mount -t tmpfs -o size=4m tmpfs "$PROGRAMDATA" || exit 77
"$exe" sets create file S1 --source "$src" --dest local --local-path "$store" > "$out/first.out" 2>&1 || exit 78
avail=$(df --output=avail -B1 "$PROGRAMDATA" | tail -1)
head -c $((avail - 292 * 1024)) /dev/zero > "$PROGRAMDATA/filler" 2>/dev/null
"$exe" sets list > "$out/list.out" 2> "$out/list.err"; echo $? > "$out/list.rc"
"$exe" sets create file S2 --source "$src" --dest local --local-path "$store" > "$out/create.out" 2>&1
echo $? > "$out/create.rc"
exit 0
)SH";

TEST_F(DatabaseFullTest, ADiskWithLittleRoomWhereWritesSucceedIsNotCalledFull) {
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "unshare is not installed";
  const fs::path source = folder("src");
  writeFile(source / "a.txt", "hello\n");
  const fs::path run = folder("little-room");
  const fs::path machine = folder("little-room/machine");
  const CliRun scenario = runProgram(
      "/usr/bin/unshare",
      {"-m", "/bin/sh", "-c", kLittleRoomScenario, "sh", run.string(), executable().string(), source.string(),
       (run / "store").string()},
      scratch(), "", {{"PROGRAMDATA", machine.string()}});
  if (scenario.exitCode == 77) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_EQ(scenario.exitCode, 0) << scenario.out << scenario.err << readFile(run / "first.out");
  EXPECT_EQ(readFile(run / "list.rc"), "0\n") << readFile(run / "list.err");
  EXPECT_EQ(readFile(run / "list.err").find("full"), std::string::npos) << readFile(run / "list.err");
  EXPECT_EQ(readFile(run / "list.err").find("cannot be written"), std::string::npos) << readFile(run / "list.err");
  EXPECT_NE(readFile(run / "list.out").find("S1"), std::string::npos) << readFile(run / "list.out");
  EXPECT_EQ(readFile(run / "create.rc"), "0\n") << readFile(run / "create.out");
}

}  // namespace
}  // namespace corvane::clitest
