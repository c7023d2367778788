#include "cli/progress_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace corvane {
namespace {

// The first update is written; one right after it is neither written nor
// made; after clear() the next update is written again, as its own line.
TEST(ProgressLineTest, AnUpdateInsideTheIntervalIsNotMadeOrWritten) {
  std::ostringstream out;
  ProgressLine line(out);
  int made = 0;
  const auto text = [&made](std::string t) {
    return [&made, t] {
      ++made;
      return t;
    };
  };
  line.update(text("one"));
  EXPECT_EQ(out.str(), "\rone");
  EXPECT_EQ(made, 1);
  line.update(text("two"));
  line.update(std::string("three"));
  EXPECT_EQ(out.str(), "\rone");
  EXPECT_EQ(made, 1);
  line.clear();
  line.update(text("four"));
  EXPECT_EQ(made, 2);
  EXPECT_EQ(out.str(), "\rone\r" + std::string(100, ' ') + "\r\rfour");
}

}  // namespace
}  // namespace corvane
