// The restores this window runs, listed on the Source step of a page that
// did not start them, each with its confirmed cancel.
#include <QtWidgets/QPushButton>

#include "ui/screens/restore/restore_test_fixture.h"

namespace corvane::ui::testing {
namespace running_restores_cases {

TEST_F(RestorePageTest, ARunningRestoreIsListedAndItsCancelIsConfirmedFirst) {
  storeSet("1", "Docs", {local("d1")});
  startApp();
  const BackupJob job = appState().beginRestore("1", "Docs", 4096, 4);
  openPage();
  ASSERT_TRUE(shown("restore.running"));
  QWidget* row = inPage(QStringLiteral("restore.running.") + QString::fromStdString(job.id()));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("restore.running.progress"))->text(),
            QStringLiteral("0%  ·  0 of 4 files  ·  0 B"));
  appState().updateRestoreProgress(job.id(), {.currentItem = std::string("Docs/a.txt"), .bytesDownloaded = 1024,
                                              .bytesTotal = 4096, .itemsDone = 1, .itemsTotal = 4});
  pump();
  EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("restore.running.progress"))->text(),
            QStringLiteral("25%  ·  1 of 4 files  ·  1.0 KB"));
  const auto token = appState().cancellationTokenForRestore(job.id());
  ASSERT_TRUE(token.has_value());
  // "Keep running" leaves it; "Cancel restore" cancels its token.
  press(row->findChild<QPushButton*>(QStringLiteral("restore.running.cancel")));
  ASSERT_EQ(presenter_.journal.back().title, QStringLiteral("Cancel running restore?"));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Keep running")));
  pump();
  EXPECT_FALSE(token->isCancelled());
  press(row->findChild<QPushButton*>(QStringLiteral("restore.running.cancel")));
  ASSERT_TRUE(presenter_.press(QStringLiteral("Cancel restore")));
  pump();
  EXPECT_TRUE(token->isCancelled());
  appState().endRestore(job.id());
  pump();
  EXPECT_FALSE(shown("restore.running"));
}

}  // namespace running_restores_cases
}  // namespace corvane::ui::testing
