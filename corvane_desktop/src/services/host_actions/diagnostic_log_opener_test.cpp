// Which paths reach the launcher, and the lines of the ones that do not.
#include "services/host_actions/diagnostic_log_opener.h"

#include <gtest/gtest.h>

#include "services/host/scripted_process_runner.h"
#include "winhost/host_test_fixture.h"

namespace corvane {
namespace {

TEST(DiagnosticLogOpenerTest, OnlyAnExistingFileReachesTheLauncher) {
  host_test::ScratchDir dir;
  const std::string log = (dir.path() / "set-1.log").string();
  host_test::writeText(log, "line\n");
  std::vector<std::string> launched, lines;
  auto launch = [&](const std::string& p) {
    launched.push_back(p);
    return true;
  };
  auto debug = [&](const std::string& l) { lines.push_back(l); };

  EXPECT_FALSE(DiagnosticLogOpener::openInSystemEditor("", launch, debug));
  const std::string gone = (dir.path() / "deleted.log").string();
  EXPECT_FALSE(DiagnosticLogOpener::openInSystemEditor(gone, launch, debug));
  // Neither path was launched, and the one line below belongs to the deleted file: the empty path
  // returns before the debug sink is called.
  EXPECT_TRUE(launched.empty());
  EXPECT_EQ(lines, std::vector<std::string>{"DiagnosticLogOpener: file does not exist: " + gone});

  EXPECT_TRUE(DiagnosticLogOpener::openInSystemEditor(log, launch, debug));
  EXPECT_EQ(launched, std::vector<std::string>{log});

  // The line of the missing file is still in the list, and the comparison below expects the launch
  // failure alone.
  lines.clear();
  // The lambda needs its explicit bool: a body that only throws would deduce void, which does not
  // convert to a Launcher.
  EXPECT_FALSE(DiagnosticLogOpener::openInSystemEditor(
      log, [](const std::string&) -> bool { throw std::runtime_error("no editor"); }, debug));
  EXPECT_EQ(lines, std::vector<std::string>{"DiagnosticLogOpener: launch failed for " + log + ": no editor"});
}

TEST(DiagnosticLogOpenerTest, NotepadGetsThePathAsItsOnlyArgumentAndItsExitCodeCounts) {
  ScriptedProcessRunner processes;
  // The answers are used in this order, one for each of the three calls below: exit 0 is true,
  // exit 1 is false, a failed start throws.
  processes.answer(programIs(kNotepad), ProcessResult::exited(0, ""), 1);
  processes.answer(programIs(kNotepad), ProcessResult::exited(1, ""), 1);
  processes.answer(programIs(kNotepad), ProcessResult::notStarted("not found"), 1);
  auto notepad = DiagnosticLogOpener::notepad(processes);
  EXPECT_TRUE(notepad("C:\\logs\\a b.log"));
  EXPECT_FALSE(notepad("C:\\logs\\a b.log"));
  // Called directly, the launcher lets the exception out; turning it into false is the work of
  // openInSystemEditor.
  EXPECT_THROW(notepad("C:\\logs\\a b.log"), std::runtime_error);
  ASSERT_EQ(processes.calls().size(), 3u);
  EXPECT_EQ(processes.calls()[0].args, std::vector<std::string>{"C:\\logs\\a b.log"});
}

}  // namespace
}  // namespace corvane
