/*
 * Tests the channel's order, closing and timeouts, with real threads where blocking matters and on
 * one thread otherwise.
 */
#include "runtime/message_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(MessageChannel, EachSendersMessagesArriveInOrder) {
  auto channel = std::make_shared<MessageChannel<std::pair<int, int>>>();
  constexpr int kSenders = 4;
  constexpr int kPerSender = 2000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([channel, s] {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(channel->send({s, i}));
    });
  }
  // next[s] is the number expected from sender s. Messages of different senders may interleave
  // freely, but those of one sender must count up from 0 without gaps.
  std::vector<int> next(kSenders, 0);
  for (int n = 0; n < kSenders * kPerSender; ++n) {
    auto message = channel->receive();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->second, next[message->first]++) << "sender " << message->first;
  }
  for (auto& t : senders) t.join();
  // All 8000 messages were received above, so nothing may be left over; receive() would block
  // here, as the channel is still open.
  EXPECT_FALSE(channel->tryReceive());
}

TEST(MessageChannel, CloseWakesBlockedReceivers) {
  auto channel = std::make_shared<MessageChannel<int>>();
  std::vector<std::thread> receivers;
  std::atomic<int> gotNothing{0};
  for (int i = 0; i < 3; ++i) {
    receivers.emplace_back([channel, &gotNothing] {
      if (!channel->receive()) gotNothing++;
    });
  }
  std::this_thread::sleep_for(10ms);  // usually lets them block; the result holds either way
  channel->close();
  // Nothing is ever sent, so a receiver that close() failed to wake would hang this join.
  for (auto& t : receivers) t.join();
  EXPECT_EQ(gotNothing.load(), 3);
}

TEST(MessageChannel, CloseDropsUndeliveredMessagesAndRefusesNewOnes) {
  // A move-only type: the test compiles only while the channel moves its messages and never copies
  // them.
  MessageChannel<std::unique_ptr<int>> channel;
  ASSERT_TRUE(channel.send(std::make_unique<int>(1)));
  ASSERT_TRUE(channel.send(std::make_unique<int>(2)));
  auto first = channel.receive();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 1);
  channel.close();
  channel.close();
  EXPECT_TRUE(channel.isClosed());
  EXPECT_FALSE(channel.receive());
  EXPECT_FALSE(channel.tryReceive());
  // Returns without waiting the second, because a closed channel already satisfies the wait's
  // condition.
  EXPECT_FALSE(channel.receiveFor(1s));
  EXPECT_FALSE(channel.send(std::make_unique<int>(3)));
}

TEST(MessageChannel, ReceiveForTimesOutOnAnOpenChannel) {
  MessageChannel<int> channel;
  EXPECT_FALSE(channel.receiveFor(5ms));
  EXPECT_FALSE(channel.isClosed());
  channel.send(7);
  // A zero timeout still delivers a queued message: the condition is checked before any waiting.
  EXPECT_EQ(channel.receiveFor(0ms), 7);
}

}  // namespace
}  // namespace corvane
