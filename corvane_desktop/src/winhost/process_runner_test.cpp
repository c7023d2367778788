#include "winhost/process_runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "winhost/host_test_fixture.h"
#include "winhost/windows_tools.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using host_test::ScratchDir;
using host_test::writeText;

// A tool that prints its argv[0], its arguments one per line, then its
// standard input.
constexpr const char* kEchoTool = "#!/bin/sh\nprintf '%s\\n' \"$0\"\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\ncat\n";

class RealProcessRunnerTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  RealProcessRunner runner{HostFs(dir.path())};
};

TEST_F(RealProcessRunnerTest, StartsAMappedWindowsPathWithArgumentsUnchangedAndNullStdin) {
  fs::path sc = dir.path() / "drives/C/Windows/System32/sc.exe";
  writeText(sc, kEchoTool, 0755);
  ProcessRequest req;
  req.program = windows_tools::kSc;
  req.args = {"query", "vmms", "a b", "$(whoami)", "'q\"", ""};
  auto r = runner.run(req);
  ASSERT_TRUE(r.started()) << *r.startError;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, sc.string() + "\n[query]\n[vmms]\n[a b]\n[$(whoami)]\n['q\"]\n[]\n");
  EXPECT_TRUE(r.succeeded());
}

TEST_F(RealProcessRunnerTest, ReturnsExitCodeAndBothStreamsWhole) {
  // Both streams well past a pipe buffer, written interleaved: no deadlock.
  ProcessRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", "i=0; while [ $i -lt 2000 ]; do echo out-line-$i-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; "
                    "echo err-line-$i-yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy >&2; i=$((i+1)); done; exit 3"};
  auto r = runner.run(req);
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_FALSE(r.succeeded());
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2000);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2000);
  EXPECT_NE(r.out.find("out-line-1999-"), std::string::npos);
  EXPECT_NE(r.err.find("err-line-1999-"), std::string::npos);
}

TEST_F(RealProcessRunnerTest, EnvironmentIsTheParentsWithTheDeltaApplied) {
  ::setenv("CV_PR_KEEP", "kept", 1);
  ::setenv("CV_PR_DROP", "dropped", 1);
  ::setenv("CV_PR_OVER", "old", 1);
  ProcessRequest req;
  req.program = "/usr/bin/env";
  req.envSet = {{"CV_PR_SECRET", "s3cret"}, {"CV_PR_OVER", "new"}};
  req.envUnset = {"CV_PR_DROP"};
  auto r = runner.run(req);
  ASSERT_TRUE(r.started());
  EXPECT_NE(r.out.find("CV_PR_KEEP=kept\n"), std::string::npos);
  EXPECT_NE(r.out.find("CV_PR_SECRET=s3cret\n"), std::string::npos);
  EXPECT_NE(r.out.find("CV_PR_OVER=new\n"), std::string::npos);
  EXPECT_EQ(r.out.find("CV_PR_OVER=old"), std::string::npos);
  EXPECT_EQ(r.out.find("CV_PR_DROP"), std::string::npos);
  // The delta is the child's only: the parent never sees the secret.
  EXPECT_EQ(std::getenv("CV_PR_SECRET"), nullptr);
}

TEST_F(RealProcessRunnerTest, MissingOrUnsafeProgramsAreStartErrors) {
  ProcessRequest req;
  for (std::string program : {std::string(windows_tools::kReg), std::string("/no/such/tool"), std::string("./tool"),
                              std::string("sub/tool"), std::string("")}) {
    req.program = program;
    auto r = runner.run(req);
    EXPECT_FALSE(r.started()) << program;
    EXPECT_FALSE(r.succeeded());
  }
  // A file that is there but not executable.
  writeText(dir.path() / "drives/C/Windows/System32/reg.exe", "data", 0644);
  req.program = windows_tools::kReg;
  EXPECT_FALSE(runner.run(req).started());
  // Without a root no Windows tool exists, whatever this machine holds.
  RealProcessRunner noRoot{HostFs(std::nullopt)};
  writeText(dir.path() / "drives/C/Windows/System32/sc.exe", kEchoTool, 0755);
  req.program = windows_tools::kSc;
  EXPECT_FALSE(noRoot.run(req).started());
}

TEST_F(RealProcessRunnerTest, BareNamesUseAbsoluteSearchPathEntriesOnly) {
  writeText(dir.path() / "bin/schtasks", kEchoTool, 0755);
  writeText(dir.path() / "drives/C/Tools/tasklist.exe", kEchoTool, 0755);
  writeText(dir.path() / "rel/schtasks", "#!/bin/sh\necho WRONG\n", 0755);
  writeText(dir.path() / "rel/tasklist", "#!/bin/sh\necho WRONG\n", 0755);
  ProcessRequest req;
  req.workingDir = dir.path().string();
  req.program = "schtasks";
  // A relative entry ("rel") would find the wrong tool through the working folder.
  req.envSet = {{"PATH", "rel:" + (dir.path() / "bin").string()}};
  auto r = runner.run(req);
  ASSERT_TRUE(r.started()) << *r.startError;
  EXPECT_EQ(r.out, (dir.path() / "bin/schtasks").string() + "\n");
  // Windows-style search path: ';' separated, Windows entries mapped, ".exe" tried.
  req.program = "tasklist";
  req.envSet = {{"PATH", "rel;C:\\Tools"}};
  r = runner.run(req);
  ASSERT_TRUE(r.started()) << *r.startError;
  EXPECT_EQ(r.out, (dir.path() / "drives/C/Tools/tasklist.exe").string() + "\n");
  req.envSet = {{"PATH", "rel"}};
  EXPECT_FALSE(runner.run(req).started());
}

TEST_F(RealProcessRunnerTest, WorkingFolderIsMapped) {
  fs::create_directories(dir.path() / "drives/D/Work");
  ProcessRequest req;
  req.program = "/bin/pwd";
  req.workingDir = "d:\\work";
  auto r = runner.run(req);
  ASSERT_TRUE(r.started());
  EXPECT_EQ(r.out, (dir.path() / "drives/D/Work").string() + "\n");
}

// A child whose output must outlive its caller writes it into a new file,
// read back as `out`; the caller hears the child's pid while it runs. A
// file already in the output's place (a leftover, a planted link) refuses
// the start.
TEST_F(RealProcessRunnerTest, OutputToAFileIsReadBackAndTheChildsPidIsToldAtStart) {
  ProcessRequest req;
  req.program = "/bin/sh";
  req.args = {"-c", "echo $$; echo to-err >&2; exit 4"};
  req.outputFile = dir.path() / "child.out";
  std::int64_t told = 0;
  req.onStarted = [&](std::int64_t pid) { told = pid; };
  const ProcessResult r = runner.run(req);
  ASSERT_TRUE(r.started()) << *r.startError;
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.out, std::to_string(told) + "\n");
  EXPECT_EQ(r.err, "to-err\n");
  std::ifstream kept(dir.path() / "child.out");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), r.out);

  const ProcessResult again = runner.run(req);
  EXPECT_FALSE(again.started());
  fs::remove(dir.path() / "child.out");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "child.out");
  EXPECT_FALSE(runner.run(req).started());
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST_F(RealProcessRunnerTest, TimeOutKillsTheChild) {
  ProcessRequest req;
  req.program = "/bin/sleep";
  req.args = {"30"};
  req.timeout = std::chrono::milliseconds(100);
  auto start = std::chrono::steady_clock::now();
  auto r = runner.run(req);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(r.started());
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.succeeded());
}

}  // namespace
}  // namespace corvane
