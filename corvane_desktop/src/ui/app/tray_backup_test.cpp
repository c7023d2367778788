// The tray's backup items end to end: the real menu of the window over two
// real file sets backed up to local folders, and the power action they
// carry, run through the child-process seam (recorded, never carried out).
#include <gtest/gtest.h>

#include <fstream>

#include "services/host/scripted_process_runner.h"
#include "services/host_actions/power_actions.h"
#include "ui/testkit/ui_fixture.h"
#include "winhost/windows_tools.h"

namespace corvane::ui::testing {
namespace {

// Each run waits for the gate (or its cancellation), then backs up for real.
struct Gate {
  // Atomic because the waiting runs poll these fields from worker threads while the test thread
  // opens the gate and reads the count.
  std::atomic<bool> open{false};
  std::atomic<int> waiting{0};
};

RunnerKind gatedRealFileRunner(std::shared_ptr<Gate> gate) {
  RunnerKind real = fileRunnerKind();
  // Only runOne is replaced; everything else in the kind stays as the real file runner has it.
  RunnerKind kind = real;
  kind.runOne = [gate, real](const RunnerRequest& request, std::shared_ptr<BackupBackend> backend) {
    ++gate->waiting;
    // After 60 seconds the loop gives up and the real backup runs anyway, so a gate left closed
    // delays a run but cannot hang it for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!gate->open && std::chrono::steady_clock::now() < deadline) {
      // A cancelled wait throws out of runOne here and so never reaches the real runner.
      if (request.cancelToken) request.cancelToken->throwIfCancelled();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return real.runOne(request, std::move(backend));
  };
  return kind;
}

class TrayBackupTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The gate blocks the thread a run is on, so runs need threads of their own while the test
    // keeps pumping events.
    useWorkerThreads();
    runners_.add(gatedRealFileRunner(gate_));
    processes_.answer(programIs(windows_tools::kShutdown), ProcessResult::exited(0, ""));
    powerActions_ = &power_;
    db_.saveSetting("service_install_offered", "1");
    const auto source = scratch_ / "source";
    std::filesystem::create_directories(source);
    std::ofstream(source / "a.txt") << "alpha";
    std::ofstream(source / "b.txt") << "beta";
    db_.saveBackupSet(manualSet("set-docs", "Docs & Notes"));
    db_.saveBackupSet(manualSet("set-mail", "Mail"));
  }
  void TearDown() override {
    // Runs still waiting are let go before the base class tears down; otherwise they would poll
    // until cancelled or until their deadline.
    gate_->open = true;
    UiTest::TearDown();
  }
  // Counts every recorded child process, so an expected zero also rules out commands other than a
  // shutdown.
  std::size_t shutdowns() const { return processes_.calls().size(); }
  bool stored(const std::string& setId) const {
    const auto dest = scratch_ / ("dest-" + setId) / "users";
    return std::filesystem::exists(dest) && !std::filesystem::is_empty(dest);
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  ScriptedProcessRunner processes_;
  // Takes processes_ by reference and so is declared after it: built later, destroyed earlier.
  SystemPowerActionsService power_{processes_};
};

TEST_F(TrayBackupTest, AllBackupSetsThenShutdownRunsBothAndShutsDownOnceAfterTheLast) {
  startApp();
  ASSERT_TRUE(tray_.choose(QStringLiteral("Backup and Shutdown/All Backup Sets")));
  // Two waiting runs prove that both sets started before either could finish, so the shutdown has
  // to outlast the first one to end.
  ASSERT_TRUE(pumpUntil([this] { return gate_->waiting == 2; }));
  EXPECT_EQ(appState().pendingPowerAction(), PowerAction::shutdown);
  gate_->open = true;
  ASSERT_TRUE(pumpUntil([this] { return appState().runningCount() == 0; }));
  EXPECT_TRUE(stored("set-docs"));
  EXPECT_TRUE(stored("set-mail"));
  EXPECT_EQ(shutdowns(), 0u);  // two seconds after the last run
  advance(std::chrono::seconds(2));
  ASSERT_TRUE(pumpUntil([this] { return shutdowns() == 1; }));
  const auto call = processes_.calls().front();
  EXPECT_EQ(call.args, (std::vector<std::string>{"/s", "/t", "5"}));
  // Ten more virtual seconds would bring out a second shutdown, had each of the two runs asked for
  // its own.
  advance(std::chrono::seconds(10));
  pump();
  EXPECT_EQ(shutdowns(), 1u);
}

TEST_F(TrayBackupTest, AStopBetweenThemLeavesTheMachineOn) {
  startApp();
  ASSERT_TRUE(tray_.choose(QStringLiteral("Backup and Shutdown/All Backup Sets")));
  ASSERT_TRUE(pumpUntil([this] { return gate_->waiting == 2; }));
  // The stop is chosen while both runs are held at the gate, so neither can have finished before
  // it.
  ASSERT_TRUE(tray_.choose(QStringLiteral("Stop Running Backup/Docs & Notes")));
  gate_->open = true;
  ASSERT_TRUE(pumpUntil([this] { return appState().runningCount() == 0; }));
  EXPECT_TRUE(stored("set-mail"));
  // Well past the two seconds after which the test above sees its shutdown.
  advance(std::chrono::seconds(10));
  pump();
  EXPECT_EQ(shutdowns(), 0u);
  EXPECT_EQ(appState().pendingPowerAction(), PowerAction::none);
}

TEST_F(TrayBackupTest, AnItemOfAVanishedSetStartsNothing) {
  startApp();
  bool removed = false;
  // Removal completes through the callback, so the test pumps until it has been called before it
  // looks at the sets.
  appState().removeBackupSet("set-mail", [&](std::exception_ptr) { removed = true; });
  ASSERT_TRUE(pumpUntil([&] { return removed; }));
  ASSERT_EQ(appState().backupSets().size(), 1u);
  // The menu shown before the deletion still holds the item until the next update.
  tray_.choose(QStringLiteral("Backup/Mail"));
  pump();
  EXPECT_EQ(gate_->waiting, 0);
  EXPECT_EQ(appState().runningCount(), 0u);
}

}  // namespace
}  // namespace corvane::ui::testing
