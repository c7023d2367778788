// Staging folders of image and System State runs killed with -9 are removed
// by the next run of their set; folders of live runs, other sets and other
// machines stay.
#include "services/wsb/staging_leftovers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "common/time_format.h"
#include "pack/pack_reader.h"
#include "platform/installation_id.h"
#include "platform/temporary_owner.h"
#include "runtime/run_log.h"
#include "services/wsb/wbadmin_output.h"
#include "services/wsb/wsb_test_fixture.h"

namespace corvane {
namespace {

using wsb_testing::readBytes;
using wsb_testing::WsbRunnerTest;
namespace fs = std::filesystem;

// The pid of a process of this machine that has ended.
pid_t deadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// The owner tag the process `pid` of this machine would have written.
std::string tagOf(pid_t pid) {
  const std::string mine = temporaryOwnerTag(1);
  return std::to_string(pid) + mine.substr(mine.find('-'));
}

class StagingLeftoversTest : public WsbRunnerTest {
 protected:
  // This machine's agent has its installation id (any of its processes made
  // it), which the runs' marks carry.
  StagingLeftoversTest() { (void)installationId(); }

  // Every staging folder on the host's volumes ("D/Corvane/bmr/<leaf>").
  std::vector<std::string> stagingFolders() const {
    std::vector<std::string> found;
    for (const char* letter : {"C", "D", "E", "F"}) {
      const fs::path corvane = drive(letter) / "Corvane";
      if (!fs::exists(corvane)) continue;
      for (const auto& kind : fs::directory_iterator(corvane)) {
        for (const auto& leaf : fs::directory_iterator(kind.path())) {
          found.push_back(std::string(letter) + "/Corvane/" + kind.path().filename().string() + "/" +
                          leaf.path().filename().string());
        }
      }
    }
    return found;
  }

  // Runs the set's backup in a child process and kills it with SIGKILL while
  // it streams its first file (its tree staged, its pack begun).
  void killRunWhileItStreams(const BackupSet& set) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto stopHere = [fd = fds[1]](const ImageBackupProgress& p) {
        if (p.phase != "uploading") return;
        const char c = 'u';
        if (::write(fd, &c, 1) != 1) ::_exit(4);
        for (;;) ::pause();
      };
      try {
        if (set.backupType() == "sysstate") {
          SystemStateBackupRunner(kUser, set, backend_, 4, options_).run(CancellationToken(), stopHere);
        } else {
          BmrBackupRunner(kUser, set, backend_, 4, options_).run(CancellationToken(), stopHere);
        }
      } catch (...) {
      }
      ::_exit(3);
    }
    ::close(fds[1]);
    pollfd ready{fds[0], POLLIN, 0};
    char c = 0;
    const bool streaming = ::poll(&ready, 1, 60000) == 1 && ::read(fds[0], &c, 1) == 1;
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(streaming) << "the run never began to stream";
  }

  // An independent reading of the folder store: every index parses and its
  // pack holds every body it names; every manifest's chunks are indexed; no
  // temporary file is anywhere.
  std::vector<std::string> storeProblems(const std::string& setId) {
    std::vector<std::string> problems;
    const fs::path base = dest_ / "users" / kUser / "sets" / setId;
    std::set<std::string> indexed;
    if (fs::exists(base / "packs")) {
      for (const auto& entry : fs::directory_iterator(base / "packs")) {
        if (entry.path().extension() != ".idx") continue;
        const fs::path pack = fs::path(entry.path()).replace_extension(".pack");
        try {
          const PackIndex index = PackIndex::parse(readBytes(entry.path()));
          const std::uint64_t size = fs::file_size(pack);
          for (const auto& [id, location] : index.entries()) {
            const AbsoluteByteRange range = PackBodyReader::absoluteRangeFor(location);
            if (static_cast<std::uint64_t>(range.start + range.length) > size) {
              problems.push_back(entry.path().filename().string() + ": " + id + " beyond its pack");
            }
            indexed.insert(id);
          }
        } catch (const std::exception& e) {
          problems.push_back(entry.path().filename().string() + ": " + e.what());
        }
      }
    }
    for (const std::string& key : keysOf(setId, "manifests")) {
      for (const Json& file : readManifest(key)["files"]) {
        for (const Json& id : file["chunk_hashes"]) {
          if (!indexed.count(id.get<std::string>())) problems.push_back(key + ": chunk " + id.get<std::string>() + " not stored");
        }
      }
    }
    for (const auto& entry : fs::recursive_directory_iterator(dest_)) {
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) {
        problems.push_back("temporary left: " + entry.path().string());
      }
    }
    return problems;
  }
};

