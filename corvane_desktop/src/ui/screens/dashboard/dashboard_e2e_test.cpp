// The Dashboard and the job history after two real file backups through
// the state (one completing, one failing on a destination that cannot be
// written): the banner, the health figure, the recent jobs, the history rows
// and detail, and the exported file all agree with the stored job rows; a
// run of the real background runner ("--service") on the same database
// shows beside the window's own.
#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtTest/QTest>
#include <QtWidgets/QPushButton>

#include <fstream>

#include "testkit/process_bed_test_fixture.h"

#include "ui/app/main_shell.h"
#include "ui/screens/dashboard/dashboard_parts.h"
#include "ui/screens/dashboard/dashboard_screen.h"
#include "ui/screens/history/history_screen.h"
#include "ui/screens/history/history_table.h"
#include "ui/screens/history/job_detail.h"
#include "ui/testkit/screens_test_bed.h"
#include "ui/testkit/screenshot.h"
#include "ui/widgets/stat_card.h"
#include "ui/widgets/status_badge.h"

namespace corvane::ui::testing {
namespace {

class DashboardE2eTest : public ScreensTest {};

TEST_F(DashboardE2eTest, PagesAgreeWithTheJobRowsOfTwoRealBackups) {
  // This setting and the worker threads are in place before startApp(), so the app starts with
  // both.
  db_.saveSetting("service_install_offered", "1");
  useWorkerThreads();
  startApp();
  const auto source = writeSource("docs", {{"a.txt", "alpha"}, {"sub/b.txt", "beta beta"}});
  ASSERT_TRUE(backUp(fileSet("set-good", "Good set", source, {localDestination("good")})));
  clock_.advance(std::chrono::minutes(1));  // the failing run starts later: the newest row
  // A destination under a regular file can never be created.
  std::ofstream(scratch() / "blocker") << "not a folder";
  DestinationConfig blocked(BackupDestination::localPc, (scratch() / "blocker" / "dest").string());
  // The source is the one that has just been backed up well, so the destination is what makes this
  // run fail.
  ASSERT_FALSE(backUp(fileSet("set-bad", "Bad set", source, {blocked})));

  const std::vector<BackupJob> rows = db_.getBackupJobs(50);
  ASSERT_EQ(rows.size(), 2u);
  // Rows come newest first: the failing run began a minute later and is therefore rows[0]. Both
  // names refer into the vector, which has to stay alive to the end of the test.
  const BackupJob& failed = rows[0];
  const BackupJob& done = rows[1];
  ASSERT_EQ(failed.status(), "failed");
  ASSERT_EQ(done.status(), "completed");
  // Stops here if there is no message, because the banner and detail checks below dereference it.
  ASSERT_TRUE(failed.errorMessage().has_value());

  app().mainShell()->select(0);
  pump();
  auto* dash = qobject_cast<DashboardScreen*>(app().mainShell()->currentPage());
  ASSERT_NE(dash, nullptr);
  // The screen reads the clock that the test moved forward, so its idea of now matches the times
  // of the jobs.
  dash->setClock([this] { return clock_.now(); });
  EXPECT_EQ(dash->protection()->shown().title, "Last backup failed");
  EXPECT_EQ(dash->protection()->shown().detail, QString::fromStdString(*failed.errorMessage()));
  // One success out of two finished runs gives 50 %.
  EXPECT_EQ(dash->findChild<StatCard*>(QStringLiteral("dashboard.stat.health"))->value(), "50%");
  EXPECT_EQ(dash->findChild<StatCard*>(QStringLiteral("dashboard.stat.health"))->subtitle(), "1 successful, 1 failed");
  ASSERT_EQ(dash->jobRows().size(), 2u);
  EXPECT_EQ(dash->jobRows()[0]->nameText(), "Bad set");
  EXPECT_EQ(dash->jobRows()[0]->badge()->look().label, "Failed");
  EXPECT_EQ(dash->jobRows()[1]->nameText(), "Good set");
  EXPECT_EQ(dash->jobRows()[1]->badge()->look().label, "Success");
  // The failed run does not remove its set from the list.
  ASSERT_EQ(dash->setRows().size(), 2u);
  shoot(&app().window(), QStringLiteral("dashboard_e2e/after_two_backups"));

  // The screen is created without a parent, so it is a window of its own and the test deletes it
  // at the end.
  auto* history = new HistoryScreen(app().pages());
  history->resize(1000, 700);
  history->show();
  pump();
  const auto tableRows = history->table()->rows();
  ASSERT_EQ(tableRows.size(), 2u);
  EXPECT_EQ(tableRows[0]->jobId(), failed.id());
  EXPECT_EQ(tableRows[0]->cells()[0], "Bad set");
  EXPECT_EQ(tableRows[0]->cells()[4], QString::fromStdString(failed.durationFormatted()));
  EXPECT_EQ(tableRows[1]->jobId(), done.id());
  // A click on the row opens the detail of that job, whose error text must be the stored one, word
  // for word.
  QTest::mouseClick(tableRows[0], Qt::LeftButton);
  pump();
  EXPECT_EQ(history->detail()->errorText(), QString::fromStdString(*failed.errorMessage()));
  EXPECT_EQ(history->detail()->tiles()[3].second,
            QStringLiteral("%1 / %2").arg(failed.filesProcessed()).arg(failed.filesTotal()));
  QTest::mouseClick(history->detail()->backButton(), Qt::LeftButton);
  pump();

  const QString path = QString::fromStdString((scratch() / "history.csv").string());
  // The path is queued before the click because the export asks for it while handling the click.
  presenter_.pickerAnswers.push_back(path);
  QTest::mouseClick(history->findChild<QPushButton*>(QStringLiteral("history.export")), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return QFile::exists(path); }));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Splitting at CRLF also checks the line ending, and an empty piece after the last break is
  // dropped. The two job rows are read at index 1 and 2, hence at least three lines.
  const QStringList lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
  ASSERT_GE(lines.size(), 3);
  EXPECT_TRUE(lines[1].startsWith(QString::fromStdString(failed.id()) + QStringLiteral(",Bad set,")));
  // The export carries the stored status "completed", where the dashboard badge shows "Success"
  // for the same job.
  EXPECT_TRUE(lines[2].startsWith(QString::fromStdString(done.id()) + QStringLiteral(",Good set,incremental,completed")));
  delete history;
}

