// The toast's PowerShell run: its arguments, and every failure swallowed.
#include "services/host_actions/toast_sink.h"

#include <gtest/gtest.h>

#include "services/host/scripted_process_runner.h"
#include "services/host/toast_script.h"
#include "winhost/windows_tools.h"

namespace corvane {
namespace {

TEST(ToastSinkTest, RunsTheToastScriptAndSwallowsEveryFailure) {
  ScriptedProcessRunner processes;
  // Two failures that come back as results, not exceptions: PowerShell exits with 1, then does not
  // start.
  processes.answer(programIs(windows_tools::kPowerShell), ProcessResult::exited(1, "", "boom"), 1);
  processes.answer(programIs(windows_tools::kPowerShell), ProcessResult::notStarted("not found"), 1);
  ToastNotificationSink sink(processes);
  EXPECT_NO_THROW(sink.show("It's done", "Backup set: Bob\u2019s files"));
  EXPECT_NO_THROW(sink.show("Second", "body"));
  // The explicit length 10 keeps the NUL and what follows; without it the string would end at
  // "nul".
  EXPECT_NO_THROW(sink.show("Bad", std::string("nul\0inside", 10)));  // refused by psQuote, swallowed
  const auto calls = processes.calls();
  // Three shows but two calls: the third throws while its script is built, before run() is
  // reached.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-NoProfile", "-Command",
                                                     toastScript("It's done", "Backup set: Bob\u2019s files")}));
  // Inside a single-quoted PowerShell string a doubled apostrophe stands for one.
  EXPECT_NE(calls[0].args[2].find("CreateTextNode('It''s done')"), std::string::npos);
}

}  // namespace
}  // namespace corvane
