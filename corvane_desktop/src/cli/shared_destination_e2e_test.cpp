// Two profiles of the real executable sharing one destination, the second a
// machine the first cannot see into: a container in a PID namespace of its
// own that keeps this host's name (unshare), once under this clock and once
// under a clock 40 minutes ahead (faketime). While a run of the first profile
// is held mid-way, having deduplicated against an old pack, the second backs
// the set up with a retention of one point and collects. The live run's
// point restores, or the run fails loudly: never "✓ Backup complete" over a
// point that lost files, and every point listed afterwards restores byte for
// byte. Skipped where no PID namespace can be made or faketime is missing.
#include "testkit/process_bed_test_fixture.h"

namespace corvane::clitest {
namespace {

constexpr const char* kUnshareForProfile = "/usr/bin/unshare";
constexpr const char* kFaketimeForProfile = "/usr/bin/faketime";

// Saves `set` into the database of the profile whose machine folders are
// `root`'s, in a child process (the fixture's database is this profile's).
void saveSetInProfile(const fs::path& root, const BackupSet& set) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    try {
      ::setenv("PROGRAMDATA", (root / "programdata").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (root / "appdata").c_str(), 1);
      LocalDb other;
      other.saveBackupSet(set);
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second profile's set was not saved";
}

class SharedDestinationE2eTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (!fs::exists(kUnshareForProfile) ||
        runProgram(kUnshareForProfile, {"--pid", "--fork", "--mount-proc", "/bin/true"}, scratch()).exitCode != 0) {
      GTEST_SKIP() << "no PID namespace can be made here";
    }
    source_ = folder("source");
    otherSource_ = folder("other-source");
    dest_ = folder("dest");
    other_ = folder("other-machine");
    for (int f = 0; f < 3; ++f) {
      const std::string name = "data-" + std::to_string(f) + ".bin";
      content_[name] = randomBytes(256 * 1024, 11 + f);
      writeFile(source_ / name, content_[name]);
    }
    otherContent_["theirs.txt"] = "the other machine's own file";
    writeFile(otherSource_ / "theirs.txt", otherContent_["theirs.txt"]);
    // Paced by its upload limit, the live run lasts a few seconds.
    db().saveBackupSet(BackupSet({.id = "set-1",
                                  .name = "Docs",
                                  .includePaths = {source_.string()},
                                  .scheduleType = "manual",
                                  .destinations = {DestinationConfig(BackupDestination::localPc, dest_.string())},
                                  .bandwidthLimitKbps = 1600}));
    // The same set on the other machine: its own folder, one point kept.
    saveSetInProfile(other_, BackupSet({.id = "set-1",
                                        .name = "Docs",
                                        .typeMetadata = Json{{"retain_versions", 1}},
                                        .includePaths = {otherSource_.string()},
                                        .scheduleType = "manual",
                                        .destinations = {DestinationConfig(BackupDestination::localPc,
                                                                           dest_.string())}}));
  }
  void TearDown() override {
    for (const Spawned& s : spawned_) {
      if (::kill(s.pid, 0) == 0) killNow(s);
    }
    CliTest::TearDown();
  }

