/*
 * Drives one scripted runner through four calls to check rule order, use counts, computed answers
 * and the record of unanswered calls.
 */
#include "services/host/scripted_process_runner.h"

#include <gtest/gtest.h>

#include "winhost/windows_tools.h"

namespace corvane {
namespace {

TEST(ScriptedProcessRunner, AnswersInRuleOrderCountsUsesAndKeepsUnansweredCalls) {
  ScriptedProcessRunner fake;
  fake.answer(toolCall("\\SC.EXE", "vmms"), ProcessResult::exited(1060, "", "gone"), 1);
  fake.answer(toolCall("\\sc.exe"), ProcessResult::exited(0, "ok"));
  fake.answerWith(argsContain("echo"), [](const ProcessRequest& r) {
    return ProcessResult::exited(0, r.args.back());
  });
  ProcessRequest sc{.program = windows_tools::kSc, .args = {"query", "vmms"}};
  // Both sc rules match this request. The first has a single use and gives 1060; the repeat finds
  // it used up and reaches the second.
  EXPECT_EQ(fake.run(sc).exitCode, 1060);
  EXPECT_EQ(fake.run(sc).out, "ok");
  EXPECT_EQ(fake.run(ProcessRequest{.program = "x", .args = {"echo", "back"}}).out, "back");
  auto missing = fake.run(ProcessRequest{.program = windows_tools::kReg, .args = {"query"}});
  EXPECT_FALSE(missing.started());
  // The unanswered call counts among the four as well.
  EXPECT_EQ(fake.calls().size(), 4u);
  ASSERT_EQ(fake.unanswered().size(), 1u);
  EXPECT_EQ(fake.unanswered()[0].program, windows_tools::kReg);
}

}  // namespace
}  // namespace corvane
