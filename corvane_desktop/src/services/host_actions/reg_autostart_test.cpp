// The reg.exe argument lists of the Run value and what each answer of
// reg.exe means, over a scripted reg.exe.
#include "services/host_actions/reg_autostart.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "services/host/scripted_process_runner.h"

namespace corvane {
namespace {

// A folder name with every single-quote character PowerShell knows, "$", a
// backtick and spaces: reg.exe gets it as one argument, byte for byte.
const std::string kOddExe = "C:\\Users\\O'Brien \u2018a\u2019 \u201Ab\u201B $env `n\\corvane_desktop.exe";

TEST(RegAutostartTest, GoldenArgumentLists) {
  // The key and value name are spelled out here instead of taken from kRunKey and kAutostartValue,
  // so a change to either constant fails the test.
  EXPECT_EQ(regAddArguments(kOddExe),
            (std::vector<std::string>{"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "Corvane",
                                      "/t", "REG_SZ", "/d",
                                      "\"C:\\Users\\O'Brien \u2018a\u2019 \u201Ab\u201B $env `n\\corvane_desktop.exe\" "
                                      "--tray-only",
                                      "/f"}));
  EXPECT_EQ(regDeleteArguments(), (std::vector<std::string>{
                                      "delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                                      "Corvane", "/f"}));
  EXPECT_EQ(regExePath(std::nullopt), "C:\\Windows\\System32\\reg.exe");
  EXPECT_EQ(regExePath(std::string("")), "C:\\Windows\\System32\\reg.exe");
  // The trailing backslash is dropped before the rest is added, so the result has no doubled one.
  EXPECT_EQ(regExePath(std::string("D:\\WINNT\\")), "D:\\WINNT\\System32\\reg.exe");
}

TEST(RegAutostartTest, AnswersOfRegExe) {
  struct Case {
    const char* name;
    bool enable;
    ToolRun answer;
    const char* error;  // nullptr: completes
  };
  // The exit code alone does not decide a delete: exit 1 completes in the two rows whose text says
  // the value was not found, while "Access is denied." raises. For an add, a nonzero code is an
  // error whatever the text.
  const std::vector<Case> cases = {
      {"add succeeds", true, {0, "The operation completed successfully.", ""}, nullptr},
      {"add refused", true, {1, "", "ERROR: Access is denied."}, "reg add failed (exit 1): ERROR: Access is denied."},
      {"delete succeeds", false, {0, "", ""}, nullptr},
      {"delete of a missing value", false,
       {1, "", "ERROR: The system was unable to find the specified registry key or value."}, nullptr},
      {"delete, other wording", false, {1, "", "ERROR: Could Not Find the value"}, nullptr},
      {"delete refused", false, {5, "", "ERROR: Access is denied."}, "reg delete failed (exit 5): ERROR: Access is denied."},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> calls;
    // The lambda refers to calls and c, which both live as long as the service does within this
    // round of the loop.
    RegAutostartService service(
        [&](const std::vector<std::string>& args) {
          calls.push_back(args);
          return c.answer;
        },
        "C:\\Program Files\\Corvane\\corvane_desktop.exe");
    // Both endings are checked: completing is right only for a row with a null error, raising only
    // for one with a text. Another exception type is not caught and fails the test.
    try {
      service.setEnabled(c.enable);
      EXPECT_EQ(c.error, nullptr) << c.name;
    } catch (const StateError& e) {
      // Must stop the test on null, because the comparison below reads the pointer as a string.
      ASSERT_NE(c.error, nullptr) << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
    // One operation is one run of reg.exe: no query beforehand and no second try.
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0][0], c.enable ? "add" : "delete") << c.name;
  }
}

TEST(RegAutostartTest, RegExeThatCannotStartReadsAsExitMinusOne) {
  ScriptedProcessRunner processes;
  // The answer is tied to a path under D:\Win, so it matches only when the runner builds its
  // program path from the variable set next.
  processes.answer(programIs("D:\\Win\\System32\\reg.exe"), ProcessResult::notStarted("No such file or directory"));
  ::setenv("SystemRoot", "D:\\Win", 1);
  std::vector<std::string> lines;
  RegAutostartService service(RegAutostartService::defaultRunner(processes, [&](const std::string& l) { lines.push_back(l); }),
                              "C:\\corvane.exe");
  try {
    service.enable();
    // Without this, an enable that returned normally would skip the catch block and its check
    // unnoticed.
    FAIL() << "enable completed";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "reg add failed (exit -1): No such file or directory");
  }
  ::unsetenv("SystemRoot");
  // The same start error surfaces twice: the runner writes it as a debug line, and enable carries
  // it in the StateError through the run's error text.
  EXPECT_EQ(lines, std::vector<std::string>{"AutostartService: reg.exe failed: No such file or directory"});
  ASSERT_EQ(processes.calls().size(), 1u);
  // The call is recorded although the start failed, so the arguments can still be compared.
  EXPECT_EQ(processes.calls()[0].args, regAddArguments("C:\\corvane.exe"));
}

}  // namespace
}  // namespace corvane
