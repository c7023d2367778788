// A host laid out by `winsim init` in a new folder, used the way a person
// at a shell uses it: the family programs' verbs shape it, and the real
// executable backs up and restores one Hyper-V set and one SQL Server set.
// The Hyper-V restore is the self-test's (the command line does not restore
// Hyper-V points), which compares every disk byte for byte; the SQL Server
// restore's pages are compared with the stand-in's snapshot of the source.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/host_layout.h"
#include "core/journal.h"
#include "core/knobs.h"
#include "platform/process_liveness.h"
#include "testing/sim_host.h"
#include "winhost/process_runner.h"

namespace winsim {
namespace {

class WinsimWorkloads : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cv-winsim-workloads-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    const corvane::ProcessResult init = run("winsim", {"init", (dir_ / "host").string()});
    ASSERT_EQ(init.exitCode, 0) << init.out << init.err;
    const fs::path host = dir_ / "host";
    for (const auto& [name, value] : hostEnvironment(host, SimRoot(host).host())) env_[name] = value;
    env_["HOME"] = (dir_ / "home").string();
    env_["PATH"] = (host / "bin").string() + ":" + std::getenv("PATH");
    fs::create_directories(dir_ / "empty");
  }
  void TearDown() override {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    if (std::getenv("WINSIM_KEEP_ROOT") == nullptr) fs::remove_all(dir_, ec);
  }

  // A program of the build (`corvane` is the agent) with the host's environment.
  corvane::ProcessResult run(const std::string& program, const std::vector<std::string>& args) {
    corvane::RealProcessRunner runner{corvane::HostFs(dir_ / "host")};
    corvane::ProcessRequest req;
    req.program = SimHost::buildBinary(program == "corvane" ? "corvane_desktop" : program);
    req.args = args;
    req.envSet = env_;
    req.timeout = std::chrono::seconds(180);
    return runner.run(req);
  }
  std::string ok(const std::string& program, const std::vector<std::string>& args) {
    const corvane::ProcessResult r = run(program, args);
    EXPECT_EQ(r.exitCode, 0) << program << " " << args.at(0) << ":\n" << r.out << r.err;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  // A set of a server kind: created by the command line as a file set, then
  // given its kind and settings in its row, as the window stores them.
  void makeSet(const std::string& name, const std::string& kind, const Json& meta) {
    ok("corvane", {"sets", "create", "file", name, "--source", (dir_ / "empty").string(), "--dest", "local",
                   "--local-path", (dir_ / ("store-" + kind)).string()});
    setRow(name, kind, meta);
  }
  void setRow(const std::string& name, const std::string& kind, const Json& meta) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "host" / "programdata" / "Corvane" / "corvane.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE backup_sets SET backup_type = ?, type_metadata = ? WHERE name = ?", -1,
                                 &st, nullptr),
              SQLITE_OK);
    const std::string metaText = meta.dump();
    sqlite3_bind_text(st, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, metaText.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  // The agent started with the host's environment and left running; its pid.
  pid_t spawnAgent(const std::vector<std::string>& args) {
    std::vector<std::string> argv{SimHost::buildBinary("corvane_desktop")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp;
    for (const auto& [name, value] : env_) envp.push_back(name + "=" + value);
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> a, e;
      for (std::string& x : argv) a.push_back(x.data());
      for (std::string& x : envp) e.push_back(x.data());
      a.push_back(nullptr);
      e.push_back(nullptr);
      const int devNull = ::open("/dev/null", O_WRONLY);
      ::dup2(devNull, 1);
      ::dup2(devNull, 2);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    return pid;
  }
  // Waits (up to a minute) until `done` holds.
  static bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // A Windows tool of the host (its path as the agent names it), run as an
  // administrator at the host's shell would.
  corvane::ProcessResult runTool(const std::string& windowsPath, const std::vector<std::string>& args) {
    corvane::RealProcessRunner runner{corvane::HostFs(dir_ / "host")};
    corvane::ProcessRequest req;
    req.program = windowsPath;
    req.args = args;
    req.envSet = env_;
    req.timeout = std::chrono::seconds(180);
    return runner.run(req);
  }
  // The processes whose parent is `pid`.
  static std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      std::string state;
      long parent = 0;
      if (rest >> state >> parent && parent == pid) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }
  // Every file below `root` with its content.
  static std::map<std::string, std::string> filesBelow(const fs::path& root) {
    std::map<std::string, std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      files[fs::relative(e.path(), root).string()] = bytes.str();
    }
    return files;
  }
  std::size_t journalCount(const std::string& templateName) {
    std::size_t n = 0;
    for (const Json& line : readJournal(dir_ / "host")) n += line.value("template", "") == templateName;
    return n;
  }

  void expectAdministratorsTreeAfterADeadRunsMarkStays(std::int64_t laterMs);

  fs::path dir_;
  std::map<std::string, std::string> env_;
};