TEST_F(StagingLeftoversTest, ARunAfterAKilledOneRemovesTheDeadRunsStagingTree) {
  for (const BackupSet& set : {imageSet({"C:", "D:"}), systemStateSet()}) {
    SCOPED_TRACE(set.backupType());
    killRunWhileItStreams(set);
    const std::vector<std::string> left = stagingFolders();
    ASSERT_EQ(left.size(), 1u) << "the killed run staged nothing";
    EXPECT_NE(left[0].find("/Corvane/" + set.backupType() + "/"), std::string::npos) << left[0];

    wb_.now += std::chrono::minutes(1);
    const RunnerResult next = set.backupType() == "sysstate" ? runSystemState(set) : runImage(set);
    ASSERT_TRUE(next.success) << next.errorMessage.value_or("") << logText(next.logPath);
    EXPECT_EQ(stagingFolders(), std::vector<std::string>{});
    for (const char* letter : {"C", "D", "E", "F"}) EXPECT_FALSE(stagingLeftOn(letter)) << letter;
    EXPECT_NE(logText(next.logPath).find("staging_leftover removed=" + left[0].substr(0, 1) + ":\\Corvane\\" +
                                         set.backupType() + "\\"),
              std::string::npos);
    EXPECT_EQ(storeProblems(set.id()), std::vector<std::string>{});
    EXPECT_EQ(keysOf(set.id(), "manifests").size(), 1u);
  }
}

TEST_F(StagingLeftoversTest, OnlyTheSetsFoldersOfDeadWritersOfThisMachineGo) {
  const fs::path kind = drive("E") / "Corvane" / "bmr";
  struct Folder {
    const char* leaf;
    std::string marker;  // empty: none
    bool removed;
  };
  std::string otherMachine = tagOf(deadPid());
  const std::size_t at = otherMachine.find('-') + 1;
  otherMachine[at] = otherMachine[at] == '9' ? '0' : static_cast<char>(otherMachine[at] + 1);
  const std::vector<Folder> folders = {
      {"set_1-1700000000000", "writer.tmp-" + tagOf(deadPid()), true},
      {"set_1-1700000000001", "writer.tmp-" + temporaryOwnerTag(5), false},  // this live process
      {"set_1-1700000000002", "writer.tmp-" + otherMachine, false},
      {"set_1-1700000000003", "", false},                                     // never marked
      {"set_12-1700000000004", "writer.tmp-" + tagOf(deadPid()), false},      // another set
      {"set_1-x", "writer.tmp-" + tagOf(deadPid()), false},                   // not a run's name
  };
  for (const Folder& f : folders) {
    fs::create_directories(kind / f.leaf / "WindowsImageBackup/SRV01");
    wsb_testing::writeFile(kind / f.leaf / "WindowsImageBackup/SRV01/MediaId", "x");
    if (!f.marker.empty()) wsb_testing::writeFile(kind / f.leaf / f.marker, "");
  }
  RunLogger log = RunLogger::open("staging-test");
  EXPECT_EQ(removeDeadRunStaging(drive("E"), "E:\\", "bmr", "set_1-", log), 1);
  for (const Folder& f : folders) EXPECT_EQ(fs::exists(kind / f.leaf), !f.removed) << f.leaf;

  // A link in place of the kind folder is not entered.
  fs::remove_all(drive("F"));
  fs::create_directories(drive("F") / "Corvane");
  fs::create_directory_symlink(kind, drive("F") / "Corvane" / "bmr");
  fs::create_directories(kind / "set_1-1700000000009");
  wsb_testing::writeFile(kind / "set_1-1700000000009" / ("writer.tmp-" + tagOf(deadPid())), "");
  EXPECT_EQ(removeDeadRunStaging(drive("F"), "F:\\", "bmr", "set_1-", log), 0);
  EXPECT_TRUE(fs::exists(kind / "set_1-1700000000009"));
  log.close();
}

