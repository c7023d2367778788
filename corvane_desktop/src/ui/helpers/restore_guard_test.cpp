// The guard every restore page passes before it starts a run, over the real
// state's restore registry.
#include <gtest/gtest.h>

#include "ui/helpers/restore_guard.h"
#include "ui/testkit/ui_fixture.h"
#include "ui/widgets/restore_in_progress_dialog.h"

namespace corvane::ui::testing {
namespace {

class RestoreGuardTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    startApp();
  }
};

TEST_F(RestoreGuardTest, ARunningRestoreOfTheSetIsRefusedWithItsName) {
  // With nothing registered the guard answers false and stays silent, so the journal must still be
  // empty.
  EXPECT_FALSE(refuseWhileRestoreRuns(app().pages(), "set-a"));
  EXPECT_TRUE(presenter_.journal.empty());

  const BackupJob job = appState().beginRestore("set-a", "Documents", 1000, 3);
  pump();
  EXPECT_FALSE(refuseWhileRestoreRuns(app().pages(), "set-b")) << "another set's restore does not block";
  EXPECT_TRUE(refuseWhileRestoreRuns(app().pages(), "set-a"));
  pump();
  // One entry, not two: the call for set-b returned before the dialog, and only the call for set-a
  // opened one.
  ASSERT_EQ(presenter_.journal.size(), 1u);
  EXPECT_EQ(presenter_.journal[0].title, QStringLiteral("Restore already in progress"));
  EXPECT_TRUE(presenter_.journal[0].labels.contains(restoreInProgressText(QStringLiteral("Documents"))));
  ASSERT_TRUE(presenter_.press(QStringLiteral("OK")));

  // The guard keeps no state of its own and follows the registry, so ending the job by its id is
  // enough to let the same set pass again.
  appState().endRestore(job.id());
  pump();
  EXPECT_FALSE(refuseWhileRestoreRuns(app().pages(), "set-a"));
}

}  // namespace
}  // namespace corvane::ui::testing