// A kill -9 while wbadmin writes leaves its tree at the staging volume's
// root; the agent marked it as its own before wbadmin started, so the next
// run removes it and succeeds. A tree the agent did not make stays refused.
TEST_F(WinsimWorkloads, AnImageBackupKilledWhileWbadminWritesDoesNotStopTheNext) {
  ok("winsim", {"put-file", "--path", "D:\\Shares\\plan.docx", "--bytes", "200000", "--seed", "2"});
  makeSet("Image", "bmr",
          Json{{"volumes", {"C:", "D:"}}, {"critical_volumes", {"C:"}}, {"image_format", "wbadmin_vhdx"}});
  ok("srvsim", {"knob", "wbadmin_stall", "--params", R"({"ms": 1500})", "--times", "1"});
  const pid_t agent = spawnAgent({"backup", "start", "Image"});
  const fs::path tree = dir_ / "host" / "drives" / "E" / "WindowsImageBackup";
  ASSERT_TRUE(waitFor([&] { return fs::exists(tree); })) << "wbadmin never began its tree";
  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  int status = 0;
  ::waitpid(agent, &status, 0);
  // wbadmin, left running, finishes its tree as it would on Windows.
  ASSERT_TRUE(waitFor([&] { return journalCount("wbadmin start backup") == 1; }));
  ASSERT_TRUE(fs::exists(tree));

  const corvane::ProcessResult next = run("corvane", {"backup", "start", "Image"});
  EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
  EXPECT_FALSE(fs::exists(tree)) << "the killed run's tree is gone";
  const std::string listed = ok("corvane", {"restore", "list", "Image"});
  EXPECT_NE(listed.find("Local PC"), std::string::npos) << listed;

  // A WindowsImageBackup the agent did not make stays, and is refused as before.
  fs::create_directories(tree / "SRV01");
  const corvane::ProcessResult refused = run("corvane", {"backup", "start", "Image"});
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_NE((refused.out + refused.err).find("E: already holds WindowsImageBackup"), std::string::npos)
      << refused.out << refused.err;
  EXPECT_TRUE(fs::exists(tree / "SRV01"));
}

// An image run killed, its wbadmin with it, after it marked its staging
// volume's root tree as its own but before wbadmin wrote anything: only the
// mark is left. Later the administrator's own Windows Server Backup writes
// E:\WindowsImageBackup, two hours later or only ten minutes (a time near
// the mark proves nothing: before, a backup named within 30 minutes of it
// was taken for the dead run's and deleted whole by the next run, which
// said ✓). The next image run removes the dead run's staging folder and
// mark, but the administrator's tree is not proven the dead run's: it stays
// whole, and E: is refused as for any tree the agent did not make, saying
// what to do. No run says it completed.
void WinsimWorkloads::expectAdministratorsTreeAfterADeadRunsMarkStays(std::int64_t laterMs) {
  ok("winsim", {"put-file", "--path", "D:\\Shares\\plan.docx", "--bytes", "200000", "--seed", "2"});
  makeSet("Image", "bmr",
          Json{{"volumes", {"C:", "D:"}}, {"critical_volumes", {"C:"}}, {"image_format", "wbadmin_vhdx"}});
  ok("srvsim", {"knob", "wbadmin_stall_start", "--params", R"({"ms": 120000})", "--times", "1"});
  const pid_t agent = spawnAgent({"backup", "start", "Image"});
  const fs::path staging = dir_ / "host" / "drives" / "E" / "Corvane" / "bmr";
  auto marked = [&] {
    std::error_code ec;
    for (const auto& leaf : fs::directory_iterator(staging, ec)) {
      if (fs::exists(leaf.path() / "root-tree.wbadmin")) return true;
    }
    return false;
  };
  // wbadmin has taken its stall (else the administrator's wbadmin would).
  std::vector<pid_t> wbadmin;
  ASSERT_TRUE(waitFor([&] {
    return marked() && !(wbadmin = childrenOf(agent)).empty() && !peekKnob(SimRoot(dir_ / "host"), "wbadmin_stall_start");
  })) << "the run never marked its root tree and started wbadmin";
  // The machine goes down: the agent and wbadmin end at once. The agent
  // first, which would otherwise see its wbadmin end and clean up after it.
  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  int status = 0;
  ::waitpid(agent, &status, 0);
  for (const pid_t child : wbadmin) ::kill(child, SIGKILL);
  // A killed process lingers a moment on a loaded machine: the machine came
  // back up only once it is gone.
  ASSERT_TRUE(waitFor([&] {
    return std::none_of(wbadmin.begin(), wbadmin.end(), [](pid_t p) { return corvane::processIsAlive(p); });
  })) << "the killed wbadmin never ended";
  const fs::path tree = dir_ / "host" / "drives" / "E" / "WindowsImageBackup";
  ASSERT_FALSE(fs::exists(tree)) << "wbadmin wrote before it was stopped";

  SimRoot(dir_ / "host").update("host.json", [&](Json& host) { host["clock"] = Json{{"shift_ms", laterMs}}; });
  const corvane::ProcessResult admin = runTool("C:\\Windows\\System32\\wbadmin.exe",
                                               {"start", "backup", "-backupTarget:E:", "-include:D:", "-quiet"});
  ASSERT_EQ(admin.exitCode, 0) << admin.out << admin.err;
  const std::map<std::string, std::string> adminsTree = filesBelow(tree);
  ASSERT_FALSE(adminsTree.empty());

  const corvane::ProcessResult next = run("corvane", {"backup", "start", "Image"});
  EXPECT_NE(next.exitCode, 0) << next.out << next.err;
  EXPECT_EQ((next.out + next.err).find("\u2713"), std::string::npos) << next.out << next.err;
  EXPECT_NE((next.out + next.err).find("E: already holds WindowsImageBackup (a stopped Corvane backup marked this "
                                       "volume, but nothing it recorded proves the tree its own"),
            std::string::npos)
      << next.out << next.err;
  EXPECT_EQ(filesBelow(tree), adminsTree) << "the administrator's backup was touched";
  EXPECT_FALSE(marked()) << "the dead run's mark is still there";
  const corvane::ProcessResult listed = run("corvane", {"restore", "list", "Image", "--json"});
  EXPECT_EQ(listed.out.find("\"version_ts\""), std::string::npos) << listed.out;
}

