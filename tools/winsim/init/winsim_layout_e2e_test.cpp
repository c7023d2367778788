// `winsim init` against the fixtures: a root laid out by hand holds the
// same tree (every file and folder name, each link's program) and the same
// host.json as the family's fixture, and `init` refuses what it must
// refuse without changing anything.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include "hvsim/testing/hv_sim_host.h"
#include "srvsim_testing/srv_sim_host.h"

namespace winsim {
namespace {

// Every entry below `root`, relative, with "-> <program>" for a link.
std::set<std::string> treeOf(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string line = it->path().lexically_relative(root).string();
    if (it->is_symlink()) line += " -> " + fs::read_symlink(it->path()).filename().string();
    out.insert(line);
  }
  return out;
}

// host.json with each program reduced to its file name (the fixture and
// `init` may reach one build folder by different paths).
Json hostOf(const fs::path& root) {
  Json host = SimRoot(root).host();
  for (Json& p : host["programs"]) p = fs::path(p.get<std::string>()).filename().string();
  return host;
}

// Every regular file below `root` but the lock files, with its SHA-256.
std::map<std::string, std::string> contentsOf(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (rel.rfind("locks", 0) == 0) continue;
    out[rel] = it->is_regular_file() && !it->is_symlink() ? sha256File(it->path()) : "";
  }
  return out;
}

// Runs a program of the build (`winsim` by default) on the host `root`.
corvane::ProcessResult winsimRun(const std::vector<std::string>& args, const std::string& program = "winsim",
                                 const fs::path& root = {}) {
  corvane::RealProcessRunner runner{corvane::HostFs("/")};
  corvane::ProcessRequest req;
  req.program = SimHost::buildBinary(program);
  req.args = args;
  if (!root.empty()) req.envSet["CORVANE_HOST_ROOT"] = root.string();
  req.timeout = std::chrono::seconds(60);
  return runner.run(req);
}

