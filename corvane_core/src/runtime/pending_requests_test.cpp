/*
 * Tests id numbering, the matching of answers to requests, and the ways a request can fail, mostly
 * on one thread by settling before the future is read.
 */
#include "runtime/pending_requests.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/errors.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(PendingRequests, IdsStartAtOneAndAnswersCompleteTheirRequest) {
  PendingRequests pending;
  auto first = pending.add();
  auto second = pending.add();
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(second.id, 2);

  // The second request is answered first, to show that order does not matter. Its null error
  // counts as success, and request 1 stays pending.
  EXPECT_TRUE(pending.settle({{"requestId", 2}, {"chunkCount", 5}, {"error", nullptr}}));
  EXPECT_EQ(second.reply.get()["chunkCount"], 5);
  EXPECT_EQ(first.reply.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(pending.size(), 1u);
}

TEST(PendingRequests, AnswersThatMatchNothingAreIgnored) {
  PendingRequests pending;
  auto request = pending.add();
  // 1.0 and true would match the pending id 1 if they were converted, so they show that only real
  // integers count. 99 is a proper id but finds nothing pending.
  const Message ignored[] = {
      Message(),
      Message::array({1}),
      Message{{"requestId", "1"}},
      Message{{"requestId", 1.0}},
      Message{{"requestId", true}},
      Message{{"requestId", 99}},
      Message{{"noId", 1}},
  };
  for (const auto& answer : ignored) EXPECT_FALSE(pending.settle(answer)) << answer.dump();
  EXPECT_EQ(pending.size(), 1u);

  EXPECT_TRUE(pending.settle({{"requestId", 1}}));
  EXPECT_FALSE(pending.settle({{"requestId", 1}})) << "a second answer to the same id";
  EXPECT_NO_THROW(request.reply.get());
}

TEST(PendingRequests, AnErrorAnswerFailsWithItsText) {
  PendingRequests pending;
  auto request = pending.add();
  EXPECT_TRUE(pending.settle({{"requestId", 1}, {"error", "PackWriter has already been finalised"}}));
  try {
    request.reply.get();
    // Reached only if get() returned instead of raising.
    FAIL();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "PackWriter has already been finalised");
  }
}

TEST(PendingRequests, FailAllFailsEveryWaiter) {
  PendingRequests pending;
  auto a = pending.add();
  auto b = pending.add();
  // The waiter may call get() before or after failAll() runs; the future keeps the exception, so
  // both orders pass without a sleep.
  std::thread waiter([&] { EXPECT_THROW(a.reply.get(), StateError); });
  pending.failAll(std::make_exception_ptr(StateError("PackWriterIsolate shut down mid-request")));
  waiter.join();
  EXPECT_THROW(b.reply.get(), StateError);
  EXPECT_EQ(pending.size(), 0u);
  // A late answer to a forgotten id is refused, and the next id goes on from 2 because failAll()
  // leaves the counter alone.
  EXPECT_FALSE(pending.complete(1, Message()));
  EXPECT_EQ(pending.add().id, 3) << "ids are never reused";
}

}  // namespace
}  // namespace corvane