// "Backup YYYY-MM-DD HHMMSS" of `t`, in UTC as wbadmin names it.
std::string versionFolder(SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char name[64];
  std::strftime(name, sizeof name, "Backup %Y-%m-%d %H%M%S", &tm);
  return name;
}

// A dead run's mark stands for the backup its record proves and nothing
// more: the version the wbadmin it started announced (in the mark, or in
// the output wbadmin wrote into the run's folder once the run was gone).
// A time is no proof: a backup named minutes after the mark is kept whole
// unless the record names it, and so is every tree whose wbadmin still runs.
TEST_F(StagingLeftoversTest, ADeadRunsMarkStandsOnlyForTheBackupItsRecordProves) {
  const SystemTime marked = std::chrono::system_clock::now() - std::chrono::hours(3);
  const std::string runs = versionFolder(marked + std::chrono::seconds(20));
  const std::string runsVersion = *versionIdFromBackupFolders({runs});
  const std::string admins = versionFolder(marked + std::chrono::minutes(10));
  ProcessHolder gone = thisProcessHolder();
  gone.pid = deadPid();
  gone.start = 0;
  const ProcessHolder running = thisProcessHolder();
  struct Case {
    const char* name;
    std::optional<ProcessHolder> wbadmin;  // the record's holder
    std::string version;                   // in the record
    std::string output;                    // wbadmin's output in the run's folder
    std::vector<std::string> versions;     // version folders below SRV01
    bool treeRemoved;
    std::vector<std::string> versionsLeft;
    RootTreeOwner before;
  };
  const std::string announced = "The backup operation successfully completed.\r\nVersion identifier: " + runsVersion + "\r\n";
  const std::vector<Case> cases = {
      {"the version its wbadmin announced", gone, runsVersion, "", {runs}, true, {}, RootTreeOwner::deadRun},
      {"the version in the output its wbadmin wrote after the run died", gone, "", announced, {runs}, true, {},
       RootTreeOwner::deadRun},
      {"the administrator's backup minutes after a run that never started wbadmin", std::nullopt, "", "", {admins},
       false, {admins}, RootTreeOwner::deadRun},
      {"a backup its wbadmin never announced", gone, "", "", {runs}, false, {runs}, RootTreeOwner::deadRun},
      {"the run's backup and the administrator's", gone, runsVersion, "", {runs, admins}, false, {admins},
       RootTreeOwner::deadRun},
      {"the administrator's backup where the announced version is missing", gone, runsVersion, "", {admins}, false,
       {admins}, RootTreeOwner::deadRun},
      {"a tree its wbadmin is still writing", running, "", "", {runs}, false, {runs}, RootTreeOwner::deadRunsWbadmin},
  };
  RunLogger log = RunLogger::open("staging-test");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(drive("E") / "Corvane");
    fs::remove_all(drive("E") / "WindowsImageBackup");
    const fs::path leaf = drive("E") / "Corvane" / "bmr" / "set_1-1700000000000";
    fs::create_directories(leaf);
    wsb_testing::writeFile(leaf / ("writer.tmp-" + tagOf(deadPid())), "");
    nlohmann::json mark{{"time", epochMillis(marked)}};
    if (c.wbadmin) {
      nlohmann::json holder = nlohmann::json::object();
      writeHolder(holder, *c.wbadmin);
      mark["wbadmin"] = holder;
    }
    if (!c.version.empty()) mark["version"] = c.version;
    wsb_testing::writeFile(leaf / "root-tree.wbadmin", mark.dump());
    if (!c.output.empty()) wsb_testing::writeFile(wbadminOutputFile(leaf), c.output);
    const fs::path tree = drive("E") / "WindowsImageBackup";
    wsb_testing::writeFile(tree / "SRV01" / "MediaId", "media");
    for (const std::string& v : c.versions) wsb_testing::writeFile(tree / "SRV01" / v / "disk.vhdx", v);

    EXPECT_EQ(rootTreeOwner(drive("E")), c.before);
    EXPECT_EQ(removeDeadRunRootTree(drive("E"), "E:\\", log).removed, c.treeRemoved);
    EXPECT_EQ(fs::exists(tree), !c.treeRemoved);
    const bool stillWriting = c.before == RootTreeOwner::deadRunsWbadmin;
    EXPECT_EQ(fs::exists(leaf / "root-tree.wbadmin"), stillWriting) << "the mark stays only while its wbadmin runs";
    EXPECT_EQ(rootTreeOwner(drive("E")), stillWriting ? RootTreeOwner::deadRunsWbadmin : RootTreeOwner::none);
    // The run's folder holds the mark and wbadmin's output: it goes once its wbadmin is gone.
    EXPECT_EQ(removeDeadRunStaging(drive("E"), "E:\\", "bmr", "set_1-", log), stillWriting ? 0 : 1);
    EXPECT_EQ(fs::exists(leaf), stillWriting);
    if (!c.treeRemoved) {
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(tree / "SRV01")) {
        if (e.path().filename() != "MediaId") left.push_back(e.path().filename().string());
      }
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, c.versionsLeft);
      EXPECT_TRUE(fs::exists(tree / "SRV01" / "MediaId"));
    }
  }
  log.close();
}

