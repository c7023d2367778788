/*
 * Covers the token from its fresh state through cancelling, registering and waiting, first on one
 * thread and then across several. The threaded tests order their steps with promises and joins, so
 * their results do not hang on which thread runs first. Callbacks capture locals by reference, and
 * the registrations are declared after those locals, so they are destroyed before them.
 */
#include "runtime/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "common/errors.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, FreshTokenIsPendingAndChecksPass) {
  CancellationToken token;
  EXPECT_FALSE(token.isCancelled());
  EXPECT_NO_THROW(token.throwIfCancelled());
  // Nobody cancels, so the wait runs to its time-out and gives false.
  EXPECT_FALSE(token.waitFor(1ms));
  bool ran = false;
  auto registration = token.whenCancelled([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(CancellationToken, CancelTwiceStaysCancelledAndRaisesTheSharedError) {
  CancellationToken token;
  token.cancel();
  EXPECT_NO_THROW(token.cancel());
  EXPECT_TRUE(token.isCancelled());
  // A zero time-out still gives true, because the flag is tested before any waiting.
  EXPECT_TRUE(token.waitFor(0ms));
  try {
    token.throwIfCancelled();
    FAIL() << "expected BackupCancelledException";
  } catch (const BackupCancelledException& e) {
    EXPECT_STREQ(e.what(), "BackupCancelledException: Backup cancelled by user");
    EXPECT_EQ(e.message(), "Backup cancelled by user");
  }
}

TEST(CancellationToken, CopiesShareOneRequest) {
  CancellationToken starterSide;
  const CancellationToken runnerSide = starterSide;
  // The optional holds a copy of a copy, and the cancel below must still reach it.
  std::optional<CancellationToken> optional = runnerSide;
  EXPECT_TRUE(starterSide == runnerSide);
  EXPECT_FALSE(isCancelled(optional));
  starterSide.cancel();
  EXPECT_TRUE(runnerSide.isCancelled());
  EXPECT_THROW(throwIfCancelled(optional), BackupCancelledException);
  // An absent token can never be cancelled.
  EXPECT_FALSE(isCancelled(std::nullopt));
  EXPECT_NO_THROW(throwIfCancelled(std::nullopt));
}

TEST(CancellationToken, CallbacksRunOnceAfterTheStateChanged) {
  CancellationToken token;
  int runs = 0;
  bool sawCancelled = false;
  auto registration = token.whenCancelled([&] {
    ++runs;
    // Reads the flag from inside the callback, which shows that it was set before the callback
    // ran.
    sawCancelled = token.isCancelled();
  });
  token.cancel();
  token.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(sawCancelled);
}

TEST(CancellationToken, WhenCancelledAfterCancelRunsAtOnce) {
  CancellationToken token;
  token.cancel();
  bool ran = false;
  auto registration = token.whenCancelled([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(CancellationToken, CallbacksMayUseTheTokenWithoutDeadlock) {
  CancellationToken token;
  bool innerRan = false;
  CancellationRegistration inner;
  auto outer = token.whenCancelled([&] {
    // No lock of the token is held here, so registering again works and runs at once.
    inner = token.whenCancelled([&] { innerRan = true; });
    // Returns at once since the flag is set; the outer cancel() goes on with the callbacks.
    token.cancel();
  });
  token.cancel();
  EXPECT_TRUE(innerRan);
}

// Covers both ways to unregister: an explicit reset() and the end of the registration's scope.
TEST(CancellationToken, ResetRegistrationNeverRuns) {
  CancellationToken token;
  bool ran = false;
  auto registration = token.whenCancelled([&] { ran = true; });
  registration.reset();
  { auto scoped = token.whenCancelled([&] { ran = true; }); }
  token.cancel();
  EXPECT_FALSE(ran);
}

TEST(CancellationToken, ARaisingCallbackDoesNotStopTheOthers) {
  CancellationToken token;
  bool secondRan = false;
  // Registered first and so run first: the second callback runs only if cancel() survives this
  // exception.
  auto first = token.whenCancelled([] { throw std::runtime_error("boom"); });
  auto second = token.whenCancelled([&] { secondRan = true; });
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(token.cancel());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(secondRan);
  EXPECT_NE(err.find("CancellationToken: cancel callback failed: boom"), std::string::npos) << err;
}

TEST(CancellationToken, CancelFromAnotherThreadWakesWaiters) {
  CancellationToken token;
  std::promise<std::thread::id> callbackThread;
  auto registration = token.whenCancelled([&] { callbackThread.set_value(std::this_thread::get_id()); });
  std::thread waiter([token] { token.waitUntilCancelled(); });
  std::thread canceller([token] { token.cancel(); });
  // Has to be read before join(), after which the thread object no longer has an id.
  const std::thread::id cancellerId = canceller.get_id();
  // Ends whichever thread gets in first, as a wait that starts after the cancel returns
  // immediately.
  waiter.join();
  canceller.join();
  EXPECT_EQ(callbackThread.get_future().get(), cancellerId);
}

TEST(CancellationToken, ConcurrentCancelsRunEachCallbackOnce) {
  CancellationToken token;
  std::atomic<int> runs{0};
  std::vector<CancellationRegistration> registrations;
  for (int i = 0; i < 8; ++i) registrations.push_back(token.whenCancelled([&] { runs++; }));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([token] { token.cancel(); });
  for (auto& t : threads) t.join();
  // Eight callbacks and eight cancel() calls give 8 runs, not 64: one call drains the map and the
  // others return early.
  EXPECT_EQ(runs.load(), 8);
}

TEST(CancellationToken, ResetWaitsForACallbackRunningElsewhere) {
  CancellationToken token;
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  auto registration = token.whenCancelled([&] {
    entered.set_value();
    releaseFuture.wait();
  });
  std::thread canceller([token] { token.cancel(); });
  // Once this returns, the callback is out of the map and running, so reset() below finds nothing
  // to erase and has to wait.
  entered.get_future().wait();

  std::atomic<bool> resetReturned{false};
  std::thread resetter([&] {
    registration.reset();
    resetReturned = true;
  });
  // Gives the resetter time to reach its wait. If it is slower than that, the check below still
  // passes, so a busy machine causes no false failure.
  std::this_thread::sleep_for(20ms);
  // Whatever the timing, reset must not have returned while the callback runs.
  EXPECT_FALSE(resetReturned.load());
  // Has to come before the joins: the canceller is blocked in the callback and the resetter waits
  // for that callback, so joining either first would hang.
  release.set_value();
  resetter.join();
  canceller.join();
  EXPECT_TRUE(resetReturned.load());
}

}  // namespace
}  // namespace corvane
