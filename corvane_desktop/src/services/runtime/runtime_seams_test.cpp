#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/runtime/manual_loop.h"
#include "services/runtime/thread_executor.h"
#include "services/runtime/thread_loop.h"

namespace corvane::runtime {
namespace {

using std::chrono::milliseconds;

TEST(ManualLoop, TimersFireInDueOrderAtTheirVirtualTimeAndCancelledOnesNever) {
  ManualClock clock;
  ManualLoop loop(clock);
  std::vector<std::string> log;
  auto at = [&](const std::string& what) { log.push_back(what + "@" + std::to_string(clock.monotonicMs())); };
  TimerHandle every = loop.runEvery(milliseconds(60000), [&] { at("tick"); });
  loop.runAfter(milliseconds(90000), [&] {
    at("once");
    loop.post([&] { at("posted"); });
  });
  TimerHandle never = loop.runAfter(milliseconds(1000), [&] { at("never"); });
  never.cancel();
  loop.post([&] { at("first"); });

  loop.advance(milliseconds(150000));
  EXPECT_EQ(log, (std::vector<std::string>{"first@0", "tick@60000", "once@90000", "posted@90000", "tick@120000"}));
  EXPECT_EQ(clock.monotonicMs(), 150000);

  every.cancel();
  log.clear();
  loop.advance(milliseconds(600000));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(ManualLoop, TheExecutorRunsWorkAsLoopTasksInTheOrderGiven) {
  ManualClock clock;
  ManualLoop loop(clock);
  ManualExecutor executor(loop);
  std::vector<int> order;
  executor.runOnDatabase([&] { order.push_back(1); });
  executor.runBlocking([&] {
    order.push_back(2);
    executor.runOnDatabase([&] { order.push_back(4); });
  });
  executor.runOnDatabase([&] { order.push_back(3); });
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(loop.runUntilIdle(), 4);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ThreadLoop, RunsPostsFromOtherThreadsAndTimersUntilDone) {
  ThreadLoop loop;
  std::atomic<int> ticks{0};
  std::vector<int> posts;
  bool once = false;
  TimerHandle every = loop.runEvery(milliseconds(5), [&] { ++ticks; });
  loop.runAfter(milliseconds(20), [&] { once = true; });
  TimerHandle cancelled = loop.runAfter(milliseconds(1), [&] { ADD_FAILURE() << "a cancelled timer fired"; });
  cancelled.cancel();
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i) loop.post([&posts, i] { posts.push_back(i); });
  });
  loop.runUntil([&] { return once && posts.size() == 50 && ticks >= 2; });
  poster.join();
  every.cancel();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(posts[i], i);
  EXPECT_TRUE(once);
}

TEST(ThreadExecutor, TheDatabaseLaneKeepsOrderWhileBlockingWorkRunsSideBySide) {
  std::mutex mu;
  std::vector<int> lane;
  std::atomic<int> running{0}, peak{0}, done{0};
  {
    ThreadExecutor executor(4);
    for (int i = 0; i < 4; ++i) {
      executor.runBlocking([&] {
        const int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // Held until another blocking task runs beside it (a deadline, not
        // a guess at how long that takes): an executor that ran them one at
        // a time never gets there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (peak.load() < 2 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(milliseconds(1));
        }
        --running;
        ++done;
      });
    }
    for (int i = 0; i < 200; ++i) {
      executor.runOnDatabase([&, i] {
        std::lock_guard<std::mutex> lock(mu);
        lane.push_back(i);
      });
    }
  }  // the destructor lets everything finish
  EXPECT_EQ(done, 4);
  EXPECT_GE(peak, 2);
  ASSERT_EQ(lane.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(lane[i], i);
}

// A worker that has gone idle is woken for the first of two tasks given
// back to back; until it has taken that task it still counts as idle, so the
// second must get a worker of its own rather than queue behind the first (a
// backup run holds its worker for hours). Each round's first task holds until
// the second runs, with a deadline: an executor that left the second in the
// queue never gets there.
TEST(ThreadExecutor, TasksGivenWhileAWorkerIdlesEachGetAWorkerBelowTheCap) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> secondRan{false};
    std::atomic<bool> firstSawIt{false};
    {
      ThreadExecutor executor(4);
      std::atomic<bool> warmed{false};
      executor.runBlocking([&] { warmed = true; });
      const auto warmDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!warmed && std::chrono::steady_clock::now() < warmDeadline) std::this_thread::yield();
      ASSERT_TRUE(warmed);
      executor.runBlocking([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!secondRan && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
        firstSawIt = secondRan.load();
      });
      executor.runBlocking([&] { secondRan = true; });
    }  // the destructor lets both finish
    ASSERT_TRUE(firstSawIt) << "the second task waited in the queue behind the first";
  }
}

}  // namespace
}  // namespace corvane::runtime
