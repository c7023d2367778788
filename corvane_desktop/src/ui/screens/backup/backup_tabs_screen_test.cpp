// The Backup page's tab host as the rail opens it: Files first; each tab's
// page built anew when it is selected (the Files editor closed and empty
// again after a round trip); only a click changes the tab, not a drag over
// the page nor the wheel over the bar; the bar scrolls when narrow. Each
// tab is pictured.
#include <QtGui/QWheelEvent>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QToolButton>

#include "ui/screens/ai_assets/ai_assets_screen.h"
#include "ui/screens/backup/files_tab_test_fixture.h"
#include "ui/screens/server_backup/server_backup_tab.h"

namespace corvane::ui::testing {
namespace {

class BackupTabsTest : public FilesTabTest {
 protected:
  BackupTabsScreen* openPage() {
    openTab();
    return qobject_cast<BackupTabsScreen*>(app().mainShell()->currentPage());
  }
  QTabBar* bar(BackupTabsScreen* tabs) const { return static_cast<QTabBar*>(tabs->tabBar()); }
  void clickTab(BackupTabsScreen* tabs, int index) {
    QTest::mouseClick(bar(tabs), Qt::LeftButton, {}, bar(tabs)->tabRect(index).center());
    pump();
  }
};

TEST_F(BackupTabsTest, FilesOpensFirstAndEachTabIsBuiltAnewWhenSelected) {
  BackupTabsScreen* tabs = openPage();
  ASSERT_NE(tabs, nullptr);
  QStringList texts;
  for (int i = 0; i < bar(tabs)->count(); ++i) {
    texts << bar(tabs)->tabText(i);
    EXPECT_FALSE(bar(tabs)->tabIcon(i).isNull()) << i;
  }
  EXPECT_EQ(texts, QStringList({"Files", "Server Backup", "AI Assets"}));
  EXPECT_EQ(tabs->currentTab(), BackupTabsScreen::filesTab);
  BackupScreen* first = tabs->files();
  ASSERT_NE(first, nullptr);
  shot(QStringLiteral("tab_files"));

  // The editor open with a name typed; a round trip through the other tabs forgets both.
  page_ = first;
  pressNamed("backup.newSet");
  QTest::keyClicks(inPage<QLineEdit>("editor.name"), QStringLiteral("Half typed"));
  pump();
  ASSERT_TRUE(first->editor()->isOpen());

  clickTab(tabs, BackupTabsScreen::serverBackupTab);
  EXPECT_EQ(tabs->currentTab(), BackupTabsScreen::serverBackupTab);
  EXPECT_NE(qobject_cast<ServerBackupTab*>(tabs->page()), nullptr);
  EXPECT_EQ(tabs->files(), nullptr);
  EXPECT_EQ(find(QStringLiteral("screen.backupFiles")), nullptr);  // the Files page is gone
  shot(QStringLiteral("tab_server_backup"));

  clickTab(tabs, BackupTabsScreen::aiAssetsTab);
  EXPECT_NE(qobject_cast<AiAssetsScreen*>(tabs->page()), nullptr);
  EXPECT_EQ(find(QStringLiteral("serverBackup")), nullptr);
  pumpUntil([&] { return !static_cast<AiAssetsScreen*>(tabs->page())->scanning(); });
  shot(QStringLiteral("tab_ai_assets"));

  clickTab(tabs, BackupTabsScreen::filesTab);
  BackupScreen* again = tabs->files();
  ASSERT_NE(again, nullptr);
  page_ = again;
  EXPECT_FALSE(again->editor()->isOpen());
  EXPECT_FALSE(shown("backup.editor"));
  EXPECT_EQ(inPage<QLineEdit>("editor.name")->text(), QString());
}

TEST_F(BackupTabsTest, OnlyAClickChangesTheTab) {
  BackupTabsScreen* tabs = openPage();
  ASSERT_NE(tabs, nullptr);
  QWidget* area = find(QStringLiteral("backup.tabPage"));
  ASSERT_NE(area, nullptr);
  // A horizontal swipe over the page, both ways.
  for (const auto& [from, to] : {std::pair{QPoint(600, 300), QPoint(60, 300)}, std::pair{QPoint(60, 300), QPoint(700, 300)}}) {
    QTest::mousePress(area, Qt::LeftButton, {}, from);
    for (int step = 1; step <= 10; ++step) {
      const QPoint at = from + (to - from) * step / 10;
      QMouseEvent move(QEvent::MouseMove, at, area->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(area, &move);
    }
    QTest::mouseRelease(area, Qt::LeftButton, {}, to);
    pump();
    EXPECT_EQ(tabs->currentTab(), BackupTabsScreen::filesTab);
  }
  // The wheel over the bar.
  const QPoint centre = bar(tabs)->tabRect(0).center();
  QWheelEvent wheel(centre, bar(tabs)->mapToGlobal(centre), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(bar(tabs), &wheel);
  pump();
  EXPECT_EQ(tabs->currentTab(), BackupTabsScreen::filesTab);
  EXPECT_NE(tabs->files(), nullptr);
}

TEST_F(BackupTabsTest, TheBarScrollsSidewaysOnlyWhenNarrow) {
  BackupTabsScreen* tabs = openPage();
  ASSERT_NE(tabs, nullptr);
  auto arrowsShown = [](QTabBar* b) {
    bool shown = false;
    for (auto* button : b->findChildren<QToolButton*>()) shown = shown || button->isVisibleTo(b);
    return shown;
  };
  EXPECT_FALSE(arrowsShown(bar(tabs)));
  EXPECT_EQ(bar(tabs)->tabRect(0).left(), 0);  // left-aligned
  // The page alone in a frame narrower than the window allows.
  auto* narrow = new BackupTabsScreen(app().pages());
  narrow->resize(300, 500);
  narrow->show();
  pump();
  EXPECT_TRUE(arrowsShown(static_cast<QTabBar*>(narrow->tabBar())));
  shoot(narrow, QStringLiteral("files_tab/tabs_narrow"));
  delete narrow;
  pump();
}

}  // namespace
}  // namespace corvane::ui::testing
