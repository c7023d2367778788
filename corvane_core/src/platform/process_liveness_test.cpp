/*
 * Kills a forked child and checks that it reads as gone first as a zombie, then reaped.
 */
#include "platform/process_liveness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace corvane {
namespace {

TEST(ProcessLiveness, AKilledChildIsGoneBeforeAndAfterItIsReaped) {
  EXPECT_TRUE(processIsAlive(::getpid()));
  EXPECT_FALSE(processIsAlive(0));
  EXPECT_FALSE(processIsAlive(-5));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // The child pauses until it is signalled, so it cannot have ended yet.
  EXPECT_TRUE(processIsAlive(child));
  ::kill(child, SIGKILL);
  // Not reaped yet: a zombie, which counts as gone.
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the zombie in place.
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(processIsAlive(child));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(processIsAlive(child));
  EXPECT_FALSE(localHostName().empty());
}

}  // namespace
}  // namespace corvane
