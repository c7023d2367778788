// The count of background scopes over a recording mode, and the real mode
// on this platform: every thread lowered, a new thread too, all restored.
#include "services/host_actions/process_priority.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "services/host_actions/thread_background_mode.h"

namespace corvane {
namespace {

// Notes the argument of each set() call and answers with succeed, which a test can flip between
// the enter and the exit.
struct RecordingMode : BackgroundMode {
  std::vector<bool> calls;
  bool succeed = true;
  std::string mechanism() const override { return "windows-process-mode-background"; }
  bool set(bool on) override {
    calls.push_back(on);
    return succeed;
  }
};

// Members are built in the order they are declared: mode and lines must stand before service,
// which keeps a reference to the first and writes to the second. The lambda holds this, so a
// copied or moved Fixture would still write to the lines of the old one.
struct Fixture {
  RecordingMode mode;
  std::vector<std::string> lines;
  ProcessPriorityService service{mode, [this](const std::string& l) { lines.push_back(l); }};
};

TEST(ProcessPriorityTest, OverlappingScopesEnterOnceAndLeaveOnce) {
  Fixture f;
  f.service.enterBackgroundMode();
  f.service.enterBackgroundMode();
  // The count goes from 2 to 1, so the mode is left alone; the next exit reaches 0 and calls
  // set(false).
  f.service.exitBackgroundMode();
  EXPECT_EQ(f.mode.calls, std::vector<bool>{true});
  f.service.exitBackgroundMode();
  EXPECT_EQ(f.mode.calls, (std::vector<bool>{true, false}));
  f.service.exitBackgroundMode();  // a third exit changes nothing
  EXPECT_EQ(f.mode.calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(f.service.openScopes(), 0);
  // The nested enter and the first exit write nothing, so two enters and three exits leave three
  // lines.
  EXPECT_EQ(f.lines, (std::vector<std::string>{
                         "[priority] entered background mode via windows-process-mode-background",
                         "[priority] restored normal priority",
                         "[priority] exitBackgroundMode called when count=0 — ignored"}));
}

// The first enter asks the mode once and fails. The second finds a count of 1 and does not ask
// again, and since entered_ stayed false, the exit that reaches 0 has nothing to restore.
TEST(ProcessPriorityTest, FailedEnterMeansTheLastExitCallsNothing) {
  Fixture f;
  f.mode.succeed = false;
  f.service.enterBackgroundMode();
  f.service.enterBackgroundMode();
  f.service.exitBackgroundMode();
  f.service.exitBackgroundMode();
  EXPECT_EQ(f.mode.calls, std::vector<bool>{true});
  EXPECT_EQ(f.lines, std::vector<std::string>{"[priority] entered background mode FAILED on "
                                              "windows-process-mode-background — continuing at normal priority"});
}

TEST(ProcessPriorityTest, FailedRestoreAndThrowingModeAreWritten) {
  struct Throwing : BackgroundMode {
    std::string mechanism() const override { return "m"; }
    bool set(bool on) override {
      if (!on) return false;
      throw std::runtime_error("no kernel32");
    }
  } throwing;
  std::vector<std::string> lines;
  ProcessPriorityService service(throwing, [&](const std::string& l) { lines.push_back(l); });
  service.enterBackgroundMode();
  service.exitBackgroundMode();
  // One failed enter gives two lines: setBackground writes the exception, then enterBackgroundMode
  // writes the outcome. The exit adds none, because nothing was entered.
  EXPECT_EQ(lines, (std::vector<std::string>{"[priority] _setBackground threw: no kernel32",
                                             "[priority] entered background mode FAILED on m — continuing at normal "
                                             "priority"}));

  Fixture f;
  f.service.enterBackgroundMode();
  // Flipped only after the enter has succeeded, so it is the restore that fails.
  f.mode.succeed = false;
  f.service.exitBackgroundMode();
  EXPECT_EQ(f.lines.back(), "[priority] restore-normal FAILED — process stays low");
  // The flag is cleared whatever the restore returned.
  EXPECT_FALSE(f.service.lowered());
}

TEST(ProcessPriorityTest, ScopeLeavesAlsoWhenTheBodyRaisesAndHandsBackTheResult) {
  Fixture f;
  EXPECT_EQ(ProcessPriorityScope::run(f.service, [&] {
              // Reading the count inside the body also shows that the mutex is not held while the
              // body runs; openScopes would otherwise block.
              EXPECT_EQ(f.service.openScopes(), 1);
              return 42;
            }),
            42);
  // The destructor of run's local Exit leaves the scope while the exception unwinds, which gives
  // the second true and false pair in calls.
  EXPECT_THROW(ProcessPriorityScope::run(f.service, []() -> int { throw std::runtime_error("disk gone"); }),
               std::runtime_error);
  EXPECT_EQ(f.service.openScopes(), 0);
  EXPECT_EQ(f.mode.calls, (std::vector<bool>{true, false, true, false}));
}

// The kernel's id of the calling thread, which the priority calls work with; std::thread::id is a
// different value.
long selfTid() { return ::syscall(SYS_gettid); }

TEST(ThreadBackgroundModeTest, LowersEveryThreadAndThreadsStartedInsideAndRestoresThem) {
  // A thread that exists before the scope, parked until the end.
  std::atomic<long> parkedTid{0};
  std::atomic<bool> release{false};
  // The thread publishes its id through the atomic, and 0 means that it has not run yet, so the
  // test waits until the id is there before using it.
  std::thread parked([&] {
    parkedTid = selfTid();
    while (!release) std::this_thread::yield();
  });
  while (parkedTid == 0) std::this_thread::yield();
  // The starting values are measured, not taken to be 0, so the test also holds when it is itself
  // started with a changed priority.
  const int before = threadNice(selfTid());
  const int ioBefore = threadIoPriority(selfTid());

  ThreadBackgroundMode mode;
  std::vector<std::string> lines;
  ProcessPriorityService service(mode, [&](const std::string& l) { lines.push_back(l); });
  // Plain variables are enough: the inner thread writes them, and join() orders those writes
  // before the reads.
  long innerTid = 0;
  int innerNice = 0;
  ProcessPriorityScope::run(service, [&] {
    EXPECT_EQ(threadNice(selfTid()), ThreadBackgroundMode::kBackgroundNice);
    EXPECT_EQ(threadNice(parkedTid), ThreadBackgroundMode::kBackgroundNice);
    EXPECT_EQ(threadIoPriority(parkedTid), idleIoPriority());
    // On Linux a new thread inherits the nice value of the thread that creates it, so this one
    // starts lowered without another set() call.
    std::thread inner([&] {
      innerTid = selfTid();
      innerNice = threadNice(innerTid);
    });
    inner.join();
  });
  EXPECT_EQ(innerNice, ThreadBackgroundMode::kBackgroundNice);
  EXPECT_EQ(threadNice(selfTid()), before);
  // The parked thread was created by this one and inherited its nice value, so the same number
  // serves for both.
  EXPECT_EQ(threadNice(parkedTid), before);
  EXPECT_EQ(threadIoPriority(selfTid()), ioBefore);
  EXPECT_EQ(lines, (std::vector<std::string>{"[priority] entered background mode via linux-thread-nice-and-idle-io",
                                             "[priority] restored normal priority"}));
  // Must come before the join: the parked thread spins until it sees the flag, and join() would
  // otherwise never return.
  release = true;
  parked.join();
}

// A user who may not raise priority again is never lowered: the process
// stays at normal priority instead of low for good.
TEST(ThreadBackgroundModeTest, WithoutTheRightToComeBackNothingIsLowered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // setuid cannot be taken back, so it happens in a child and the exit status carries the result:
  // 0 as expected, 1 when set() reported success, 2 when the nice value changed or could have been
  // restored, 3 when the setup failed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The best nice value the limit allows is 20 minus the limit. With 0 that is 20, past the
    // weakest value of 19, so no raise is possible once root is given up.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NICE, &none) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int before = threadNice(selfTid());
    ThreadBackgroundMode mode;
    const bool lowered = mode.set(true);
    ::_exit(lowered ? 1 : threadNice(selfTid()) == before && !mayRestoreNice(before) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only after a normal exit, so a child ended by a signal must stop the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(mayRestoreNice(0));  // root may
}

}  // namespace
}  // namespace corvane
