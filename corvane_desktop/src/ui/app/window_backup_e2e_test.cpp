// The window over the real file runner: a local backup of this window shows
// on the status dot with its percentage, closing brings up the guard, and
// "Quit Anyway" ends the run with a "cancelled" row and a locked key before
// the process ends.
#include <gtest/gtest.h>

#include <QtCore/QRegularExpression>
#include <QtWidgets/QWidget>

#include <fstream>
#include <random>

#include "services/jobs/runner_factory.h"
#include "ui/testkit/screenshot.h"
#include "ui/testkit/ui_fixture.h"

namespace corvane::ui::testing {
namespace {

class WindowBackupE2eTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    useWorkerThreads();
    runners_ = defaultRunnerFactory();
    db_.saveSetting("service_install_offered", "1");
    // 2 MiB of noise behind a 1.6 Mbit/s limit: the run lasts long enough
    // for the test to look at it and close the window.
    const auto source = scratch_ / "source";
    std::filesystem::create_directories(source);
    std::mt19937 random(11);
    std::string bytes(2 * 1024 * 1024, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(source / "photos.bin", std::ios::binary) << bytes;
  }

  QString dotText() {
    auto* dot = find<QWidget>(QStringLiteral("shell.statusDot"));
    return dot ? dot->toolTip() : QString();
  }
};

TEST_F(WindowBackupE2eTest, ARunningBackupShowsOnTheDotAndQuitAnywayLeavesACancelledRowAndALockedKey) {
  startApp();
  // No set yet: nothing to call up to date.
  EXPECT_EQ(dotText(), QStringLiteral("Idle — no backup set of this machine"));
  shoot(find<QWidget>(QStringLiteral("rail")), QStringLiteral("shell/dot-idle"));

  const BackupSet set = manualSet("set-photos", "Photos", {.bandwidthLimitKbps = 1600});
  db_.saveBackupSet(set);
  std::string refusal = "none yet";
  appState().runBackup(set, [&](std::exception_ptr e) { refusal = e ? "refused" : ""; });
  ASSERT_TRUE(pumpUntil([this] {
    const auto job = appState().activeJob();
    return job && job->progressPercent() > 0 && dotText().startsWith(QStringLiteral("Backup running: "));
  }))
      << "refusal: " << refusal << ", dot: " << dotText().toStdString();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^Backup running: \\d{1,3}%$")).match(dotText()).hasMatch())
      << dotText().toStdString();
  shoot(&app().window(), QStringLiteral("shell/dot-running"));

  presenter_.setShotPrefix(QStringLiteral("close-running"));
  app().window().close();
  pump();
  presenter_.setShotPrefix({});
  ASSERT_NE(presenter_.current(), nullptr);
  EXPECT_EQ(presenter_.journal.back().objectName, QStringLiteral("closeGuard"));
  EXPECT_TRUE(presenter_.journal.back().labels.contains(QStringLiteral("Photos")));
  EXPECT_EQ(processEnds_, 0);

  ASSERT_TRUE(presenter_.press(QStringLiteral("Quit Anyway")));
  ASSERT_TRUE(pumpUntil([this] {
    advance(std::chrono::milliseconds(100));
    return processEnds_ == 1;
  }, std::chrono::seconds(20)));
  EXPECT_EQ(keyLocks_, 1);
  EXPECT_EQ(processAbandons_, 0) << "the run ended before the time-out";
  EXPECT_EQ(appState().runningCount(), 0u);
  const auto jobs = db_.getBackupJobs(5);
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs.front().backupSetId(), "set-photos");
  EXPECT_EQ(jobs.front().status(), "cancelled");
}

}  // namespace
}  // namespace corvane::ui::testing
