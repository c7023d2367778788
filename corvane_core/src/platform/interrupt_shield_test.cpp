// An interrupt that arrives under a shield takes effect only once the shield
// comes down, with the process's usual disposition.
#include "platform/interrupt_shield.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane {
namespace {

// Runs `body` in a child process; returns its wait status.
template <typename Body>
int inChild(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(InterruptShieldTest, ASignalUnderAShieldIsHeldUntilTheOutermostShieldComesDown) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const int status = inChild([sig] {
      {
        InterruptShield outer("renewing the sign-in");
        {
          InterruptShield inner("renewing the sign-in");
          ::kill(::getpid(), sig);
          ::kill(::getpid(), sig);  // a second press is held as well
        }
        if (!InterruptShield::raised()) ::_exit(3);
        // Still alive here: the work under the shield finishes.
      }
      ::_exit(4);  // never reached: the held signal ends the process
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
  }
}

TEST(InterruptShieldTest, WithoutASignalTheProcessGoesOnAndKeepsItsDispositions) {
  const int status = inChild([] {
    ::signal(SIGTERM, SIG_IGN);
    { InterruptShield shield("renewing the sign-in"); }
    if (InterruptShield::raised()) ::_exit(3);
    ::kill(::getpid(), SIGTERM);  // still ignored
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    ::_exit(now.sa_handler == SIG_DFL ? 0 : 5);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvane
