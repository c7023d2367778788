/*
 * Writes text through a VisibleOutputScope into a string stream and compares what arrives with the
 * expected text. The table test goes through throughRule; the other drives the scope by hand to
 * mix ordinary output with the tool's own controls.
 */
#include "cli/visible_output.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace corvane {
namespace {

// What reaches the target when `pieces` are written one by one through the rule.
std::string throughRule(const std::vector<std::string>& pieces) {
  std::ostringstream target;
  {
    // The inner block must end before the target is read: bytes still held back, such as the cut
    // "\xf0\x9f", are passed on only when the scope goes.
    std::ostream out(target.rdbuf());
    VisibleOutputScope scope(out);
    // Flushing does not release held-back bytes, so "\xe2" still waits for "\x9c" and "\x93".
    for (const std::string& p : pieces) out << p << std::flush;
  }
  return target.str();
}

TEST(VisibleOutputTest, ControlsAreShownAndCharactersCutBetweenWritesStayWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"plain text and line feeds", {"a\tb\n", "ü ✓\n"}, "a\tb\nü ✓\n"},
      {"ESC, BEL and a carriage return", {"x\x1b]52;c;QQ==\x07\r"}, "x\\x1b]52;c;QQ==\\x07\\x0d"},
      {"a C1 control cut between writes", {"a\xc2", "\x9b" "2J"}, "a\\u009b2J"},
      {"a check mark cut in three", {"\xe2", "\x9c", "\x93!"}, "✓!"},
      {"a lead byte followed by no continuation", {"\xe2", "x"}, "\\xe2x"},
      {"a character cut by the end of the output", {"ok\xf0\x9f"}, "ok\\xf0\\x9f"},
      {"CRLF line ends, also cut between CR and LF", {"a\r\nb\r", "\nc\r", "d\r"}, "a\r\nb\r\nc\\x0dd\\x0d"},
  };
  for (const Case& c : cases) EXPECT_EQ(throughRule(c.pieces), c.shown) << c.name;
}

TEST(VisibleOutputTest, TheToolsOwnControlsPassAndTheOldBufferComesBack) {
  std::ostringstream target;
  std::ostream out(target.rdbuf());
  {
    VisibleOutputScope scope(out);
    out << "50%";
    writeTerminalControl(out, "\r");
    // This return is ordinary output, so it arrives as "\x0d", unlike the one before it.
    out << "\r60%";
  }
  EXPECT_EQ(target.str(), "50%\r\\x0d60%");
  EXPECT_EQ(out.rdbuf(), target.rdbuf());
  writeTerminalControl(out, "\r");  // without the rule: written as it is
  EXPECT_EQ(target.str(), "50%\r\\x0d60%\r");
}

}  // namespace
}  // namespace corvane