TEST_F(WinsimWorkloads, AnUnmarkedTreeWrittenAfterADeadRunsMarkStays) {
  expectAdministratorsTreeAfterADeadRunsMarkStays(2 * 3600 * 1000);
}

TEST_F(WinsimWorkloads, AnAdministratorsBackupMinutesAfterADeadRunsMarkStays) {
  expectAdministratorsTreeAfterADeadRunsMarkStays(10 * 60 * 1000);
}

TEST_F(WinsimWorkloads, HyperVBackedUpTwiceThenEveryDiskComesBackIdentical) {
  const std::string web = ok("hvsim", {"add-vm", "--name", "web", "--state", "2", "--disk", "web.vhdx:512K:5",
                                       "--disk", "data.vhdx:256K:6"});
  makeSet("Hyper-V", "hyperv", Json{{"vm_ids", {web}}});
  ok("corvane", {"backup", "start", "Hyper-V"});
  EXPECT_EQ(ok("hvsim", {"write-disk", "--vm", "web", "--blocks", "2", "--seed", "9"}), "2 blocks written");
  ok("corvane", {"backup", "start", "Hyper-V"});
  // Two restore points, one per run.
  const std::string listed = ok("corvane", {"restore", "list", "Hyper-V"});
  std::size_t points = 0;
  for (auto at = listed.find("Local PC"); at != std::string::npos; at = listed.find("Local PC", at + 1)) ++points;
  EXPECT_EQ(points, 2u) << listed;

  const corvane::ProcessResult self = run("corvane", {"selftest", "hyperv", "--vm", "web", "--confirm", "--json"});
  ASSERT_EQ(self.exitCode, 0) << self.out << self.err;
  std::map<std::string, std::string> steps;
  const Json result = Json::parse(self.out);
  for (const Json& step : result["steps"]) {
    steps[step.value("name", "")] = step.value("status", "");
    EXPECT_NE(step.value("status", ""), "fail") << step.dump();
  }
  EXPECT_EQ(steps["hyperv.restore"], "pass") << self.out;
  EXPECT_EQ(steps["hyperv.compareVhdx"], "pass") << self.out;
}

TEST_F(WinsimWorkloads, SqlServerNewestPointRestoredPageForPage) {
  ok("srvsim", {"sql", "add-db", "--db", "Sales", "--pages", "32"});
  makeSet("SQL", "sql", Json{{"connection_target", "SRV01"}, {"sql_backup_type", "full"}, {"databases", {"Sales"}}});
  ok("corvane", {"backup", "start", "SQL"});
  ok("srvsim", {"sql", "write", "--db", "Sales", "--first", "3", "--pages", "5", "--seed", "21"});
  setRow("SQL", "sql", Json{{"connection_target", "SRV01"}, {"sql_backup_type", "log"}, {"databases", {"Sales"}}});
  ok("corvane", {"backup", "start", "SQL"});
  const std::string atBackup = (dir_ / "sales.mdf").string();
  ok("srvsim", {"sql", "snapshot", "--db", "Sales", "--out", atBackup});
  ok("srvsim", {"sql", "write", "--db", "Sales", "--first", "0", "--pages", "20", "--seed", "90"});
  EXPECT_EQ(ok("srvsim", {"sql", "compare", "--db", "Sales", "--snapshot", atBackup}), R"({"equal":false})");

  ok("corvane", {"restore", "run", "SQL", "--output", (dir_ / "unused").string(), "--replace"});
  EXPECT_EQ(ok("srvsim", {"sql", "compare", "--db", "Sales", "--snapshot", atBackup}), R"({"equal":true})");
}

}  // namespace
}  // namespace winsim
