#include "platform/installation_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>
#include <cstdlib>

#include "platform/process_liveness.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// How long this machine has been up.
std::chrono::milliseconds bootAge() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

class InstallationIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("corvane-installation-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // thisProcessHolder() reads the machine folder's id: a scratch one.
    const char* before = std::getenv("PROGRAMDATA");
    if (before) savedProgramData_ = before;
    ::setenv("PROGRAMDATA", (root_ / "programdata").c_str(), 1);
  }
  void TearDown() override {
    if (savedProgramData_) ::setenv("PROGRAMDATA", savedProgramData_->c_str(), 1);
    else ::unsetenv("PROGRAMDATA");
    fs::remove_all(root_);
  }
  std::optional<std::string> savedProgramData_;
  fs::path root_;
};

TEST_F(InstallationIdTest, IsCreatedOnceOwnerOnlyAndDiffersBetweenMachineFolders) {
  const fs::path a = root_ / "a" / "Corvane";
  const fs::path b = root_ / "b" / "Corvane";
  const std::string idA = installationIdIn(a);
  EXPECT_EQ(idA.size(), 32u);
  EXPECT_EQ(installationIdIn(a), idA);
  EXPECT_NE(installationIdIn(b), idA);
  struct stat st {};
  ASSERT_EQ(::stat((a / "installation-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InstallationIdTest, ProcessesStartingTogetherAgreeOnOneId) {
  const fs::path folder = root_ / "together";
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string id = installationIdIn(folder);
      std::ofstream(root_ / ("seen-" + std::to_string(i))) << id;
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  std::set<std::string> seen;
  for (int i = 0; i < 6; ++i) {
    std::ifstream in(root_ / ("seen-" + std::to_string(i)));
    std::string id;
    in >> id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1u);
}

// A system that reports another machine id (a rescue system, a container
// mounting the machine folder, a machine id made anew) is still this
// installation: the id stays, and the other machine id is recorded once.
TEST_F(InstallationIdTest, AnotherMachineIdKeepsTheIdAndIsRecordedBesideIt) {
  if (!fs::exists("/etc/machine-id")) GTEST_SKIP() << "this machine has no machine id";
  const fs::path folder = root_ / "made-elsewhere";
  fs::create_directories(folder);
  std::ofstream(folder / "installation-id") << R"({"id":"0123456789abcdef0123456789abcdef","machine":"ffff"})";
  EXPECT_EQ(installationIdIn(folder), "0123456789abcdef0123456789abcdef");
  std::ifstream in(folder / "installation-id");
  const nlohmann::json doc = nlohmann::json::parse(in);
  EXPECT_EQ(doc["id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(doc["machine"], "ffff");
  ASSERT_TRUE(doc["machines_seen"].is_array()) << doc.dump();
  EXPECT_EQ(doc["machines_seen"].size(), 1u);
}

// A file that is missing, emptied, cut short or written over gets the id
// back from the copy the machine database keeps; without a copy, a damaged
// file refuses instead of making a new id, and only a folder that never had
// an id gets one.
TEST_F(InstallationIdTest, ADamagedOrMissingFileGetsItsIdBackFromTheCopyAndNeverANewOne) {
  const std::string kept = "00112233445566778899aabbccddeeff";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    bool copyKept;
    std::optional<std::string> id;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {"emptied, copy kept", std::string(), true, kept},
      {"cut short, copy kept", std::string(R"({"id":"0011223344)"), true, kept},
      {"written over, copy kept", std::string("{\"id\":\"not hex\"}"), true, kept},
      {"missing, copy kept", std::nullopt, true, kept},
      {"emptied, no copy", std::string(), false, std::nullopt},
      {"written over, no copy", std::string("garbage"), false, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / ("case-" + std::to_string(n++));
    fs::create_directories(folder);
    if (c.content) std::ofstream(folder / "installation-id") << *c.content;
    setInstallationIdCopy([&](const fs::path& asked) -> std::optional<std::string> {
      EXPECT_EQ(asked, folder);
      return c.copyKept ? std::optional<std::string>(kept) : std::nullopt;
    });
    if (c.id) {
      EXPECT_EQ(installationIdIn(folder), *c.id);
      std::ifstream in(folder / "installation-id");
      EXPECT_EQ(nlohmann::json::parse(in)["id"], *c.id);  // the file is whole again
    } else {
      EXPECT_THROW(installationIdIn(folder), std::exception);
      std::ifstream in(folder / "installation-id");
      const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(after, *c.content);  // left as found
    }
  }
  setInstallationIdCopy(nullptr);
  const fs::path fresh = root_ / "fresh";
  EXPECT_EQ(installationIdIn(fresh).size(), 32u);
}

// A new id only at the user's word, for a copy of an installation.
TEST_F(InstallationIdTest, ReplacingTheIdGivesTheFolderANewOne) {
  const fs::path folder = root_ / "clone";
  const std::string before = installationIdIn(folder);
  const std::string after = replaceInstallationIdIn(folder);
  EXPECT_NE(after, before);
  EXPECT_EQ(installationIdIn(folder), after);
}

TEST_F(InstallationIdTest, OnlyThisInstallationsHoldersAreJudgedByThisMachinesProcesses) {
  const ProcessHolder me = thisProcessHolder();
  EXPECT_EQ(judgeHolder(me), HolderVerdict::alive);

  ProcessHolder reused = me;
  reused.start = me.start + 1;  // the pid now belongs to a later process
  EXPECT_EQ(judgeHolder(reused), HolderVerdict::gone);

  ProcessHolder otherBoot = me;
  otherBoot.boot = "another-boot";
  EXPECT_EQ(judgeHolder(otherBoot), HolderVerdict::gone);

  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  ProcessHolder dead = me;
  dead.pid = child;
  dead.start = 0;
  EXPECT_EQ(judgeHolder(dead), HolderVerdict::gone);

  // The same pid, boot and start, but another installation: a container in
  // its own PID namespace or a clone of this machine. Nothing here tells.
  ProcessHolder elsewhere = dead;
  elsewhere.installation = "ffffffffffffffffffffffffffffffff";
  EXPECT_EQ(judgeHolder(elsewhere), HolderVerdict::foreign);
  ProcessHolder older = dead;
  older.installation.clear();
  EXPECT_EQ(judgeHolder(older), HolderVerdict::foreign);
}

TEST_F(InstallationIdTest, HolderRoundTripsThroughJsonAndReadsOlderRecords) {
  const ProcessHolder me = thisProcessHolder();
  nlohmann::json doc;
  writeHolder(doc, me);
  const ProcessHolder back = readHolder(doc);
  EXPECT_EQ(back.installation, me.installation);
  EXPECT_EQ(back.boot, me.boot);
  EXPECT_EQ(back.pid, me.pid);
  EXPECT_EQ(back.start, me.start);
  const ProcessHolder old = readHolder(nlohmann::json::parse(R"({"pid": 12, "host": "x"})"));
  EXPECT_EQ(old.pid, 12);
  EXPECT_TRUE(old.installation.empty());
  EXPECT_EQ(old.start, 0u);
}

// The one rule: this installation's holders by their process, every other
// holder (another installation's, an older record's) by its refresh time
// within the limit, in either direction.
TEST_F(InstallationIdTest, AHolderHoldsByItsProcessHereAndByItsRefreshTimeElsewhere) {
  using std::chrono::minutes;
  const ProcessHolder me = thisProcessHolder();
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  ProcessHolder dead = me;
  dead.pid = child;
  ProcessHolder foreign = dead;
  foreign.installation = "ffffffffffffffffffffffffffffffff";
  ProcessHolder older = dead;
  older.installation.clear();
  ProcessHolder otherBoot = me;
  otherBoot.boot = "another-boot";
  const minutes sinceBoot = std::chrono::duration_cast<minutes>(bootAge());
  struct Case {
    const char* name;
    ProcessHolder holder;
    std::optional<minutes> sinceRefresh;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"this process, refreshed a year ago", me, minutes(365 * 24 * 60), true},
      {"a process of this installation that ended, refreshed now", dead, minutes(0), false},
      {"another installation's, refreshed 40 minutes ago", foreign, minutes(40), false},
      {"another installation's, refreshed 40 minutes ahead", foreign, minutes(-40), false},
      {"another installation's, refreshed 10 minutes ago", foreign, minutes(10), true},
      {"another installation's, no time kept", foreign, std::nullopt, true},
      {"an older record, refreshed 31 minutes ago", older, minutes(31), false},
      {"an older record, refreshed a minute ago", older, minutes(1), true},
      // This installation under another boot: this machine's past when its
      // record is older than this boot; refreshed since, a copy of this
      // installation runs it on another machine.
      {"this installation, another boot, refreshed before this boot", otherBoot, sinceBoot + minutes(1), false},
      {"this installation, another boot, refreshed a minute ago", otherBoot, minutes(1), true},
      {"this installation, another boot, refreshed 40 minutes ago", otherBoot, minutes(40), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(holderHolds(c.holder, c.sinceRefresh, minutes(30)), c.holds) << c.name;
  }
}

TEST_F(InstallationIdTest, TheCompactTextFormRoundTripsAndRefusesOtherTexts) {
  const ProcessHolder me = thisProcessHolder();
  const std::string tag = holderTag(me);
  EXPECT_EQ(tag.find('-'), std::string::npos) << tag;  // older readers find the pid after the last "-"
  const std::optional<ProcessHolder> back = parseHolderTag(tag);
  ASSERT_TRUE(back.has_value()) << tag;
  EXPECT_EQ(back->installation, me.installation);
  EXPECT_EQ(back->boot, me.boot);
  EXPECT_EQ(back->start, me.start);
  EXPECT_EQ(judgeHolder(ProcessHolder{back->installation, back->boot, me.pid, back->start}), HolderVerdict::alive);
  for (const char* other : {"", "12345", "12.ab.cd", "x.0123.0123456789abcdef0123456789abcdef",
                            "12.0123.0123456789ABCDEF0123456789ABCDEF", "12.xyz.0123456789abcdef0123456789abcdef"}) {
    EXPECT_FALSE(parseHolderTag(other).has_value()) << other;
  }
}

TEST_F(InstallationIdTest, HolderDigitsNameThisInstallationAndBootOnly) {
  (void)installationId();
  const std::string digits = holderDigits();
  ASSERT_EQ(digits.size(), 18u);
  EXPECT_EQ(digits, holderDigits());
  const std::int64_t pid = ::getpid();
  EXPECT_EQ(judgeHolderDigits(digits, pid, 0), HolderVerdict::alive);
  std::string otherBoot = digits;
  otherBoot[10] = otherBoot[10] == '9' ? '0' : static_cast<char>(otherBoot[10] + 1);
  EXPECT_EQ(judgeHolderDigits(otherBoot, pid, 0), HolderVerdict::gone);
  std::string otherInstallation = digits;
  otherInstallation[1] = otherInstallation[1] == '9' ? '0' : static_cast<char>(otherInstallation[1] + 1);
  EXPECT_EQ(judgeHolderDigits(otherInstallation, pid, 0), HolderVerdict::foreign);
  EXPECT_EQ(judgeHolderDigits("12345", pid, 0), HolderVerdict::foreign);
}

}  // namespace
}  // namespace corvane