// A root made by `init` beside the fixture's own, removed at the end.
class InitBeside {
 public:
  explicit InitBeside(const fs::path& fixtureRoot) : dir_(fixtureRoot.string() + "-init") {}
  ~InitBeside() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

void expectSameLayout(const fs::path& fixtureRoot, const std::string& families) {
  InitBeside made(fixtureRoot);
  const corvane::ProcessResult r = winsimRun({"init", made.dir().string(), "--families", families});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("export CORVANE_HOST_ROOT=" + made.dir().string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("export PATH=" + (made.dir() / "bin").string() + ":"), std::string::npos) << r.out;
  EXPECT_EQ(treeOf(made.dir()), treeOf(fixtureRoot));
  EXPECT_EQ(hostOf(made.dir()), hostOf(fixtureRoot));
}

class HvLayout : public HvSimHost {};
class SrvLayout : public srvsim::SrvSimHost {};

TEST_F(HvLayout, InitLaysOutTheHyperVFixturesTree) { expectSameLayout(root(), "hvsim"); }

TEST_F(SrvLayout, InitLaysOutTheSqlServerFixturesTree) { expectSameLayout(root(), "srvsim"); }

// Every family at once: hvsim keeps powershell.exe and sc.exe (first in the
// hand-on chain) and srvsim's tools are all there.
TEST(WinsimInit, EveryFamilyByDefaultChainsThemInOrder) {
  const fs::path dir = fs::temp_directory_path() / ("cv-winsim-all-" + std::to_string(::getpid()));
  const corvane::ProcessResult r = winsimRun({"init", dir.string()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const Json host = hostOf(dir);
  EXPECT_EQ(host["programs"], Json::array({"hvsim", "srvsim", "tasksim"}));
  const std::set<std::string> tree = treeOf(dir);
  EXPECT_TRUE(tree.count("drives/C/Windows/System32/WindowsPowerShell/v1.0/powershell.exe -> hvsim"));
  EXPECT_TRUE(tree.count("drives/C/Windows/System32/wbadmin.exe -> srvsim"));
  EXPECT_TRUE(tree.count("bin/schtasks -> tasksim"));
  EXPECT_TRUE(tree.count("hyperv.json"));
  EXPECT_TRUE(tree.count("drives/E"));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Each refusal names what is wrong and leaves the folder as it was.
TEST(WinsimInit, RefusesWithoutChangingAnything) {
  const fs::path base = fs::temp_directory_path() / ("cv-winsim-refuse-" + std::to_string(::getpid()));
  fs::create_directories(base / "busy");
  { std::ofstream(base / "busy" / "notes.txt") << "mine"; }
  ASSERT_EQ(winsimRun({"init", (base / "host").string(), "--families", "hvsim"}).exitCode, 0);
  const std::set<std::string> before = treeOf(base);

  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"init", (base / "busy").string()}, "holds other files"},
      {{"init", (base / "host").string()}, "already a simulated host"},
      {{"init", (base / "new").string(), "--families", "hvsim,vmware"}, "unknown family \"vmware\""},
      {{"init", (base / "new").string(), "--families"}, "--families needs a value"},
      {{"init"}, "the folder DIR is missing"},
      {{"init", (base / "busy" / "notes.txt").string()}, "is not a folder"},
      {{"init", (fs::path(SimHost::buildBinary("winsim")).parent_path() / "host").string()}, "inside the build folder"},
  };
  for (const Case& c : cases) {
    const corvane::ProcessResult r = winsimRun(c.args);
    EXPECT_NE(r.exitCode, 0) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(treeOf(base), before);
  EXPECT_FALSE(fs::exists(fs::path(SimHost::buildBinary("winsim")).parent_path() / "host"));
  std::error_code ec;
  fs::remove_all(base, ec);
}

// A control verb given a wrong argument exits non-zero with a message
// naming it, and the host is as it was.
TEST(WinsimVerbs, AWrongArgumentIsNamedAndChangesNothing) {
  const fs::path dir = fs::temp_directory_path() / ("cv-winsim-verbs-" + std::to_string(::getpid()));
  ASSERT_EQ(winsimRun({"init", dir.string()}).exitCode, 0);
  const corvane::ProcessResult vm = winsimRun({"add-vm", "--name", "web", "--disk", "web.vhdx:256K:3"}, "hvsim", dir);
  ASSERT_EQ(vm.exitCode, 0) << vm.err;
  ASSERT_EQ(winsimRun({"sql", "add-db", "--db", "Sales", "--pages", "16"}, "srvsim", dir).exitCode, 0);
  const std::map<std::string, std::string> before = contentsOf(dir);

  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"hvsim", {"checkpoint", "--vm", "nosuch", "--name", "cp"}, "--vm: no VM \"nosuch\""},
      {"hvsim", {"set-state", "--vm", "web", "--state", "4"}, "--state must be"},
      {"hvsim", {"add-vm", "--name", "db", "--disk", "db.vhdx:-5M"}, "--disk needs a size"},
      {"hvsim", {"add-vm", "--name", "web"}, "--name: a VM \"web\" exists"},
      {"hvsim", {"write-disk", "--vm", "web", "--blocks", "-2"}, "--blocks must be"},
      {"hvsim", {"add-vm", "--name", "x", "--colour", "red"}, "unknown argument --colour"},
      {"srvsim", {"sql", "write", "--db", "Missing", "--pages", "3"}, "--db: no database \"Missing\""},
      {"srvsim", {"sql", "add-db", "--db", "Hr", "--pages", "-1"}, "--pages must be"},
      {"srvsim", {"sql", "add-db", "--db", "Hr", "--instance", "NOPE"}, "--instance: no instance \"NOPE\""},
      {"srvsim", {"sql", "snapshot", "--db", "Gone", "--out", (dir / "x").string()}, "--db: no database \"Gone\""},
      {"srvsim", {"rebot"}, "unknown verb \"rebot\""},
      {"winsim", {"put-file", "--path", "Z:\\x.bin", "--bytes", "3"}, "--path \"Z:\\x.bin\" is not on a volume"},
      {"winsim", {"put-file", "--path", "D:\\x.bin", "--bytes", "-4"}, "--bytes must be"},
      {"winsim", {"knob", "merge_delay", "--times", "-1"}, "--times must be"},
      {"winsim", {"knob", "merge_delay", "--params", "[1]"}, "--params must be a JSON object"},
      {"tasksim", {"adopt", "--pid", "0"}, "--pid: no process 0"},
  };
  for (const Case& c : cases) {
    const corvane::ProcessResult r = winsimRun(c.args, c.program, dir);
    EXPECT_NE(r.exitCode, 0) << c.program << " " << c.args[0];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.program << " " << c.args[0] << ": " << r.err;
  }
  EXPECT_EQ(contentsOf(dir), before);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Each family's --help lists its verbs and knobs.
TEST(WinsimVerbs, HelpListsVerbsAndKnobs) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"hvsim", {"add-vm", "write-disk", "checkpoint", "set-state", "writer", "merge_delay", "put-file"}},
      {"srvsim", {"add-instance", "add-db", "write", "snapshot", "compare", "reboot", "wbadmin_exit", "knob"}},
      {"tasksim", {"adopt", "schtasks_query_denied", "journal"}},
      {"winsim", {"init", "env", "knob", "put-file"}},
  };
  for (const auto& [program, words] : cases) {
    const corvane::ProcessResult r = winsimRun({"--help"}, program, fs::temp_directory_path());
    EXPECT_EQ(r.exitCode, 0) << program << r.err;
    for (const std::string& w : words) EXPECT_NE(r.out.find(w), std::string::npos) << program << ": " << w;
  }
}

}  // namespace
}  // namespace winsim
