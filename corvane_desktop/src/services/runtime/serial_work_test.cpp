// SerialWork keeps the order asked and one piece at a time, on workers, and
// a piece that raises does not stop the next.
#include "services/runtime/serial_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "services/runtime/thread_executor.h"

namespace corvane::runtime {
namespace {

TEST(SerialWork, PiecesRunOffTheCallerInOrderOneAtATimeAndSurviveARaise) {
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::atomic<bool> onCaller{false};
  const std::thread::id caller = std::this_thread::get_id();
  {
    ThreadExecutor executor(8);
    auto queue = SerialWork::create(executor);
    for (int i = 0; i < 200; ++i) {
      queue->post([&, i] {
        const int now = ++inside;
        int seen = mostInside.load();
        while (now > seen && !mostInside.compare_exchange_weak(seen, now)) {
        }
        if (std::this_thread::get_id() == caller) onCaller = true;
        {
          std::lock_guard<std::mutex> lock(mu);
          order.push_back(i);
        }
        --inside;
        if (i == 50) throw std::runtime_error("a sink failed");
      });
    }
  }  // the executor finishes the queued work before it goes
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(mostInside.load(), 1);
  EXPECT_FALSE(onCaller.load());
}

}  // namespace
}  // namespace corvane::runtime
