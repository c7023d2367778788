/*
 * Tests SimRoot's locking together with the knobs, the simulated clock and the mapping from host
 * folders back to Windows paths.
 */
#include "core/sim_root.h"

#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "core/core_tools.h"
#include "core/knobs.h"
#include "core/sim_clock.h"

namespace winsim {
namespace {

// Gives each test a fresh temporary folder and removes it with its contents afterwards.
class SimRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/cv-simroot-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a modifiable string.
    dir = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(SimRootTest, ConcurrentUpdatesAreNeverLost) {
  SimRoot root(dir);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Four threads add 25 each, which makes 100; a read and write not covered by one lock could
      // lose an addition. The first update finds no file and counts from 0.
      for (int i = 0; i < 25; ++i) root.update("count.json", [](Json& d) { d["n"] = d.value("n", 0) + 1; });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(root.read("count.json")["n"], 100);
  // Nothing but the file and its lock is left behind.
  int files = 0;
  // The iterator does not descend, so the lock file under locks/ is not counted, but a leftover
  // temporary file beside count.json would be.
  for (auto& e : fs::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

TEST_F(SimRootTest, KnobsApplyToEveryCallOrTheNextTimes) {
  SimRoot root(dir);
  addKnob(root, "always", {{"value", 1}});
  addKnob(root, "twice", {{"vm", "web"}}, 2);
  auto forWeb = [](const Json& k) { return k.value("vm", "") == "web"; };
  auto forDb = [](const Json& k) { return k.value("vm", "") == "db"; };
  // A call whose filter refuses the knob must not use up one of its two times, and neither must
  // the peek below.
  EXPECT_FALSE(takeKnob(root, "twice", forDb));
  EXPECT_TRUE(takeKnob(root, "twice", forWeb));
  EXPECT_TRUE(peekKnob(root, "twice"));
  EXPECT_TRUE(takeKnob(root, "twice", forWeb));
  EXPECT_FALSE(takeKnob(root, "twice", forWeb));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(takeKnob(root, "always")->value("value", 0), 1);
  EXPECT_FALSE(takeKnob(root, "missing"));
}

TEST_F(SimRootTest, ClockIsRealFrozenOrShifted) {
  auto real = simNow(Json::object());
  EXPECT_LT(std::chrono::abs(real - std::chrono::system_clock::now()), std::chrono::seconds(5));
  auto frozen = simNow(Json{{"clock", {{"frozen", "2026-03-01T10:20:30.5Z"}}}});
  EXPECT_EQ(isoTime(frozen), "2026-03-01T10:20:30.5000000Z");
  auto shifted = simNow(Json{{"clock", {{"shift_ms", 3600000}}}});
  // The shift is one hour; asking for 59 minutes leaves room for the time the test itself takes.
  EXPECT_GT(shifted - std::chrono::system_clock::now(), std::chrono::minutes(59));
}

TEST_F(SimRootTest, WindowsPathOfMapsBack) {
  SimRoot root(dir);
  EXPECT_EQ(windowsPathOf(root, dir / "drives/C/Windows/System32"), "C:\\Windows\\System32");
  EXPECT_EQ(windowsPathOf(root, dir / "drives/D"), "D:\\");
  EXPECT_EQ(windowsPathOf(root, dir / "unc/srv/share/x"), "\\\\srv\\share\\x");
  // Folders outside drives/ and unc/ have no Windows path.
  EXPECT_FALSE(windowsPathOf(root, dir / "bin"));
  EXPECT_FALSE(windowsPathOf(root, "/usr/bin"));
}

}  // namespace
}  // namespace winsim