  fs::path setFolder() const { return dest_ / "users" / "local-user" / "sets" / "set-1"; }
  std::size_t entriesIn(const fs::path& folder) const {
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  // The scenario: a point two days old, a live run deduplicating against
  // its pack, and the other machine's backup with collection beside it,
  // its clock `shift` ahead ("" for none). Returns the live run's output.
  std::string runBesideALiveRun(const std::string& shift) {
    // Two days ago: its pack is past the collection's grace period.
    const CliRun first = runProgram(kFaketimeForProfile, {"-f", "-2d", executable().string(), "backup", "start", "Docs"},
                                    scratch());
    EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
    late_ = randomBytes(2 * 1024 * 1024, 29);
    writeFile(source_ / "late.bin", late_);

    Spawned live = spawnCli({"backup", "start", "Docs"}, scratch() / "procs", "live");
    spawned_.push_back(live);
    // Held mid-way: its lock written, its catalog loaded (its pack begun
    // beside the old one's pack and index).
    EXPECT_TRUE(waitFor([&] { return entriesIn(setFolder() / "locks") > 0 && entriesIn(setFolder() / "packs") > 2; },
                        std::chrono::seconds(30)))
        << live.output();

    if (!shift.empty()) {
      // This machine under the shifted clock: the set is held by a live
      // run of this installation, whatever the clocks say.
      const CliRun here = runProgram(kFaketimeForProfile, {"-f", shift, executable().string(), "backup", "start", "Docs"},
                                     scratch());
      EXPECT_EQ(here.exitCode, 1) << here.out << here.err;
      EXPECT_NE((here.out + here.err).find("Backup set \"Docs\" is already running in another process"),
                std::string::npos)
          << here.out << here.err;
      EXPECT_EQ(here.err.find("taking over the run lease"), std::string::npos) << here.err;
    }
    std::vector<std::string> args{"--pid", "--fork", "--mount-proc"};
    if (!shift.empty()) args.insert(args.end(), {kFaketimeForProfile, "-f", shift});
    args.insert(args.end(), {executable().string(), "backup", "start", "Docs"});
    beside_ = runProgram(kUnshareForProfile, args, scratch(), "",
                         {{"PROGRAMDATA", (other_ / "programdata").string()},
                          {"XDG_DATA_HOME", (other_ / "appdata").string()}});
    EXPECT_EQ(beside_.exitCode, 0) << beside_.out << beside_.err;
    EXPECT_NE(beside_.out.find("✓ Backup complete"), std::string::npos) << beside_.out << beside_.err;
    int status = 0;
    EXPECT_EQ(::waitpid(live.pid, &status, WNOHANG), 0)
        << "the live run ended before the other machine's run did: the scenario did not hold it mid-way";

    const int code = waitExit(live);
    const std::string out = live.output();
    EXPECT_TRUE(code == 0 || code == 1) << code << "\n" << out;
    return out;
  }

  // Every listed point restores byte for byte: the other machine's points
  // hold its file, this machine's hold its files (with late.bin or without).
  // Returns how many of this machine's points there are.
  int expectEveryListedPointRestores() {
    const CliRun listed = cli({"restore", "list", "Docs", "--json"});
    EXPECT_EQ(listed.exitCode, 0) << listed.out << listed.err;
    const Json points = parseJson(listed.out)["manifests"];
    int ours = 0;
    for (const Json& point : points) {
      const std::string version = std::to_string(point["version_ts"].get<std::int64_t>());
      const fs::path out = scratch() / ("restored-" + version);
      const CliRun run = cli({"restore", "run", "Docs", "--output", out.string(), "--version", version});
      EXPECT_EQ(run.exitCode, 0) << version << "\n" << run.out << run.err;
      if (fs::exists(out / otherSource_.filename())) {
        EXPECT_EQ(filesBelow(out / otherSource_.filename()), otherContent_) << version;
        continue;
      }
      ++ours;
      FileMap expected = content_;
      const FileMap restored = filesBelow(out / source_.filename());
      if (restored.count("late.bin")) expected["late.bin"] = late_;
      EXPECT_TRUE(restored == expected) << version << ": the restored files differ from what was backed up";
    }
    return ours;
  }

  fs::path source_, otherSource_, dest_, other_;
  std::map<std::string, std::string> content_, otherContent_;
  std::string late_;
  CliRun beside_;
  std::vector<Spawned> spawned_;
};

// Same clock: the other machine's cleanup takes the live run's lock for a
// live one (its time is fresh), whatever its pid says there, and stands
// back. The live run completes, and its point restores.
TEST_F(SharedDestinationE2eTest, AContainerWithThisHostNameNeverTakesALiveRunsLockForDead) {
  const std::string live = runBesideALiveRun("");
  EXPECT_EQ((beside_.out + beside_.err).find("removed stale lock"), std::string::npos) << beside_.out << beside_.err;
  EXPECT_EQ(beside_.out.find("chunk-gc: deleted"), std::string::npos) << beside_.out;
  EXPECT_NE(live.find("✓ Backup complete"), std::string::npos) << live;
  EXPECT_EQ(expectEveryListedPointRestores(), 1) << "the live run's point is listed";
}

// 40 minutes ahead, outside the tolerated skew: the other machine's cleanup
// takes the live run's lock for stale, removes it and deletes the old pack
// the live run reuses. The live run finds its lock gone: it says so and
// fails, and lists no point that lost files.
TEST_F(SharedDestinationE2eTest, ARunWhoseLockAClockFortyMinutesAheadRemovedNeverSaysComplete) {
  if (!fs::exists(kFaketimeForProfile)) GTEST_SKIP() << "faketime is not installed";
  const std::string live = runBesideALiveRun("+40m");
  EXPECT_NE(beside_.err.find("removed stale lock"), std::string::npos) << beside_.out << beside_.err;
  const bool complete = live.find("✓ Backup complete") != std::string::npos;
  if (!complete) {
    EXPECT_NE(live.find("was removed while it ran"), std::string::npos) << live;
  }
  const int ours = expectEveryListedPointRestores();
  EXPECT_EQ(ours, complete ? 1 : 0) << live;
}

}  // namespace
}  // namespace corvane::clitest
