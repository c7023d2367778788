// The sqlcmd client over a scripted process runner: the argument list, the
// child's environment, redaction, the executable lookup and the errors.

#include "services/sql/sqlcmd_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "services/host/scripted_process_runner.h"
#include "services/keys/keys_test_fixture.h"
#include "winhost/windows_tools.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// HostFs(root_) sees drives/C under the scratch folder as the host's C: drive, so the lookup finds
// SQLCMD.EXE at a fixed path only where a test has touched one.
class SqlcmdClientTest : public testing_support::ScratchTest {
 protected:
  SqlcmdClientTest() : log_(RunLogger::open("sqlcmd-client")) {
    root_ = scratch_.root() / "host";
    fs::create_directories(root_ / "drives" / "C");
  }
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  // Closes the log before reading its file, so a test calls this only after its last client.run.
  std::string logText() {
    log_.close();
    std::ifstream in(log_.path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
  ScriptedProcessRunner fake_;
  RunLogger log_;
};

TEST_F(SqlcmdClientTest, BuildsTheArgumentListForEachLogin) {
  EXPECT_EQ(sqlcmdArguments("SRV01", SqlAuth::windows(), "SELECT 1"),
            (std::vector<std::string>{"-S", "SRV01", "-E", "-x", "-f", "65001", "-b", "-h", "-1", "-W", "-s", "|",
                                      "-Q", "SELECT 1"}));
  EXPECT_EQ(sqlcmdArguments("SRV01\\SQLEXPRESS", SqlAuth::sqlLogin("op", "pw"), "SELECT 1"),
            (std::vector<std::string>{"-S", "SRV01\\SQLEXPRESS", "-U", "op", "-x", "-f", "65001", "-b", "-h", "-1",
                                      "-W", "-s", "|", "-Q", "SELECT 1"}));
  // Here the final "-P" is the statement given to "-Q"; as the last element it has no value after
  // it to hide, so it stays as it is.
  EXPECT_EQ(redactSqlcmdArgs({"-S", "x", "-P", "secret", "--password", "s2", "-Q", "-P"}),
            (std::vector<std::string>{"-S", "x", "-P", "***", "--password", "***", "-Q", "-P"}));
}

TEST_F(SqlcmdClientTest, PasswordTravelsInTheChildEnvironmentOnlyAndInheritedVariablesAreDropped) {
  touch(root_ / "drives/C/Program Files/Microsoft SQL Server/Client SDK/ODBC/170/Tools/Binn/SQLCMD.EXE");
  ::setenv("SQLCMDINI", "/tmp/evil.sql", 1);
  ::setenv("SQLCMDSERVER", "elsewhere", 1);
  fake_.answer(toolCall("SQLCMD.EXE"), ProcessResult::exited(0, "  42\r\n"));
  SqlcmdClient client(fake_, HostFs(root_));
  // Both variables must be set while run builds the child's environment. They are unset straight
  // after, before the ASSERT below can end the test and leave them for later tests in this
  // process.
  EXPECT_EQ(client.run(SqlAuth::sqlLogin("op", "hunter2'$(x)"), "SRV01", log_, "SELECT 1"), "42");
  ::unsetenv("SQLCMDINI");
  ::unsetenv("SQLCMDSERVER");
  const auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, windows_tools::kSqlcmdPaths[0]);
  // The quote and "$(x)" must arrive unchanged, with no quoting or expansion.
  EXPECT_EQ(calls[0].envSet.at("SQLCMDPASSWORD"), "hunter2'$(x)");
  for (const std::string& a : calls[0].args) EXPECT_EQ(a.find("hunter2"), std::string::npos);
  EXPECT_NE(std::find(calls[0].envUnset.begin(), calls[0].envUnset.end(), "SQLCMDINI"), calls[0].envUnset.end());
  EXPECT_NE(std::find(calls[0].envUnset.begin(), calls[0].envUnset.end(), "SQLCMDSERVER"), calls[0].envUnset.end());
  const std::string log = logText();
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_NE(log.find("exec=" + std::string(windows_tools::kSqlcmdPaths[0])), std::string::npos);
}

TEST_F(SqlcmdClientTest, FallsBackToAnAbsoluteSearchPathEntryOnceAndLogsIt) {
  const fs::path bin = scratch_.root() / "bin";
  // This lies outside root_, and no SQLCMD.EXE is touched there, so the four fixed paths all miss
  // and the search path decides.
  touch(bin / "sqlcmd");
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ("relative/dir:" + bin.string()).c_str(), 1);
  fake_.answer(toolCall("sqlcmd"), ProcessResult::exited(0, "1"));
  SqlcmdClient client(fake_, HostFs(root_));
  client.run(SqlAuth::windows(), "SRV01", log_, "SELECT 1");
  client.run(SqlAuth::windows(), "SRV01", log_, "SELECT 1");
  ::setenv("PATH", oldPath.c_str(), 1);
  for (const ProcessRequest& call : fake_.calls()) EXPECT_EQ(call.program, (bin / "sqlcmd").string());
  const std::string log = logText();
  const std::string line = "sqlcmd not found at known paths, falling back to PATH lookup";
  ASSERT_NE(log.find(line), std::string::npos);
  // Searches on from one character past the first match. The ASSERT above is needed: with no
  // match, npos + 1 would wrap to 0 and search the whole log again.
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "looked up once per client";
}

TEST_F(SqlcmdClientTest, ErrorsCarryTheExitCodeAndTheToolsText) {
  touch(root_ / "drives/C/Program Files/Microsoft SQL Server/110/Tools/Binn/SQLCMD.EXE");
  // The letters A to D occur in no other argument of these calls ("SRV01", the switches), so each
  // statement draws its own answer.
  fake_.answer(argsContain("A"), ProcessResult::exited(1, "", ""), 1);
  fake_.answer(argsContain("B"), ProcessResult::exited(1, "Msg 4208, Level 16\r\n", ""), 1);
  fake_.answer(argsContain("C"), ProcessResult::exited(2, "out", "err text"), 1);
  fake_.answer(argsContain("D"), ProcessResult::notStarted("No such file"), 1);
  SqlcmdClient client(fake_, HostFs(root_));
  // Turns the exception into its text; "no error" makes a call that wrongly succeeds fail the
  // comparison.
  auto message = [&](const char* q) {
    try {
      client.run(SqlAuth::windows(), "SRV01", log_, q);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message("A"), "sqlcmd exit=1: ");
  EXPECT_EQ(message("B"), "sqlcmd exit=1: Msg 4208, Level 16");
  EXPECT_EQ(message("C"), "sqlcmd exit=2: err text");
  EXPECT_EQ(message("D"), "No such file");
  EXPECT_EQ(fake_.calls()[0].program, windows_tools::kSqlcmdPaths[1]);
  EXPECT_NE(logText().find("sqlcmd threw: No such file"), std::string::npos);
}

TEST(SqlcmdRows, SkipsBlankAndRowCountLines) {
  // Trimming comes before the parenthesis test, or the leading space would keep " (3 rows
  // affected)". The rule looks only at the first and last character, so a value such as
  // "(archive)" is dropped too, while "B|C" stays one row with its separator.
  EXPECT_EQ(sqlcmdRows("A\r\n\r\n (3 rows affected)\r\n  B|C  \r\n(archive)\r\n"),
            (std::vector<std::string>{"A", "B|C"}));
}

}  // namespace
}  // namespace corvane