// The wbadmin of a dead run ends between the look at the root tree and the
// look at the run's folder: the folder keeps the mark that the tree's look
// kept, and the next pass judges tree and folder by one look (before, the
// folder went with the mark, and the tree was left as nobody's).
TEST_F(StagingLeftoversTest, AWbadminEndingBetweenTheTwoLooksLeavesTheMarkForTheNextPass) {
  const pid_t wbadmin = ::fork();
  ASSERT_GE(wbadmin, 0);
  if (wbadmin == 0) {
    for (;;) ::pause();
  }
  ProcessHolder holder = thisProcessHolder();
  holder.pid = wbadmin;
  holder.start = 0;
  const fs::path leaf = drive("E") / "Corvane" / "bmr" / "set_1-1700000000000";
  fs::create_directories(leaf);
  wsb_testing::writeFile(leaf / ("writer.tmp-" + tagOf(deadPid())), "");
  nlohmann::json mark{{"time", epochMillis(std::chrono::system_clock::now())}, {"wbadmin", nlohmann::json::object()}};
  writeHolder(mark["wbadmin"], holder);
  wsb_testing::writeFile(leaf / "root-tree.wbadmin", mark.dump());
  const fs::path tree = drive("E") / "WindowsImageBackup";
  wsb_testing::writeFile(tree / "SRV01" / "MediaId", "media");

  RunLogger log = RunLogger::open("staging-test");
  EXPECT_FALSE(removeDeadRunRootTree(drive("E"), "E:\\", log).keptUnproven);
  ::kill(wbadmin, SIGKILL);
  int status = 0;
  ::waitpid(wbadmin, &status, 0);
  EXPECT_EQ(removeDeadRunStaging(drive("E"), "E:\\", "bmr", "set_1-", log), 0);
  EXPECT_TRUE(fs::exists(leaf / "root-tree.wbadmin"));
  EXPECT_EQ(rootTreeOwner(drive("E")), RootTreeOwner::deadRun);

  // The next pass: the tree, which the mark does not prove, stays and is
  // said to be unproven; then the folder goes.
  EXPECT_TRUE(removeDeadRunRootTree(drive("E"), "E:\\", log).keptUnproven);
  EXPECT_EQ(removeDeadRunStaging(drive("E"), "E:\\", "bmr", "set_1-", log), 1);
  EXPECT_FALSE(fs::exists(leaf));
  EXPECT_TRUE(fs::exists(tree / "SRV01" / "MediaId"));
  log.close();
}

}  // namespace
}  // namespace corvane