// Two processes work on one database here: the window's app makes the first backup and a spawned
// runner makes the second.
TEST_F(DashboardE2eTest, ARunOfTheBackgroundRunnerShowsBesideTheWindowsOwn) {
  db_.saveSetting("service_install_offered", "1");
  useWorkerThreads();
  startApp();
  const auto source = writeSource("docs", {{"a.txt", "alpha"}, {"b.txt", std::string(200000, 'b')}});
  ASSERT_TRUE(backUp(fileSet("set-window", "Window set", source, {localDestination("window")})));
  const BackupSet serviceSet = fileSet("set-runner", "Runner set", source, {localDestination("runner")});
  // The set is added but not run from the window, so a job row for it can only come from the
  // runner.
  appState().addBackupSet(serviceSet);
  pump();

  // The runner takes the queued command on its first pass and runs the set.
  db_.db().execute("INSERT INTO service_commands (command, payload) VALUES (?, ?)",
                   {"run_backup", R"({"set_id":"set-runner"})"});
  const clitest::Spawned runner = clitest::spawnCli({"--service"}, scratch() / "procs", "service",
                                                    {{"CORVANE_SERVICE_PASS_MS", "200"}});
  // Reads the table afresh on each call and gives nullopt until the runner has written a row for
  // its set.
  auto runnerJob = [&]() -> std::optional<BackupJob> {
    for (const BackupJob& job : db_.getBackupJobs(50))
      if (job.backupSetId() == "set-runner") return job;
    return std::nullopt;
  };
  // The result is kept and asserted only after the runner has been stopped: a failed ASSERT leaves
  // the test at once and would leave the process running.
  const bool ran = clitest::waitFor([&] { return runnerJob() && runnerJob()->status() == "completed"; },
                                    std::chrono::seconds(90));
  ::kill(runner.pid, SIGTERM);
  // Exit code 0 shows that the runner handled SIGTERM and ended by itself, since a process killed
  // by the signal has no normal exit code.
  EXPECT_EQ(clitest::waitExit(runner), 0) << runner.output();
  ASSERT_TRUE(ran) << runner.output();

  // The window reads the runner's row at its next poll of the job table.
  app().mainShell()->select(0);
  pump();
  auto* dash = qobject_cast<DashboardScreen*>(app().mainShell()->currentPage());
  ASSERT_NE(dash, nullptr);
  ASSERT_TRUE(pumpUntil([&] {
    // Each turn moves the test's time on by five seconds so that the next poll falls due, while
    // the limit for the whole wait is 30 seconds.
    advance(std::chrono::seconds(5));
    return dash->jobRows().size() == 2u;
  }, std::chrono::seconds(30)));
  EXPECT_EQ(dash->jobRows()[0]->nameText(), "Runner set");
  EXPECT_EQ(dash->jobRows()[0]->badge()->look().label, "Success");
  EXPECT_EQ(dash->jobRows()[1]->nameText(), "Window set");
  // Both runs succeeded, two out of two, wherever they were started.
  EXPECT_EQ(dash->findChild<StatCard*>(QStringLiteral("dashboard.stat.health"))->value(), "100%");
  EXPECT_EQ(dash->protection()->shown().title, "Protected");
  // A completed row alone does not prove the data, so the runner's backup is also restored and
  // compared with the source folder.
  EXPECT_EQ(restoreDiffers(*db_.getBackupSet("set-runner"), 0, source), "");
}

}  // namespace
}  // namespace corvane::ui::testing
