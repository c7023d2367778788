/*
 * Exercises Worker from the starter's side: each test spawns a body on an outbox and, where it
 * needs them, separate channels for errors and exits. What the body did is then read from those
 * channels, from flags or from captured standard error. A receive() waits for the other side and
 * so also orders the two threads, which is why the tests need no sleeps.
 */
#include "runtime/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Answers {"cmd": "echo", "n", "bytes"} with {"cmd": "echoed", "n", "bytes"}
// until {"cmd": "shutdown"} or the end of its command channel.
void echoBody(WorkerContext& ctx) {
  ctx.send({{"type", "ready"}});
  while (auto message = ctx.inbox().receive()) {
    // The kind comes from "cmd" or "type" alike: the tests read a ready message and a command
    // through the same call.
    const std::string kind = messageKind(*message);
    if (kind == "shutdown") return;
    if (kind == "echo") ctx.send({{"cmd", "echoed"}, {"n", (*message)["n"]}, {"bytes", (*message)["bytes"]}});
  }
}

std::shared_ptr<MessagePort> newPort() { return std::make_shared<MessagePort>(); }

TEST(Worker, RepliesArriveInOrderWithTheirBytes) {
  auto outbox = newPort();
  auto exits = newPort();
  auto worker = Worker::spawn(echoBody, outbox, {.name = "echo", .errors = nullptr, .exit = exits});
  // Payload lengths cycle through 0 to 6: n = 7 sends no bytes and n = 13 sends six bytes of value
  // 13. Staying below 200 keeps n within one byte.
  for (int n = 0; n < 200; ++n) {
    ASSERT_TRUE(worker->send({{"cmd", "echo"}, {"n", n}, {"bytes", binaryValue(Bytes(n % 7, std::uint8_t(n)))}}));
  }
  EXPECT_EQ(messageKind(*outbox->receive()), "ready");
  for (int n = 0; n < 200; ++n) {
    auto reply = outbox->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(integerField(*reply, "n"), n);
    EXPECT_EQ(bytesValue((*reply)["bytes"]), Bytes(n % 7, std::uint8_t(n)));
  }
  worker->shutdown({{"cmd", "shutdown"}}, 5s);
  EXPECT_TRUE(worker->hasExited());
  auto exit = exits->receive();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(isWorkerExitNotice(*exit));
}

TEST(Worker, AnEscapedExceptionArrivesAsAnErrorNoticeBeforeTheExitNotice) {
  // One channel for messages and both notices: the starter reads them in order.
  auto port = newPort();
  auto worker = Worker::spawn(
      [](WorkerContext& ctx) {
        ctx.send({{"cmd", "progress"}});
        throw std::runtime_error("boom");
      },
      port, {.name = "thrower", .errors = port, .exit = port});
  EXPECT_EQ(messageKind(*port->receive()), "progress");
  auto error = port->receive();
  ASSERT_TRUE(error);
  ASSERT_TRUE(isWorkerErrorNotice(*error)) << error->dump();
  EXPECT_EQ(workerErrorText(*error), "boom");
  EXPECT_EQ(*error, Message::array({"boom", ""}));
  auto exit = port->receive();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(isWorkerExitNotice(*exit));
  EXPECT_FALSE(isWorkerErrorNotice(*exit));
}

TEST(Worker, WithoutAnErrorsChannelTheErrorIsPrinted) {
  testing::internal::CaptureStderr();
  auto worker = Worker::spawn([](WorkerContext&) { throw std::runtime_error("lost"); }, newPort(),
                              {.name = "pack-writer-isolate", .errors = nullptr, .exit = nullptr});
  // The exit must come before the capture ends, or the text might be printed too late to be
  // caught.
  ASSERT_TRUE(worker->waitForExit(5s));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Worker pack-writer-isolate: uncaught error: lost"), std::string::npos) << err;
}

TEST(Worker, KillWakesABlockedBodyAndDropsItsLaterSends) {
  auto outbox = newPort();
  // Written on the worker's side and read here, hence atomic. sendAfterKill starts as true, so
  // only a refused send can make it false. Declared before the worker, the flags outlive the body
  // that refers to them.
  std::atomic<bool> sawEnd{false}, sawKilled{false}, sendAfterKill{true};
  auto worker = Worker::spawn(
      [&](WorkerContext& ctx) {
        ctx.send({{"type", "ready"}});
        while (ctx.inbox().receive()) {
        }
        sawEnd = true;
        sawKilled = ctx.killed();
        sendAfterKill = ctx.send({{"cmd", "late"}});
      },
      outbox);
  ASSERT_TRUE(outbox->receive());  // the body is running
  worker->kill();
  EXPECT_TRUE(worker->hasExited());
  EXPECT_TRUE(sawEnd);
  EXPECT_TRUE(sawKilled);
  EXPECT_FALSE(sendAfterKill);
  // The ready message was already taken, so anything found here could only be the late one;
  // tryReceive() does not wait for it.
  EXPECT_FALSE(outbox->tryReceive());
  EXPECT_FALSE(worker->send({{"cmd", "x"}}));
  worker->kill();  // idempotent
}

TEST(Worker, ShutdownKillsAWorkerThatIgnoresTheShutdownMessage) {
  auto exits = newPort();
  auto worker = Worker::spawn(
      [](WorkerContext& ctx) {
        // Ignores every command; only the end of its channel stops it.
        while (ctx.inbox().receive()) {
        }
      },
      newPort(), {.name = "", .errors = nullptr, .exit = exits});
  // The body reads the message and carries on, so the 1 ms runs out and shutdown() has to end the
  // channel itself.
  worker->shutdown({{"cmd", "shutdown"}}, 1ms);
  EXPECT_TRUE(worker->hasExited());
  EXPECT_TRUE(exits->receive());
}

TEST(Worker, TheCommandChannelOutlivesTheHandle) {
  auto outbox = newPort();
  auto worker = Worker::spawn(echoBody, outbox);
  // Taken while the handle still exists; afterwards the channel can still be called and answers a
  // send with false.
  auto command = worker->commandChannel();
  worker.reset();  // destroying the handle kills the worker
  EXPECT_FALSE(command->send({{"cmd", "echo"}, {"n", 1}}));
}

}  // namespace
}  // namespace corvane
